#pragma once

#include <filesystem>
#include <ostream>

#include "shared/SystemRoot.h"

namespace orvane::launchd {

// What a `launchctl` does for each of its commands; each returns the program's exit status.
struct Commands {
    int (*list)(const SystemRoot& root, std::ostream& out);
    int (*load)(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err);
    int (*unload)(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err);
};

// `launchctl [--root ROOT] list | load PLIST | unload PLIST`, the root
// otherwise from ORVANE_SYSTEM_ROOT, else "/".
int launchctlMain(int argc, char** argv, const Commands& commands);

} // namespace orvane::launchd
