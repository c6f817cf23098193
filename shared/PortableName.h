#pragma once

#include <string_view>

namespace orvane {

// One file name of the portable characters (letters, digits, '.', '_', '-'),
// at most 255 of them: safe in any path and any argument.
bool isPortableName(std::string_view name);

} // namespace orvane
