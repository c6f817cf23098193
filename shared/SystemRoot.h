#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace orvane {

// The folder that stands for "/" of the system paths: "/" in production, a
// sandbox folder in tests and in `scripts/run`.
class SystemRoot {
public:
    explicit SystemRoot(std::filesystem::path root = "/", std::optional<uid_t> owner = std::nullopt);

    const std::filesystem::path& path() const { return m_root; }
    // A root that a user made for themselves: only a daemon of that user
    // may act on it, since the user decides every path under it.
    const std::optional<uid_t>& owner() const { return m_owner; }
    bool isDefault() const { return m_root == "/"; }
    // An absolute path of the system ("/Library/Logs/Tamrix") under this root.
    std::filesystem::path resolve(std::string_view systemPath) const;

private:
    std::filesystem::path m_root;
    std::optional<uid_t> m_owner;
};

namespace paths {
inline constexpr std::string_view serviceName = "com.kestrum.mac.orvane.helper";
inline constexpr std::string_view helperSocket = "/var/run/com.kestrum.mac.orvane.helper.sock";
inline constexpr std::string_view policyDatabase = "/var/db/auth.json";
inline constexpr std::string_view logFolder = "/Library/Logs/Tamrix";
inline constexpr std::string_view helperLog = "/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log";
inline constexpr std::string_view helperJob = "/Library/LaunchDaemons/com.kestrum.mac.orvane.helper.plist";
inline constexpr std::string_view helperInstallFolder = "/Library/PrivilegedHelperTools";
inline constexpr std::string_view supportFolder = "/Library/Application Support/Tamrix";
inline constexpr std::string_view suiteConfig
    = "/Library/Application Support/Tamrix/ctrlmgr/config/config.json";
} // namespace paths

} // namespace orvane
