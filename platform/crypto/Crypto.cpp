#include "platform/crypto/Crypto.h"

#include "shared/LoadedLibrary.h"

namespace orvane::crypto {

Expected<void*> library()
{
    // Never closed: the library's own exit handlers expect to stay mapped.
    static const Expected<void*> loaded = loadLibrary(ORVANE_CRYPTO_LIBRARY, "the crypto library");
    return loaded;
}

namespace detail {

void* function(const char* name)
{
    return libraryFunction(library(), "the crypto library " ORVANE_CRYPTO_LIBRARY, name);
}

} // namespace detail

} // namespace orvane::crypto
