#include "platform/update/Signature.h"

#include <memory>

#include "platform/crypto/Crypto.h"

namespace orvane::update {

Expected<bool> verifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t> signature)
{
    if (publicKey.size() != 32)
        return Expected<bool>::failure("the update key is not a 32-byte Ed25519 key");
    const auto freeKey = [](EVP_PKEY* key) { crypto::EVP_PKEY_free(key); };
    const auto freeContext = [](EVP_MD_CTX* context) { crypto::EVP_MD_CTX_free(context); };
    std::unique_ptr<EVP_PKEY, decltype(freeKey)> key(
        crypto::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
        freeKey);
    std::unique_ptr<EVP_MD_CTX, decltype(freeContext)> context(crypto::EVP_MD_CTX_new(), freeContext);
    // The digest argument is null because Ed25519 does its own hashing, which is also why the
    // message is passed whole in one call.
    if (!key || !context
        || crypto::EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Expected<bool>::failure("the update key cannot be used");
    if (signature.size() != 64)
        return false;
    // Zero and negative results both become false.
    return crypto::EVP_DigestVerify(
               context.get(), signature.data(), signature.size(), message.data(), message.size())
        == 1;
}

} // namespace orvane::update
