#pragma once

#include <optional>

#include <QString>

#include "shared/ErrorValue.h"

namespace orvane {

// An error's description in the user's language: the installer's and the
// transport's texts are translated by their leading sentence, the rest of
// the text (paths, system reasons) stays as it is. Texts without a
// translation stay English.
// A refused right reads as why it was refused; a script's exit status as
// that status.
QString localizedErrorText(const ErrorValue& error);

// Why a right was refused, where the user can do something about it: the
// request came from outside an active session, or it needed a password and
// nothing could ask for one. None for any other error.
std::optional<QString> actionableRefusal(const ErrorValue& error);
// The same for a reply's error, if it brought one.
inline std::optional<QString> actionableRefusal(const OptionalError& error)
{
    return error ? actionableRefusal(*error) : std::nullopt;
}

} // namespace orvane
