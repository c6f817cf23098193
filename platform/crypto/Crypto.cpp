#include "Crypto.h"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace orvane::crypto::detail {

void* function(const char* name)
{
    // Never closed: the library's own exit handlers expect to stay mapped.
    static void* const library = ::dlopen(ORVANE_CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    void* address = library ? ::dlsym(library, name) : nullptr;
    if (!address) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "the crypto library " ORVANE_CRYPTO_LIBRARY " cannot give %s: %s\n", name,
            why ? why : "unknown error");
        std::abort();
    }
    return address;
}

} // namespace orvane::crypto::detail
