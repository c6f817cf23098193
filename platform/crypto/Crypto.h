#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "shared/Expected.h"

// The crypto library's functions under their own names, each resolved from
// the library on its first call; the library is loaded then, by the name it
// was built against, and kept for the process's life.
namespace orvane::crypto {

// The library itself, loaded on the first call by the name it was built
// against (from the system's library folders) and kept for the process's life.
Expected<void*> library();

namespace detail {

// The address of the library's function `name`. A library or function that
// cannot be found ends the process, as it would have ended its start had the
// library been linked.
void* function(const char* name);

} // namespace detail

#define ORVANE_CRYPTO_FUNCTION(name)                                                                         \
    template <typename... Arguments> auto name(Arguments... arguments)                                       \
    {                                                                                                        \
        static const auto resolved = reinterpret_cast<decltype(&::name)>(detail::function(#name));           \
        return resolved(arguments...);                                                                       \
    }

ORVANE_CRYPTO_FUNCTION(OPENSSL_cleanse)
ORVANE_CRYPTO_FUNCTION(RAND_bytes)
ORVANE_CRYPTO_FUNCTION(EVP_aes_256_gcm)
ORVANE_CRYPTO_FUNCTION(EVP_CIPHER_CTX_new)
ORVANE_CRYPTO_FUNCTION(EVP_CIPHER_CTX_free)
ORVANE_CRYPTO_FUNCTION(EVP_CIPHER_CTX_ctrl)
ORVANE_CRYPTO_FUNCTION(EVP_EncryptInit_ex2)
ORVANE_CRYPTO_FUNCTION(EVP_EncryptUpdate)
ORVANE_CRYPTO_FUNCTION(EVP_EncryptFinal_ex)
ORVANE_CRYPTO_FUNCTION(EVP_DecryptInit_ex2)
ORVANE_CRYPTO_FUNCTION(EVP_DecryptUpdate)
ORVANE_CRYPTO_FUNCTION(EVP_DecryptFinal_ex)
ORVANE_CRYPTO_FUNCTION(EVP_EncodeBlock)
ORVANE_CRYPTO_FUNCTION(EVP_DecodeBlock)
ORVANE_CRYPTO_FUNCTION(EVP_sha256)
ORVANE_CRYPTO_FUNCTION(EVP_Digest)
ORVANE_CRYPTO_FUNCTION(EVP_DigestInit_ex)
ORVANE_CRYPTO_FUNCTION(EVP_DigestUpdate)
ORVANE_CRYPTO_FUNCTION(EVP_DigestFinal_ex)
ORVANE_CRYPTO_FUNCTION(EVP_MD_CTX_new)
ORVANE_CRYPTO_FUNCTION(EVP_MD_CTX_free)
ORVANE_CRYPTO_FUNCTION(EVP_PKEY_new_raw_public_key)
ORVANE_CRYPTO_FUNCTION(EVP_PKEY_free)
ORVANE_CRYPTO_FUNCTION(EVP_DigestVerifyInit)
ORVANE_CRYPTO_FUNCTION(EVP_DigestVerify)

#undef ORVANE_CRYPTO_FUNCTION

} // namespace orvane::crypto
