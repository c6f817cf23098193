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

// The same check over text that arrives in pieces, split anywhere (also inside
// a character). Runs of ASCII are skipped a word at a time.
class Utf8Validator {
public:
    // False once the text so far cannot be the start of well-formed UTF-8.
    bool feed(std::string_view piece);
    // The whole text fed is well-formed: nothing invalid, no character left open.
    bool complete() const { return !m_invalid && m_need == 0; }

private:
    bool m_invalid = false;
    // Continuation bytes still owed by the open character, and the range the
    // next one must fall in.
    unsigned m_need = 0;
    unsigned char m_low = 0x80;
    unsigned char m_high = 0xbf;
};

} // namespace orvane
