#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/Expected.h"

namespace orvane {

// The suite's proxy settings file, read directly and replaced through the daemon.
inline constexpr std::string_view kProxyConfigPath = "/Library/Application Support/Tamrix/conf/proxy.conf";

// The nine members of "Properties"; every one is required and has no default.
struct ProxyProperties {
    bool httpEnable = false;
    std::string httpURL;
    std::string httpUsername;
    std::string httpEncryptedPassword;
    bool httpsEnable = false;
    std::string httpsURL;
    std::string httpsUsername;
    std::string httpsEncryptedPassword;
    // Read but never shown; written empty.
    std::string no;

    bool operator==(const ProxyProperties&) const = default;
};

struct ProxyConfig {
    ProxyProperties properties;

    bool operator==(const ProxyConfig&) const = default;
};

// Nothing unless the text is a JSON object whose "Properties" holds all nine
// members with their exact kinds; other members are ignored.
std::optional<ProxyConfig> decodeProxyConfig(std::string_view text);
// The whole file, decoded; nothing for a missing, unreadable or undecodable file.
std::optional<ProxyConfig> readProxyConfig(const std::filesystem::path& file);
// UTF-8 JSON, pretty-printed, members sorted by key. Fails on text that is not UTF-8.
Expected<std::string> encodeProxyConfig(const ProxyConfig& config);

} // namespace orvane
