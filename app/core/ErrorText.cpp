#include "app/core/ErrorText.h"

#include <iterator>
#include <string_view>

#include <QCoreApplication>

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

bool endsLead(std::string_view rest)
{
    return rest.empty() || rest.front() == ':' || rest.front() == '.' || rest.starts_with(" (");
}

} // namespace

QString localizedErrorText(const ErrorValue& error)
{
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
    for (const char* lead : kLeads) {
        const std::string_view english = lead;
        if (text.starts_with(english) && endsLead(text.substr(english.size())))
            return QCoreApplication::translate(kContext, lead)
                + QString::fromUtf8(text.substr(english.size()));
    }
    return QString::fromStdString(error.localizedDescription);
}

} // namespace orvane
