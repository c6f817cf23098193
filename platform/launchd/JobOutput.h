#pragma once

#include <filesystem>

#include "shared/Expected.h"

namespace orvane::launchd {

// A job's log path opened for appending (an empty path is /dev/null); the
// caller owns the descriptor. Neither the file nor its folder is reached
// through a link, and only a plain file with one name is appended to: a
// user's link never makes root write where it points.
Expected<int> openOutput(const std::filesystem::path& path);

} // namespace orvane::launchd
