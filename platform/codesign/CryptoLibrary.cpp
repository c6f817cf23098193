#include "platform/codesign/CryptoLibrary.h"

#include <string>

#include <dlfcn.h>

#include "platform/crypto/Crypto.h"

namespace orvane::codesign {

namespace {

using Loaded = Expected<const CryptoLibrary*>;

template <typename Function> bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

Loaded load()
{
    auto loaded = crypto::library();
    if (!loaded)
        return Loaded::failure(loaded.error());
    void* const library = *loaded;
    static CryptoLibrary functions {};
    const bool complete = resolve(library, "OPENSSL_init_crypto", functions.initCrypto)
        && resolve(library, "EVP_MD_CTX_new", functions.digestContextNew)
        && resolve(library, "EVP_MD_CTX_free", functions.digestContextFree)
        && resolve(library, "EVP_PKEY_new_raw_public_key", functions.newRawPublicKey)
        && resolve(library, "EVP_PKEY_free", functions.keyFree)
        && resolve(library, "EVP_DigestVerifyInit", functions.digestVerifyInit)
        && resolve(library, "EVP_DigestVerify", functions.digestVerify)
        && resolve(library, "EVP_EncodeBlock", functions.encodeBlock)
        && resolve(library, "EVP_DecodeBlock", functions.decodeBlock);
    if (!complete)
        return Loaded::failure(
            "the crypto library " ORVANE_CRYPTO_LIBRARY " lacks a function the check needs");
    return &functions;
}

} // namespace

Expected<const CryptoLibrary*> cryptoLibrary()
{
    // Initialising a local static is thread-safe, so concurrent first callers wait for one load. A
    // failure is kept as well and not tried again.
    static const Loaded loaded = load();
    return loaded;
}

} // namespace orvane::codesign
