#include "Localization.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include "Common.h"

namespace orvane {

namespace {

// The rights' descriptions as the translation tools see them; the table in
// Common holds the same texts.
[[maybe_unused]] const char* const kCommonTexts[] = {
    QT_TRANSLATE_NOOP("Common", "OrvaneServices is trying to start all agents."),
    QT_TRANSLATE_NOOP("Common", "OrvaneServices is trying to stop its all agents."),
    QT_TRANSLATE_NOOP("Common", "OrvaneServices is trying to uninstall."),
    QT_TRANSLATE_NOOP("Common", "OrvaneServices is checking Agents Status."),
    QT_TRANSLATE_NOOP("Common", "OrvaneServices uses Client Certificates."),
    QT_TRANSLATE_NOOP("Common", "OrvaneServices execs shell command."),
    QT_TRANSLATE_NOOP("Common", "OrvaneServices is unloading Helper."),
};

} // namespace

std::vector<std::unique_ptr<QTranslator>> installTranslators(const QLocale& locale)
{
    std::vector<std::unique_ptr<QTranslator>> installed;
    auto install = [&](const QString& name, const QString& folder) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(locale, name, QStringLiteral("_"), folder)
            && QCoreApplication::installTranslator(translator.get()))
            installed.push_back(std::move(translator));
    };
    install(QStringLiteral("qtbase"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    install(QStringLiteral("orvane-tamrix"), QStringLiteral(":/i18n"));
    return installed;
}

} // namespace orvane

namespace orvane {

void installCommonLocalizer()
{
    Common::setLocalizer([](std::string_view table, std::string_view key) {
        const std::string context(table);
        const std::string source(key);
        const QString translated = QCoreApplication::translate(context.c_str(), source.c_str());
        // Qt hands back the key itself when it has no translation.
        return translated == QString::fromStdString(source) ? std::string() : translated.toStdString();
    });
}

} // namespace orvane
