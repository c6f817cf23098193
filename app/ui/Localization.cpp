#include "app/ui/Localization.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include "rights/Common.h"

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

Translators loadTranslators(const QLocale& locale)
{
    Translators loaded;
    auto load = [&](const QLocale& language, const QString& name, const QString& folder) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(language, name, QStringLiteral("_"), folder))
            loaded.push_back(std::move(translator));
    };
    load(locale, QStringLiteral("qtbase"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    // Texts left untranslated read as English, plural forms included; the
    // locale's own translation is loaded later and so asked first.
    if (locale.language() != QLocale::English)
        load(QLocale(QLocale::English), QStringLiteral("orvane-tamrix"), QStringLiteral(":/i18n"));
    load(locale, QStringLiteral("orvane-tamrix"), QStringLiteral(":/i18n"));
    return loaded;
}

void installTranslators(const Translators& translators)
{
    for (const auto& translator : translators)
        QCoreApplication::installTranslator(translator.get());
}

Translators installTranslators(const QLocale& locale)
{
    auto translators = loadTranslators(locale);
    installTranslators(translators);
    return translators;
}

} // namespace orvane

namespace orvane {

void installCommonLocalizer(const Translators* early)
{
    Common::setLocalizer([early](std::string_view table, std::string_view key) {
        const std::string context(table);
        const std::string source(key);
        if (!QCoreApplication::instance()) {
            if (!early)
                return std::string();
            // The last one loaded is asked first, as the installed ones are.
            for (auto translator = early->rbegin(); translator != early->rend(); ++translator) {
                const QString translated = (*translator)->translate(context.c_str(), source.c_str());
                if (!translated.isEmpty())
                    return translated.toStdString();
            }
            return std::string();
        }
        const QString translated = QCoreApplication::translate(context.c_str(), source.c_str());
        // Qt hands back the key itself when it has no translation.
        return translated == QString::fromStdString(source) ? std::string() : translated.toStdString();
    });
}

} // namespace orvane
