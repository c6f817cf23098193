#pragma once

#include <filesystem>

namespace orvane {

// Where this installation's system lives: "/" in production, a sandbox root
// when the deployment settings say so.
struct Deployment {
    std::filesystem::path systemRoot = "/";
};

// $XDG_CONFIG_HOME/orvane-tamrix/deployment.json, else ~/.config/orvane-tamrix/deployment.json.
std::filesystem::path standardDeploymentFile();

// {"SystemRoot": "/absolute/path"}. A missing file or member gives "/"; so does
// a file that cannot be understood, which is also logged.
Deployment readDeployment(const std::filesystem::path& file);

} // namespace orvane
