#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "shared/Expected.h"

namespace orvane::codesign {

// The crypto library's functions that checking a signature needs. The
// library is loaded on first use instead of being linked, so that the
// listening daemon, which only starts verifiers, never maps it.
struct CryptoLibrary {
    decltype(&::OPENSSL_init_crypto) initCrypto;
    decltype(&::EVP_MD_CTX_new) digestContextNew;
    decltype(&::EVP_MD_CTX_free) digestContextFree;
    decltype(&::EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&::EVP_PKEY_free) keyFree;
    decltype(&::EVP_DigestVerifyInit) digestVerifyInit;
    decltype(&::EVP_DigestVerify) digestVerify;
    decltype(&::EVP_EncodeBlock) encodeBlock;
    decltype(&::EVP_DecodeBlock) decodeBlock;
};

// Loads the library once (by the name it was built against, from the
// system's own library folders) and keeps it for the process's life.
Expected<const CryptoLibrary*> cryptoLibrary();

} // namespace orvane::codesign
