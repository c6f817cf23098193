#include "platform/codesign/ProcText.h"

namespace orvane::codesign::detail {

std::optional<std::string_view> fieldOf(std::string_view text, std::string_view name)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            line.remove_prefix(name.size() + 1);
            while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
                line.remove_prefix(1);
            return line;
        }
    }
    return std::nullopt;
}

std::optional<unsigned long long> startTimeOf(std::string_view stat)
{
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const std::size_t end = rest.find_first_of(" \n");
        const std::string_view value = rest.substr(0, end);
        if (value.empty())
            return std::nullopt;
        if (field == 22)
            return parseNumber<unsigned long long>(value);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return std::nullopt;
}

std::optional<std::string_view> loaderOverrideIn(std::string_view environment)
{
    while (!environment.empty()) {
        const std::size_t end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        environment = end == std::string_view::npos ? std::string_view() : environment.substr(end + 1);
        const std::string_view name = entry.substr(0, entry.find('='));
        for (std::string_view override : kLoaderOverrides) {
            if (name == override)
                return override;
        }
    }
    return std::nullopt;
}

} // namespace orvane::codesign::detail
