#include "rights/Common.h"

#include <map>
#include <mutex>

#include "shared/CommandTable.h"
#include "shared/InternalCheck.h"

namespace orvane {

using authorization::errAuthorizationDenied;
using authorization::errAuthorizationSuccess;
using nlohmann::json;

namespace {

// Guards the slot below; hold it for as long as the returned reference is in use.
std::mutex localizerMutex;
Common::Localizer& localizerSlot()
{
    static Common::Localizer localizer;
    return localizer;
}

json row(std::string_view suffix, std::string_view description)
{
    return { { Common::kRightNameKey, std::string(Common::kRightPrefix) + std::string(suffix) },
        { Common::kRightDefaultKey, "allow" }, { Common::kRightDescriptionKey, description } };
}

} // namespace

const json& Common::commandInfo()
{
    // Built once, on first use, and read-only afterwards.
    static const json table = [] {
        json rows = json::object();
        for (const auto& command : kCommands) {
            // Commands that need no right get no record, so a failed lookup by selector means
            // either such a command or an unknown one.
            if (needsRight(command.operation))
                rows[std::string(command.selector)] = row(command.rightSuffix, command.rightDescription);
        }
        return rows;
    }();
    return table;
}

// A caller cannot tell from nullopt whether the command is unknown or merely needs no right.
std::optional<std::string> Common::authorizationRightForCommand(std::string_view command)
{
    const json& table = commandInfo();
    auto entry = table.find(std::string(command));
    if (entry == table.end())
        return std::nullopt;
    return (*entry)[kRightNameKey].get<std::string>();
}

std::optional<std::string> Common::defaultRuleForRight(std::string_view rightName)
{
    // Asked before every privileged command: the table is indexed once.
    static const std::map<std::string, std::string, std::less<>> rules = [] {
        std::map<std::string, std::string, std::less<>> byRight;
        // When several commands share a right, try_emplace keeps the rule of the first one met and
        // ignores the rest.
        for (const auto& [command, record] : commandInfo().items())
            byRight.try_emplace(
                record[kRightNameKey].get<std::string>(), record[kRightDefaultKey].get<std::string>());
        return byRight;
    }();
    // The transparent comparator std::less<> lets the string_view be looked up without building a
    // string.
    auto rule = rules.find(rightName);
    if (rule == rules.end())
        return std::nullopt;
    return rule->second;
}

// Calls the block once per command, not once per right, so a right that two commands share is
// passed twice.
void Common::enumerateRightsUsingBlock(const RightBlock& block)
{
    for (const auto& [command, record] : commandInfo().items()) {
        ORVANE_CHECK(record.is_object(), "[rightDict isKindOfClass:[NSDictionary class]]");
        const json* name
            = record.is_object() && record.contains(kRightNameKey) ? &record[kRightNameKey] : nullptr;
        const json* rule
            = record.is_object() && record.contains(kRightDefaultKey) ? &record[kRightDefaultKey] : nullptr;
        const json* text = record.is_object() && record.contains(kRightDescriptionKey)
            ? &record[kRightDescriptionKey]
            : nullptr;
        ORVANE_CHECK(name && name->is_string(), "[authRightName isKindOfClass:[NSString class]]");
        ORVANE_CHECK(text && text->is_string(), "[authRightDescription isKindOfClass:[NSString class]]");
        ORVANE_CHECK(rule != nullptr, "authRightDefault != nil");
        // Tests the fields again so that a malformed record is skipped even if the checks above
        // let execution go on.
        if (!name || !name->is_string() || !text || !text->is_string() || !rule)
            continue;
        block(name->get<std::string>(), *rule, text->get<std::string>());
    }
}

std::vector<Common::RegistrationFailure> Common::setupAuthorizationRights(
    const authorization::AuthorizationServices& services, authorization::AuthorizationRef authRef)
{
    std::vector<RegistrationFailure> failures;
    ORVANE_CHECK(authRef != nullptr, "authRef != NULL");
    if (!authRef)
        return failures;
    enumerateRightsUsingBlock(
        [&](const std::string& rightName, const json& rightDefault, const std::string& description) {
            // A right that is already stored keeps its present rule and description. This also
            // covers a shared right that comes round a second time after it was stored.
            auto current = services.rightGet(rightName, nullptr);
            if (current == errAuthorizationSuccess)
                return;
            // A database that cannot be read is left alone, but the right is not registered.
            if (current != errAuthorizationDenied) {
                failures.push_back({ rightName, current });
                // Leaves only the block, so the remaining rights are still tried.
                return;
            }
            auto blockErr = services.rightSet(
                authRef, rightName, rightDefault, localizedDescription(description), kLocalizationTable);
            // A right that cannot be stored must not end the program; the caller logs it.
            if (blockErr != errAuthorizationSuccess)
                failures.push_back({ rightName, blockErr });
        });
    return failures;
}

// An empty localizer switches translation off, and descriptions are then returned in English.
void Common::setLocalizer(Localizer localizer)
{
    std::lock_guard lock(localizerMutex);
    localizerSlot() = std::move(localizer);
}

std::string Common::localizedDescription(std::string_view english)
{
    // The lock is held while the localizer runs, so it cannot be replaced in the middle of a call.
    // The localizer itself must not call setLocalizer or this function, because the mutex is not
    // recursive.
    std::lock_guard lock(localizerMutex);
    const auto& localizer = localizerSlot();
    if (localizer) {
        std::string translated = localizer(kLocalizationTable, english);
        // An empty translation counts as missing and falls through to the English text.
        if (!translated.empty())
            return translated;
    }
    return std::string(english);
}

} // namespace orvane
