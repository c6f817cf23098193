#include "app/proxy/Cipher.h"

#include <climits>
#include <memory>

#include "platform/crypto/Crypto.h"
#include "shared/Utf8.h"

namespace orvane {

namespace {

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { crypto::EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// The shortest stored password: nonce, one byte of ciphertext, tag.
constexpr std::size_t kMinimumStoredPassword = Cipher::kNonceSize + 1 + Cipher::kTagSize;

// OpenSSL takes lengths as int, so a size is checked here before it is cast; a larger one would
// change its value.
bool fitsInt(std::size_t size)
{
    return size <= static_cast<std::size_t>(INT_MAX);
}

bool isBase64Letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

Cipher::Cipher(const Key& key)
    : m_key(key)
{
}

Cipher::~Cipher()
{
    // Each copy of a Cipher wipes its own key. OPENSSL_cleanse is used because the compiler may
    // drop a plain memset on memory that is about to go.
    crypto::OPENSSL_cleanse(m_key.data(), m_key.size());
}

std::optional<Cipher::Bytes> Cipher::encrypt(std::span<const std::uint8_t> clear) const
{
    std::array<std::uint8_t, kNonceSize> nonce {};
    // Two messages sealed with the same key and nonce would break GCM, so without random bytes
    // nothing is sealed. Failure may be 0 or negative, hence <= 0 here and below.
    if (crypto::RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) <= 0)
        return std::nullopt;
    return seal(nonce, clear);
}

std::optional<Cipher::Bytes> Cipher::seal(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> clear) const
{
    // The init call is given no nonce length and reads 12 bytes, GCM's default, so any other size
    // must stop here.
    if (nonce.size() != kNonceSize || !fitsInt(clear.size()))
        return std::nullopt;
    Context context(crypto::EVP_CIPHER_CTX_new());
    if (!context)
        return std::nullopt;
    if (crypto::EVP_EncryptInit_ex2(
            context.get(), crypto::EVP_aes_256_gcm(), m_key.data(), nonce.data(), nullptr)
        <= 0)
        return std::nullopt;

    // GCM adds no block padding, so the size is known beforehand. Five bytes of clear text give 12
    // + 5 + 16 = 33: nonce at 0, ciphertext at 12, tag at 17.
    Bytes sealed(kNonceSize + clear.size() + kTagSize);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    std::uint8_t* out = sealed.data() + kNonceSize;
    int written = 0;
    // An empty span may have a null data pointer, so the update is left out; the final call still
    // yields a tag.
    if (!clear.empty()
        && crypto::EVP_EncryptUpdate(
               context.get(), out, &written, clear.data(), static_cast<int>(clear.size()))
            <= 0)
        return std::nullopt;
    int finished = 0;
    if (crypto::EVP_EncryptFinal_ex(context.get(), out + written, &finished) <= 0)
        return std::nullopt;
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(finished) != clear.size())
        return std::nullopt;
    // The tag exists only after the final call.
    if (crypto::EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
            sealed.data() + kNonceSize + clear.size())
        <= 0)
        return std::nullopt;
    return sealed;
}

std::optional<Cipher::Bytes> Cipher::decrypt(std::span<const std::uint8_t> sealed) const
{
    // Exactly 28 bytes pass: an empty message is still nonce and tag. Anything shorter would make
    // the subtraction below wrap around.
    if (sealed.size() < kNonceSize + kTagSize || !fitsInt(sealed.size()))
        return std::nullopt;
    const auto nonce = sealed.first(kNonceSize);
    const auto ciphertext = sealed.subspan(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    // Always the full tag: OpenSSL would accept a shorter one if it were given one.
    std::array<std::uint8_t, kTagSize> tag {};
    std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());

    Context context(crypto::EVP_CIPHER_CTX_new());
    if (!context)
        return std::nullopt;
    if (crypto::EVP_DecryptInit_ex2(
            context.get(), crypto::EVP_aes_256_gcm(), m_key.data(), nonce.data(), nullptr)
        <= 0)
        return std::nullopt;
    Bytes clear(ciphertext.size());
    int written = 0;
    if (!ciphertext.empty()
        && crypto::EVP_DecryptUpdate(
               context.get(), clear.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size()))
            <= 0)
        return std::nullopt;
    // The tag must be set before the final call, which compares it with the one computed from the
    // ciphertext.
    if (crypto::EVP_CIPHER_CTX_ctrl(
            context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data())
        <= 0)
        return std::nullopt;
    int finished = 0;
    if (crypto::EVP_DecryptFinal_ex(context.get(), clear.data() + written, &finished) <= 0) {
        // Until the tag has matched, the output is unverified, so it is wiped and not returned.
        crypto::OPENSSL_cleanse(clear.data(), clear.size());
        return std::nullopt;
    }
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(finished) != clear.size())
        return std::nullopt;
    return clear;
}

std::optional<Cipher::Bytes> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0 || !fitsInt(text.size()))
        return std::nullopt;
    // At most two "=" count as padding. A third stays in the part checked below and is refused
    // there.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // EVP_DecodeBlock itself drops white space around the text, so the strict alphabet has to be
    // enforced before it is called.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Letter(text[i]))
            return std::nullopt;
    }
    // Four letters make three bytes, padding included: "QQ==" gives 3 here and, less its padding
    // of 2, ends as the single byte "A".
    Cipher::Bytes bytes(text.size() / 4 * 3);
    if (text.empty())
        return bytes;
    const int decoded = crypto::EVP_DecodeBlock(
        bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size())
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::string encodeBase64(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty() || !fitsInt(bytes.size() / 3 * 4 + 4))
        return {};
    // Room for the closing zero that EVP_EncodeBlock writes: 29 bytes need (29 + 2) / 3 * 4 = 40
    // letters, so 41. The resize below takes the zero off again.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = crypto::EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}

std::string encryptPassword(const Cipher& cipher, std::string_view clearText)
{
    // Text that is not UTF-8 is refused here because decryptPassword would not give it back.
    if (clearText.empty() || !isValidUtf8(clearText))
        return {};
    const auto* data = reinterpret_cast<const std::uint8_t*>(clearText.data());
    const auto sealed = cipher.encrypt({ data, clearText.size() });
    if (!sealed)
        return {};
    return encodeBase64(*sealed);
}

std::string decryptPassword(const Cipher& cipher, std::string_view storedText)
{
    if (storedText.empty())
        return {};
    const auto sealed = decodeBase64(storedText);
    // A one-byte password is 29 bytes sealed, so 28 bytes, which decrypt would accept as an empty
    // message, do not count as a stored password.
    if (!sealed || sealed->size() < kMinimumStoredPassword)
        return {};
    auto clear = cipher.decrypt(*sealed);
    if (!clear)
        return {};
    std::string text(clear->begin(), clear->end());
    crypto::OPENSSL_cleanse(clear->data(), clear->size());
    if (!isValidUtf8(text))
        return {};
    return text;
}

} // namespace orvane
