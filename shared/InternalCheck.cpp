/*
 * Writes the failed check and its place to stderr, then aborts unless NDEBUG is defined, when it
 * returns.
 */
#include "InternalCheck.h"

#include <cstdio>
#include <cstdlib>

namespace orvane {

void internalCheckFailed(std::string_view text, std::source_location where)
{
    std::fprintf(stderr, "*** Assertion failure: %.*s (%s:%u)\n", static_cast<int>(text.size()), text.data(),
        where.file_name(), static_cast<unsigned>(where.line()));
#ifndef NDEBUG
    std::abort();
#endif
}

} // namespace orvane
