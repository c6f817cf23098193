#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/Expected.h"

namespace orvane::defaults {

// The per-user preferences: one JSON object in one file, each value keeping
// its kind (a stored false stays a boolean, never the text "false").
// Main thread only.
class UserDefaults {
public:
    // Told why a change could not be saved; the change still holds in memory.
    using WriteFailureHandler = std::function<void(const std::string& why)>;

    explicit UserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/orvane-tamrix/defaults.json, else the same under ~/.config.
    static std::filesystem::path standardFile();

    const std::filesystem::path& file() const { return m_file; }
    void setWriteFailureHandler(WriteFailureHandler handler) { m_writeFailed = std::move(handler); }

    std::optional<nlohmann::json> objectForKey(std::string_view key) const;
    // A stored boolean or number gives its truth; a missing value or one of any other kind reads as true.
    bool boolForKeyDefaultingToTrue(std::string_view key) const;

    // Each change is saved at once, merged into what the file holds by then.
    // A file that cannot be read or is not a JSON object is never replaced:
    // the change then stays in memory and the failure is returned.
    Expected<void> setBool(std::string_view key, bool value);
    Expected<void> setObject(std::string_view key, nlohmann::json value);
    Expected<void> removeObject(std::string_view key);

private:
    enum class FileState { Missing, Readable, Unusable };
    struct Contents {
        FileState state = FileState::Missing;
        nlohmann::json values = nlohmann::json::object();
        std::string problem;
    };

    Contents readFile() const;
    Expected<void> change(std::string_view key, std::optional<nlohmann::json> value);
    void applyUnsaved(nlohmann::json& values) const;

    std::filesystem::path m_file;
    // The file's values as last read, with the unsaved changes on top.
    nlohmann::json m_values = nlohmann::json::object();
    // Changes not yet in the file; none: the key is removed.
    std::map<std::string, std::optional<nlohmann::json>, std::less<>> m_unsaved;
    WriteFailureHandler m_writeFailed;
};

} // namespace orvane::defaults
