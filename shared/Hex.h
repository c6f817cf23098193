#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// Two lower-case hex digits of `byte`, appended to `out`.
inline void appendHex(std::string& out, std::uint8_t byte)
{
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
}

// The bytes in lower-case hex, two digits each.
inline std::string toHex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes)
        appendHex(text, byte);
    return text;
}

inline std::string toHex(std::string_view bytes)
{
    return toHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace orvane
