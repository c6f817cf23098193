#include "shared/PortableName.h"

#include <cstddef>

namespace orvane {

namespace {

constexpr std::size_t kMaxNameLength = 255;

} // namespace

bool isPortableName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    for (char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace orvane
