#include "Localization.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

namespace orvane {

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
