#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "shared/Expected.h"
#include "shared/SystemRoot.h"

namespace orvane::launchd::systemd {

// The commands of the host's `launchctl`: each job is systemd's transient
// service "orvane-job-<label>.service", supervised, restarted and logged by
// systemd. Each returns the program's exit status.

// "PID\tStatus\tLabel", then one line per loaded job, from systemd's MainPID
// and ExecMainStatus (a signal's number negated).
int list(const SystemRoot& root, std::ostream& out);
// Has systemd start the job that `plist` describes, unless its label is loaded.
int load(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err);
// Has systemd stop the job of `plist`'s label and forget it.
int unload(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err);

// The unit of a label: characters other than letters, digits and ":_.-" are
// written \xNN, so that no label names another unit, a template or a path.
Expected<std::string> unitOfLabel(const std::string& label);
// The label of one of our units; none for any other unit.
std::optional<std::string> labelOfUnit(const std::string& unit);

} // namespace orvane::launchd::systemd
