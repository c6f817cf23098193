#pragma once

#include <QString>

#include "shared/ErrorValue.h"

namespace orvane {

// An error's description in the user's language: the installer's and the
// transport's texts are translated by their leading sentence, the rest of
// the text (paths, system reasons) stays as it is. Texts without a
// translation stay English.
QString localizedErrorText(const ErrorValue& error);

} // namespace orvane
