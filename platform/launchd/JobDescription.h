#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "shared/Expected.h"
#include "shared/SystemRoot.h"

namespace orvane::launchd {

// A service the job offers: launchd listens on its socket and starts the job
// when a client connects.
struct MachService {
    std::string name;
    std::filesystem::path socketPath;
    // The one user besides root who may connect; none: launchd's own user.
    std::optional<uid_t> owner;
};

// A job description file, its system paths resolved under the root.
struct JobDescription {
    std::string label;
    std::filesystem::path program;
    // argv as the job sees it: the resolved program, then the other arguments verbatim.
    std::vector<std::string> arguments;
    // Empty: /dev/null.
    std::filesystem::path standardOutPath;
    std::filesystem::path standardErrorPath;
    // "NAME=value" entries, ORVANE_SYSTEM_ROOT and a default PATH included.
    std::vector<std::string> environment;
    std::filesystem::path workingDirectory;
    // Empty: the job starts at load. Else on demand, each time a client
    // connects while it does not run.
    std::vector<MachService> machServices;
    // Started again whenever it ends (the host's launchctl; the stand-in
    // runs a job once).
    bool keepAlive = false;
    // The user the job runs as (the host's launchctl); none: launchctl's own.
    std::optional<std::string> userName;
};

// Where launchd listens for `service`: <root>/var/run/<service>.sock.
std::filesystem::path serviceSocketPath(const SystemRoot& root, const std::string& service);

Expected<JobDescription> readJobDescription(const std::filesystem::path& file, const SystemRoot& root);

// Only the label, for unloading a job whose other keys no longer matter.
Expected<std::string> readJobLabel(const std::filesystem::path& file);

} // namespace orvane::launchd
