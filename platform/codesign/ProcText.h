#pragma once

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

// Readers of the texts the kernel gives under /proc/PID, for the peer check.
namespace orvane::codesign::detail {

inline constexpr std::array<std::string_view, 3> kLoaderOverrides
    = { "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT" };

// The whole text as a number, nothing else around it.
template <typename Number> std::optional<Number> parseNumber(std::string_view text)
{
    Number value {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The value of a "Name:\tvalue" line of a /proc status or fdinfo text.
std::optional<std::string_view> fieldOf(std::string_view text, std::string_view name);

// Field 22 of /proc/PID/stat, counted after the command name, which may
// itself hold spaces and parentheses.
std::optional<unsigned long long> startTimeOf(std::string_view stat);

// The first loader variable that a /proc/PID/environ text sets.
std::optional<std::string_view> loaderOverrideIn(std::string_view environment);

} // namespace orvane::codesign::detail
