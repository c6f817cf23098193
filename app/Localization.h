#pragma once

#include <memory>
#include <vector>

class QLocale;
class QTranslator;

namespace orvane {

// The application's translations for `locale` (compiled into its resources)
// and Qt's own for the platform's standard texts; installs each one found.
// Texts without a translation stay English. Keep the result alive while in use.
std::vector<std::unique_ptr<QTranslator>> installTranslators(const QLocale& locale);

// The rights' descriptions are looked up in the installed translations, in
// their table "Common"; without a translation the English text stays.
void installCommonLocalizer();

} // namespace orvane
