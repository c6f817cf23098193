#pragma once

#include <filesystem>
#include <string_view>

namespace orvane {

// What an installed tree runs on: the stand-ins (the launchctl stand-in and
// the policy database under the system root, as the sandbox, the tests and a
// build tree have them) or the host's own (systemd starting the daemon that
// the package installed, polkit deciding the rights).
enum class Backends { standIns, host };

// The file in the tree's program folder that says so: {"Backends": "host"}.
inline constexpr std::string_view kBackendsFile = "backends.json";

// The one place that reads the choice, from the folder of the program that
// asks (the application's bundle, or the daemon's own folder). Without the
// file, or with one that others than root or this process's user may change,
// or that says anything else, the tree runs on the stand-ins.
Backends installedBackends(const std::filesystem::path& programFolder);

} // namespace orvane
