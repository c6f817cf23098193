#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "Expected.h"

namespace orvane {

// Where this installation's system lives: "/" in production, a sandbox root
// when the deployment settings say so.
struct Deployment {
    using ProxyPasswordKey = std::array<std::uint8_t, 32>;

    std::filesystem::path systemRoot = "/";
    // The key of the proxy passwords, the same 32 bytes the suite's services
    // hold; there is no built-in one.
    Expected<ProxyPasswordKey> proxyPasswordKey
        = Expected<ProxyPasswordKey>::failure("the deployment settings have no ProxyPasswordKey");
};

// $XDG_CONFIG_HOME/orvane-tamrix/deployment.json, else ~/.config/orvane-tamrix/deployment.json.
std::filesystem::path standardDeploymentFile();

// {"SystemRoot": "/absolute/path", "ProxyPasswordKey": "64 hex digits"}. A
// missing file or member gives "/"; so does a file that cannot be understood,
// which is also logged. A missing or malformed key keeps its reason.
Deployment readDeployment(const std::filesystem::path& file);

} // namespace orvane
