#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "shared/Expected.h"

namespace orvane {

// Where this installation's system lives: "/" in production, a sandbox root
// when the deployment settings say so; and the servers it talks to.
struct Deployment {
    using ProxyPasswordKey = std::array<std::uint8_t, 32>;

    std::filesystem::path systemRoot = "/";
    // Set where the settings are the user's own, for a system root of the
    // user's own: only a daemon of that user may act on it.
    std::optional<uid_t> systemRootOwner;
    // Host (and optional ":port") of the receiver firmware download server.
    std::string firmwareServerHost = "firmware.kestrum.com";
    // Extra certificate authorities (PEM) trusted for HTTPS beside the
    // system's; empty: the system's only.
    std::filesystem::path certificateAuthorities;
    // The key of the proxy passwords, the same 32 bytes the suite's services
    // hold; there is no built-in one.
    Expected<ProxyPasswordKey> proxyPasswordKey
        = Expected<ProxyPasswordKey>::failure("the deployment settings have no ProxyPasswordKey");
    // The update feed's https address and the maker's raw Ed25519 public key;
    // without both the application does not update itself.
    std::string updateFeedUrl;
    std::vector<std::uint8_t> updatePublicKey;
};

// $XDG_CONFIG_HOME/orvane-tamrix/deployment.json, else ~/.config/orvane-tamrix/deployment.json.
std::filesystem::path standardDeploymentFile();

// {"SystemRoot": "/absolute/path", "ProxyPasswordKey": "64 hex digits",
// "FirmwareServerHost": "host[:port]", "CertificateAuthorities": "/absolute/file.pem"}.
// A missing file or member gives the default; so does a file that cannot be
// understood, which is also logged. A missing or malformed key keeps its
// reason; a server member of the wrong kind is ignored and logged.
// "UpdateFeedURL" (https) and "UpdatePublicKey" (64 hex digits) are read
// alone: a malformed one is logged and left empty.
Deployment readDeployment(const std::filesystem::path& file);

// Where the settings may come from: files that only root can change (the
// first present one counts), and the user's own.
struct DeploymentSources {
    std::vector<std::filesystem::path> trusted;
    std::filesystem::path user;
    uid_t self = 0;
};

// deployment.json in the application's folder, then
// /etc/orvane-tamrix/deployment.json; the user's is standardDeploymentFile().
DeploymentSources standardDeploymentSources();

// The settings this process acts on. The daemon acts as root on the paths
// they decide, so they come from a file that only root can change (else the
// defaults), unless this process is root itself or the user's file names a
// system root of the user's own, whose daemon then must be the user's too.
// A user's file set aside is logged once, and so is a trusted one that
// others can change.
Deployment loadDeployment(const DeploymentSources& sources);
Deployment loadDeployment();

} // namespace orvane
