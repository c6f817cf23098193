#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "shared/Expected.h"
#include "shared/LoadedLibrary.h"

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

ORVANE_LIBRARY_FUNCTION(detail::function, OPENSSL_cleanse)
ORVANE_LIBRARY_FUNCTION(detail::function, RAND_bytes)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_aes_256_gcm)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_CIPHER_CTX_new)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_CIPHER_CTX_free)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_CIPHER_CTX_ctrl)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_EncryptInit_ex2)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_EncryptUpdate)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_EncryptFinal_ex)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DecryptInit_ex2)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DecryptUpdate)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DecryptFinal_ex)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_EncodeBlock)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DecodeBlock)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_sha256)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_Digest)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DigestInit_ex)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DigestUpdate)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DigestFinal_ex)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_MD_CTX_new)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_MD_CTX_free)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_PKEY_new_raw_public_key)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_PKEY_free)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DigestVerifyInit)
ORVANE_LIBRARY_FUNCTION(detail::function, EVP_DigestVerify)

} // namespace orvane::crypto
