#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

namespace orvane {

// AES-256-GCM over the proxy passwords. The stored form is the nonce, the
// ciphertext and the tag in one piece; the suite's services read it with
// the same key.
class Cipher {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;
    using Key = std::array<std::uint8_t, kKeySize>;
    using Bytes = std::vector<std::uint8_t>;

    explicit Cipher(const Key& key);
    ~Cipher();
    Cipher(const Cipher&) = default;
    Cipher& operator=(const Cipher&) = default;

    const Key& key() const { return m_key; }

    // A fresh nonce from the operating system for every call; no additional data.
    std::optional<Bytes> encrypt(std::span<const std::uint8_t> clear) const;
    // Nothing for input shorter than nonce and tag, a wrong key or altered data.
    std::optional<Bytes> decrypt(std::span<const std::uint8_t> sealed) const;

private:
    friend struct CipherTestAccess;
    std::optional<Bytes> seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> clear) const;

    Key m_key;
};

// Clear text to the stored Base64 text; "" for "" and when sealing fails.
std::string encryptPassword(const Cipher& cipher, std::string_view clearText);
// Stored text to clear text; "" for anything that does not open as UTF-8.
std::string decryptPassword(const Cipher& cipher, std::string_view storedText);

// Strict Base64 (standard alphabet, padded, nothing else); nothing on any other character.
std::optional<Cipher::Bytes> decodeBase64(std::string_view text);
std::string encodeBase64(std::span<const std::uint8_t> bytes);

} // namespace orvane
