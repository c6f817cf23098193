#include "platform/crypto/Sha256.h"

#include "platform/crypto/Crypto.h"
#include "shared/Hex.h"

namespace orvane::crypto {

Sha256::Sha256()
{
    // A library that cannot be loaded fails the hash, not the process. The
    // functions are named with their namespace: the context would bring in
    // the linked ones by its type.
    if (!library()) {
        m_failed = true;
        return;
    }
    m_context = crypto::EVP_MD_CTX_new();
    m_failed = !m_context || crypto::EVP_DigestInit_ex(m_context, crypto::EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256()
{
    if (m_context)
        crypto::EVP_MD_CTX_free(m_context);
}

void Sha256::update(std::string_view data)
{
    if (!m_failed)
        m_failed = crypto::EVP_DigestUpdate(m_context, data.data(), data.size()) != 1;
}

std::string Sha256::finalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_failed || crypto::EVP_DigestFinal_ex(m_context, digest, &length) != 1)
        return {};
    m_failed = true;
    return toHex(std::span<const std::uint8_t>(digest, length));
}

std::string sha256Hex(std::string_view data)
{
    Sha256 hash;
    hash.update(data);
    return hash.finalHex();
}

} // namespace orvane::crypto
