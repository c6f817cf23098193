#include "Utf8.h"

#include <cstdint>
#include <cstring>

namespace orvane {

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
        if (m_need > 0) {
            const unsigned char c = s[i++];
            if (c < m_low || c > m_high) {
                m_invalid = true;
                return false;
            }
            m_low = 0x80;
            m_high = 0xbf;
            --m_need;
            continue;
        }
        constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
        std::uint64_t word;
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

} // namespace orvane
