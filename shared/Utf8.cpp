#include "Utf8.h"

namespace orvane {

namespace {

// The length of the well-formed sequence at `i`, or 0.
std::size_t sequenceLength(const unsigned char* s, std::size_t n, std::size_t i)
{
    unsigned char c = s[i];
    if (c < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0)
            low = 0xa0;
        else if (c == 0xed)
            high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0)
            low = 0x90;
        else if (c == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > n)
        return 0;
    if (s[i + 1] < low || s[i + 1] > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (s[i + k] < 0x80 || s[i + k] > 0xbf)
            return 0;
    }
    return length;
}

void appendHexByte(std::string& out, unsigned char byte)
{
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(s, text.size(), i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string escapedForLog(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(s, text.size(), i);
        // C1 controls are the two-byte sequences c2 80 to c2 9f.
        const bool control
            = length == 1 ? (s[i] < 0x20 || s[i] == 0x7f) : length == 2 && s[i] == 0xc2 && s[i + 1] < 0xa0;
        if (length == 0 || control) {
            for (std::size_t k = 0; k < (length == 0 ? 1 : length); ++k)
                appendHexByte(out, s[i + k]);
            i += length == 0 ? 1 : length;
            continue;
        }
        if (s[i] == '\\')
            out += '\\';
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

} // namespace orvane
