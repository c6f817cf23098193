#include "shared/InternalCheck.h"

#include <cstdio>
#include <cstdlib>

namespace orvane {

void internalCheckFailed(std::string_view text, const char* file, unsigned line)
{
    std::fprintf(stderr, "*** Assertion failure: %.*s (%s:%u)\n", static_cast<int>(text.size()), text.data(),
        file, line);
#ifndef NDEBUG
    std::abort();
#endif
}

} // namespace orvane
