#include "platform/crypto/Crypto.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

namespace orvane::crypto {

Expected<void*> library()
{
    static const Expected<void*> loaded = []() -> Expected<void*> {
        // Never closed: the library's own exit handlers expect to stay mapped.
        if (void* handle = ::dlopen(ORVANE_CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL))
            return handle;
        const char* why = ::dlerror();
        return Expected<void*>::failure(
            std::string("cannot load the crypto library " ORVANE_CRYPTO_LIBRARY ": ")
            + (why ? why : "unknown error"));
    }();
    return loaded;
}

namespace detail {

void* function(const char* name)
{
    const auto loaded = library();
    void* address = loaded ? ::dlsym(*loaded, name) : nullptr;
    if (!address) {
        const char* why = loaded ? ::dlerror() : nullptr;
        std::fprintf(stderr, "the crypto library " ORVANE_CRYPTO_LIBRARY " cannot give %s: %s\n", name,
            loaded ? (why ? why : "unknown error") : loaded.error().c_str());
        std::abort();
    }
    return address;
}

} // namespace detail

} // namespace orvane::crypto
