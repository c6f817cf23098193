#include "shared/Utf8.h"

#include <cstdint>
#include <cstring>

#include "shared/Hex.h"

namespace orvane {

namespace {

// The length of the well-formed sequence at `i`, or 0.
std::size_t sequenceLength(const unsigned char* s, std::size_t n, std::size_t i)
{
    unsigned char c = s[i];
    if (c < 0x80)
        return 1;
    std::size_t length;
    // Only the second byte's range depends on the lead: e0 80 and f0 80 would be overlong, ed a0 a
    // surrogate, and f4 90 past U+10FFFF.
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
    // This must come before the reads below, which would otherwise run past a text cut off inside
    // a character.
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
    out += "\\x";
    appendHex(out, byte);
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    Utf8Validator validator;
    validator.feed(text);
    return validator.complete();
}

bool Utf8Validator::feed(std::string_view piece)
{
    if (m_invalid)
        return false;
    const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    std::size_t i = 0;
    while (i < n) {
        // An open character is finished first, even one from an earlier piece: e2 82 leaves m_need
        // at 1, and ac in the next piece brings it to 0.
        if (m_need > 0) {
            const unsigned char c = s[i++];
            if (c < m_low || c > m_high) {
                m_invalid = true;
                return false;
            }
            // A narrowed range holds for the second byte alone.
            m_low = 0x80;
            m_high = 0xbf;
            --m_need;
            continue;
        }
        constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
        std::uint64_t word;
        // Eight bytes are skipped while none has its top bit set; memcpy allows any alignment.
        while (i + sizeof word <= n) {
            std::memcpy(&word, s + i, sizeof word);
            if (word & kHighBits)
                break;
            i += sizeof word;
        }
        if (i == n)
            break;
        const unsigned char c = s[i++];
        if (c < 0x80)
            continue;
        if (c >= 0xc2 && c <= 0xdf) {
            m_need = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            m_need = 2;
            if (c == 0xe0)
                m_low = 0xa0;
            else if (c == 0xed)
                m_high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            m_need = 3;
            if (c == 0xf0)
                m_low = 0x90;
            else if (c == 0xf4)
                m_high = 0x8f;
        } else {
            m_invalid = true;
            return false;
        }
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
            // A malformed byte is escaped alone and the scan resumes right after it, while a
            // control is escaped whole: c2 85 becomes \xc2\x85.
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
