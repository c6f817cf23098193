#include "app/core/ErrorText.h"

#include <iterator>
#include <string_view>

#include <QCoreApplication>

#include "platform/authorization/Authorization.h"

namespace orvane {

namespace {

constexpr const char* kContext = "ErrorText";

// Each description starts with one of these sentences, up to its ":" or "." or " (".
const char* const kLeads[] = {
    QT_TRANSLATE_NOOP("ErrorText", "The authorization is not valid"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's label is not valid"),
    QT_TRANSLATE_NOOP("ErrorText", "The system root is not a folder"),
    QT_TRANSLATE_NOOP("ErrorText", "The system root's path is not UTF-8"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool is missing from the application bundle"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's signature is not valid"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool could not be copied into place"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's embedded information is not valid"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's embedded launchd property list is not valid"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's log folder could not be created"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's job description could not be written"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's job could not be loaded"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool did not answer on its socket in time"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool's socket path is too long"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool installed by the package is another version"),
    QT_TRANSLATE_NOOP("ErrorText", "The helper tool installed by the package does not answer on its socket"),
};

// Descriptions with one word of their own (a group's name) in place of "%1".
const char* const kPatterns[] = {
    QT_TRANSLATE_NOOP("ErrorText",
        "You were added to the group %1 after you logged in. Log out and in again so that it counts."),
    QT_TRANSLATE_NOOP("ErrorText",
        "Only members of the group %1 may use the helper tool. Ask an administrator to add you to it, then "
        "log out and in again."),
};

std::optional<QString> fromPattern(std::string_view text)
{
    for (const char* pattern : kPatterns) {
        const std::string_view english = pattern;
        const auto mark = english.find("%1");
        const auto before = english.substr(0, mark);
        const auto after = english.substr(mark + 2);
        if (text.size() > before.size() + after.size() && text.starts_with(before) && text.ends_with(after)) {
            const auto word = text.substr(before.size(), text.size() - before.size() - after.size());
            if (word.find(' ') == std::string_view::npos)
                return QCoreApplication::translate(kContext, pattern).arg(QString::fromUtf8(word));
        }
    }
    return std::nullopt;
}

bool endsLead(std::string_view rest)
{
    return rest.empty() || rest.front() == ':' || rest.front() == '.' || rest.starts_with(" (");
}

} // namespace

std::optional<QString> actionableRefusal(const ErrorValue& error)
{
    if (error.domain != NSOSStatusErrorDomain)
        return std::nullopt;
    if (error.code == authorization::errAuthorizationDenied
        && error.localizedDescription == kRefusedOutsideActiveSession)
        return QCoreApplication::translate("ErrorText",
            "Orvane Tamrix may do this only from the active desktop session at this machine, not from a "
            "text console, ssh or su. Use it from the desktop you are logged in to.",
            "Error message");
    if (error.code == authorization::errAuthorizationInteractionNotAllowed)
        return QCoreApplication::translate("ErrorText",
            "This needs a password, an administrator's or your own, and no authentication agent is running "
            "that could ask for it. Use it from a desktop that has one, or ask an administrator to allow it.",
            "Error message");
    return std::nullopt;
}

QString localizedErrorText(const ErrorValue& error)
{
    if (auto refusal = actionableRefusal(error))
        return *refusal;
    if (error.domain == NSOSStatusErrorDomain && error.code == authorization::errAuthorizationDenied)
        return QCoreApplication::translate(
            "ErrorText", "The system's rules do not allow Orvane Tamrix to do this.", "Error message");
    if (error.domain == NSOSStatusErrorDomain && error.code == authorization::errAuthorizationCanceled)
        return QCoreApplication::translate(
            "ErrorText", "The request for a password was dismissed.", "Error message");
    // The only POSIX errors are the suite's scripts' exit statuses.
    if (error.domain == NSPOSIXErrorDomain)
        return QCoreApplication::translate(
            "ErrorText", "The suite's script ended with exit status %1.", "Error message")
            .arg(error.code);
    const std::string_view text = error.localizedDescription;
    if (error.domain == OrvaneXPCErrorDomain) {
        // "The connection to service named <name> was interrupted." / "... invalidated."
        constexpr std::string_view start = "The connection to service named ";
        if (text.starts_with(start)) {
            const auto nameEnd = text.rfind(" was ");
            if (nameEnd != std::string_view::npos && nameEnd > start.size()) {
                const auto name = QString::fromUtf8(text.substr(start.size(), nameEnd - start.size()));
                if (error.code == XPCConnectionInterrupted)
                    return QCoreApplication::translate(
                        "ErrorText", "The connection to service named %1 was interrupted.")
                        .arg(name);
                return QCoreApplication::translate(
                    "ErrorText", "The connection to service named %1 was invalidated.")
                    .arg(name);
            }
        }
    }
    if (auto translated = fromPattern(text))
        return *translated;
    for (const char* lead : kLeads) {
        const std::string_view english = lead;
        if (text.starts_with(english) && endsLead(text.substr(english.size())))
            return QCoreApplication::translate(kContext, lead)
                + QString::fromUtf8(text.substr(english.size()));
    }
    return QString::fromStdString(error.localizedDescription);
}

} // namespace orvane
