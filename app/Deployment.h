#pragma once

#include <filesystem>
#include <string>

namespace orvane {

// Where this installation's system lives: "/" in production, a sandbox root
// when the deployment settings say so; and the servers it talks to.
struct Deployment {
    std::filesystem::path systemRoot = "/";
    // Host (and optional ":port") of the receiver firmware download server.
    std::string firmwareServerHost = "firmware.kestrum.com";
    // Extra certificate authorities (PEM) trusted for HTTPS beside the
    // system's; empty: the system's only.
    std::filesystem::path certificateAuthorities;
};

// $XDG_CONFIG_HOME/orvane-tamrix/deployment.json, else ~/.config/orvane-tamrix/deployment.json.
std::filesystem::path standardDeploymentFile();

// {"SystemRoot": "/absolute/path", "FirmwareServerHost": "host[:port]",
// "CertificateAuthorities": "/absolute/file.pem"}. A missing file or member
// gives the default; so does a file that cannot be understood, which is also
// logged. A member of the wrong kind is ignored and logged.
Deployment readDeployment(const std::filesystem::path& file);

} // namespace orvane
