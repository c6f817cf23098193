#pragma once

#include <cstdint>
#include <string>

#include "shared/HelperToolProtocol.h"

namespace orvane::testing {

inline std::string tokenToHex(const Bytes& token)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : token) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

inline Bytes tokenFromHex(const std::string& text)
{
    Bytes token;
    // An odd last digit is dropped: "0fa" gives the one byte 15.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        token.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return token;
}

} // namespace orvane::testing
