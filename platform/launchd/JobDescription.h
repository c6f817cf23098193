#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Expected.h"
#include "SystemRoot.h"

namespace orvane::launchd {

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
};

Expected<JobDescription> readJobDescription(const std::filesystem::path& file, const SystemRoot& root);

// Only the label, for unloading a job whose other keys no longer matter.
Expected<std::string> readJobLabel(const std::filesystem::path& file);

} // namespace orvane::launchd
