#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view text);

// A text from outside, fit for one log line: control characters and bytes
// that are not UTF-8 become \xNN, and a backslash is doubled, so that no
// line or escape can be forged.
std::string escapedForLog(std::string_view text);

} // namespace orvane
