#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/authorization/Authorization.h"

namespace orvane {

// The table of the seven authorization rights, one per privileged command,
// shared by the application (which registers them) and the daemon (which
// checks them).
class Common {
public:
    static constexpr std::string_view kRightNameKey = "authRightName";
    static constexpr std::string_view kRightDefaultKey = "authRightDefault";
    static constexpr std::string_view kRightDescriptionKey = "authRightDescription";
    static constexpr std::string_view kRightPrefix = "com.kestrum.mac.orvane.helper.";
    static constexpr std::string_view kLocalizationTable = "Common";

    // (table, English text) → translation, or empty when there is none.
    using Localizer = std::function<std::string(std::string_view table, std::string_view key)>;
    using RightBlock = std::function<void(
        const std::string& rightName, const nlohmann::json& rightDefault, const std::string& description)>;
    struct RegistrationFailure {
        std::string rightName;
        authorization::OSStatus status;
    };

    // Selector text → {"authRightName", "authRightDefault", "authRightDescription"}.
    static const nlohmann::json& commandInfo();
    static std::optional<std::string> authorizationRightForCommand(std::string_view command);
    // The default rule of a right name of the table, or none.
    static std::optional<std::string> defaultRuleForRight(std::string_view rightName);
    static void enumerateRightsUsingBlock(const RightBlock& block);
    // Stores every right that the policy database does not define yet; never
    // overwrites one. A right that cannot be looked up or stored is reported
    // and does not stop the others.
    static std::vector<RegistrationFailure> setupAuthorizationRights(
        const authorization::AuthorizationServices& services, authorization::AuthorizationRef authRef);

    static void setLocalizer(Localizer localizer);

private:
    static std::string localizedDescription(std::string_view english);
};

} // namespace orvane
