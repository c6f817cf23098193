#include "helper/AgentListing.h"

#include <limits>
#include <vector>

namespace orvane {

long long leadingInteger(std::string_view field)
{
    std::size_t i = 0;
    while (i < field.size()
        && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' || field[i] == '\r' || field[i] == '\v'
            || field[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    // The loop may reach limit + 1 because negative numbers go one further: "-2147483648" stays
    // whole, while "2147483648" ends as 2147483647.
    constexpr long long limit = std::numeric_limits<int>::max();
    long long value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        // Saturates like the platform's integer reading.
        value = std::min(limit + 1, value * 10 + (field[i] - '0'));
    }
    return negative ? -value : std::min(limit, value);
}

StatusArray statusesFromListing(std::string_view listing, const Strings& labels)
{
    struct Line {
        std::string_view first;
        std::string_view last;
    };
    std::vector<Line> lines;
    std::size_t start = 0;
    // The bound is inclusive: at start == size one last empty line is cut and skipped, then start
    // passes the end.
    while (start <= listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        std::size_t firstTab = line.find('\t');
        std::size_t lastTab = line.rfind('\t');
        lines.push_back({ line.substr(0, firstTab),
            lastTab == std::string_view::npos ? line : line.substr(lastTab + 1) });
    }

    StatusArray statuses(labels.size(), 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        for (const auto& line : lines) {
            if (line.last == labels[i]) {
                statuses[i] = leadingInteger(line.first) > 0 ? 2 : 1;
                break;
            }
        }
    }
    return statuses;
}

} // namespace orvane
