#pragma once

#include <filesystem>
#include <ostream>

#include "shared/SystemRoot.h"

namespace orvane::launchd {

// The commands of the `launchctl` stand-in; each returns the program's exit status.

// "PID\tStatus\tLabel", then one line per loaded job.
int list(const SystemRoot& root, std::ostream& out);
// Starts the job that `plist` describes, unless its label is already loaded.
int load(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err);
// Forgets the job of `plist`'s label and stops its process.
int unload(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err);

} // namespace orvane::launchd
