/*
 * Tests a condition at run time in every build; with NDEBUG defined a failed check returns, so the
 * code after it still runs.
 */
#pragma once

#include <source_location>
#include <string_view>

namespace orvane {

// Programming errors: logs the fixed check text; debug builds abort.
void internalCheckFailed(std::string_view text, std::source_location where = std::source_location::current());

// The do-while makes this one statement, and the default argument records the place that uses the
// macro.
#define ORVANE_CHECK(condition, text)                                                                        \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::orvane::internalCheckFailed(text);                                                             \
    } while (false)

} // namespace orvane
