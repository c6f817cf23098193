#pragma once

#include <memory>
#include <vector>

class QLocale;
class QTranslator;

namespace orvane {

using Translators = std::vector<std::unique_ptr<QTranslator>>;

// The application's translations for `locale` (compiled into its resources)
// and Qt's own for the platform's standard texts, each one found. Texts
// without a translation stay English. Keep the result alive while in use.
Translators loadTranslators(const QLocale& locale);
// Installs them once the application object exists.
void installTranslators(const Translators& translators);
// Both in one.
Translators installTranslators(const QLocale& locale);

// The rights' descriptions are looked up in the installed translations, in
// their table "Common"; without a translation the English text stays. Before
// the application object exists (and its translations are installed), they
// are looked up in `early`, which must outlive the localizer.
void installCommonLocalizer(const Translators* early = nullptr);

} // namespace orvane
