#pragma once

#include <string_view>

namespace orvane {

// Programming errors: logs the fixed check text; debug builds abort.
// The place comes from the macro, not std::source_location, which clang 14 cannot build with this library.
void internalCheckFailed(std::string_view text, const char* file, unsigned line);

#define ORVANE_CHECK(condition, text)                                                                        \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::orvane::internalCheckFailed(text, __FILE__, __LINE__);                                         \
    } while (false)

} // namespace orvane
