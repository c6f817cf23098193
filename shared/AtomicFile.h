#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "shared/Expected.h"

namespace orvane {

// Replaces `file` whole so that a reader sees the old or the new content,
// never a mix: a temporary file created exclusively (no links followed) in
// the same folder, flushed, renamed over `file`, the folder flushed. An
// existing file's mode and owner are kept; a new file gets `newFileMode`.
Expected<void> replaceFileAtomically(
    const std::filesystem::path& file, std::string_view content, mode_t newFileMode = 0644);

} // namespace orvane
