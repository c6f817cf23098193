#include <gtest/gtest.h>

#include <set>

#include "app/proxy/Cipher.h"

namespace orvane {

// Seals with a nonce of the test's choosing; the class itself never takes one.
struct CipherTestAccess {
    // Known answers need a fixed nonce: encrypt draws a new one for each call, so its output could
    // not be compared with constant bytes.
    static std::optional<Cipher::Bytes> seal(
        const Cipher& cipher, const Cipher::Bytes& nonce, const Cipher::Bytes& clear)
    {
        return cipher.seal(nonce, clear);
    }
};

namespace {

// Two digits make one byte, so "cafe" gives 0xca, 0xfe. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
Cipher::Bytes hex(std::string_view text)
{
    Cipher::Bytes bytes;
    // Written as i + 1 < size because size - 1 would wrap around for empty text.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return bytes;
}

Cipher::Key key(std::string_view text)
{
    const auto bytes = hex(text);
    Cipher::Key key {};
    // The copy has no bounds check: the text must not decode to more bytes than a key holds. Fewer
    // bytes would leave zeros at the end.
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

Cipher::Bytes bytes(std::string_view text)
{
    return { text.begin(), text.end() };
}

// Both keys hold the bytes 0x00 to 0x1f, in opposite order, so they differ at every position.
const Cipher kCipher(key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
const Cipher kOtherCipher(key("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"));

// Published AES-256-GCM known-answer vectors (test cases 13 to 15 of the original GCM paper),
// 96-bit nonce, 128-bit tag, no additional data.
TEST(CipherTest, SealsAndOpensThePublishedVectors)
{
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        const char* clear;
        const char* ciphertext;
        const char* tag;
    };
    const Case cases[] = {
        { "13 empty", "0000000000000000000000000000000000000000000000000000000000000000",
            "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b" },
        { "14 one block", "0000000000000000000000000000000000000000000000000000000000000000",
            "000000000000000000000000", "00000000000000000000000000000000",
            "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919" },
        { "15 four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
            "cafebabefacedbaddecaf888",
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
            "b094dac5d93471bdec1a502270e3cc6c" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Cipher cipher(key(c.key));
        // The whole sealed message is compared, so the layout is tested along with the cipher. For
        // "13 empty" it is 12 + 0 + 16 = 28 bytes.
        const auto expected = hex(std::string(c.nonce) + c.ciphertext + c.tag);
        EXPECT_EQ(CipherTestAccess::seal(cipher, hex(c.nonce), hex(c.clear)), expected);
        EXPECT_EQ(cipher.decrypt(expected), hex(c.clear));
    }
}

TEST(CipherTest, EveryAlterationIsRefused)
{
    const auto sealed = *kCipher.encrypt(bytes("proxy secret"));
    // GCM ciphertext is as long as its clear text, here 12 bytes, which makes 12 + 12 + 16 = 40 in
    // total.
    ASSERT_EQ(sealed.size(), Cipher::kNonceSize + 12 + Cipher::kTagSize);
    ASSERT_EQ(kCipher.decrypt(sealed), bytes("proxy secret"));

    // First and last byte of each part: 0 and 11 in the nonce, 12 and 23 in the ciphertext, 24 and
    // 39 in the tag.
    for (std::size_t index : { std::size_t(0), Cipher::kNonceSize - 1, Cipher::kNonceSize, sealed.size() - 17,
             sealed.size() - 16, sealed.size() - 1 }) {
        SCOPED_TRACE(index);
        auto flipped = sealed;
        flipped[index] ^= 0x01;
        EXPECT_EQ(kCipher.decrypt(flipped), std::nullopt);
    }
    // Cuts of 1, 4 and 8 leave 39, 36 and 32 bytes, still enough for a nonce and a tag. A cut of
    // 15 leaves 25, less than the minimum of 28.
    for (std::size_t cut : { 1, 4, 8, 15 }) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(kCipher.decrypt(Cipher::Bytes(sealed.begin(), sealed.end() - static_cast<long>(cut))),
            std::nullopt);
    }
    EXPECT_EQ(kOtherCipher.decrypt(sealed), std::nullopt);

    // An empty message is valid and opens to empty bytes, which is a different result from
    // nullopt.
    const auto empty = *kCipher.encrypt({});
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_EQ(kCipher.decrypt(empty), Cipher::Bytes {});
    EXPECT_EQ(kCipher.decrypt(Cipher::Bytes(empty.begin(), empty.end() - 1)), std::nullopt);
    EXPECT_EQ(kCipher.decrypt({}), std::nullopt);
}

TEST(CipherTest, EverySealDrawsAFreshNonce)
{
    // A set drops duplicates, so 50 entries at the end mean that no nonce came twice. Repeating a
    // nonce under one key breaks GCM.
    std::set<Cipher::Bytes> nonces;
    for (int i = 0; i < 50; ++i) {
        const auto sealed = *kCipher.encrypt(bytes("same"));
        nonces.emplace(sealed.begin(), sealed.begin() + Cipher::kNonceSize);
    }
    EXPECT_EQ(nonces.size(), 50u);
}

TEST(PasswordTest, RoundTripsAsTyped)
{
    for (const std::string& clear :
        std::vector<std::string> { "p", " spaced out\t", "Grüße, 密码 🔑", std::string(2000, 'x') }) {
        SCOPED_TRACE(clear);
        const auto stored = encryptPassword(kCipher, clear);
        // The stored form has no line breaks, even for long input: 2000 characters seal to 2028
        // bytes and 2704 Base64 characters.
        EXPECT_EQ(
            stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
        EXPECT_EQ(decodeBase64(stored)->size(), Cipher::kNonceSize + clear.size() + Cipher::kTagSize);
        EXPECT_EQ(decryptPassword(kCipher, stored), clear);
        // Equal passwords are stored differently, because the nonce is drawn anew. Stored values
        // therefore cannot be compared to tell whether a password changed.
        EXPECT_NE(encryptPassword(kCipher, clear), stored);
    }
    // An empty password is stored as empty text, not as a sealed empty message. Text that is not
    // UTF-8 gives the same result, so the caller cannot tell the two apart.
    EXPECT_EQ(encryptPassword(kCipher, ""), "");
    EXPECT_EQ(encryptPassword(kCipher, "\xff\xfe"), "");
}

TEST(PasswordTest, WhatDoesNotOpenLoadsAsEmpty)
{
    // "secret" seals to 34 bytes, one more than a multiple of three, so the stored text ends in
    // "==". The "missing padding" case depends on this.
    const auto stored = encryptPassword(kCipher, "secret");
    const auto sealedEmpty = encodeBase64(*kCipher.encrypt({}));
    // This message passes authentication and is refused for its content: 0xc3 starts a two-byte
    // sequence, but 0x28 cannot continue one.
    const auto sealedNotUtf8 = encodeBase64(*kCipher.encrypt(Cipher::Bytes { 0xc3, 0x28 }));
    struct Case {
        const char* name;
        std::string stored;
    };
    // Some cases fail as Base64; others decode well and fail later. "cut" drops one whole group of
    // four, leaving 33 valid bytes whose tag no longer matches, and "short" decodes to 20 bytes,
    // below the minimum of 28.
    const Case cases[] = {
        { "empty", "" },
        { "28 bytes: a sealed empty password", sealedEmpty },
        { "short", encodeBase64(Cipher::Bytes(20, 7)) },
        { "line break", stored.substr(0, 8) + "\n" + stored.substr(8) },
        { "leading space", " " + stored },
        { "trailing space", stored + " " },
        { "outside the alphabet", std::string(stored).replace(3, 1, "-") },
        { "missing padding", stored.substr(0, stored.find('=')) },
        { "cut", stored.substr(0, stored.size() - 4) },
        { "clear text", "secret" },
        { "not UTF-8", sealedNotUtf8 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decryptPassword(kCipher, c.stored), "");
    }
    EXPECT_EQ(decryptPassword(kOtherCipher, stored), "");
}

TEST(Base64Test, StrictStandardForm)
{
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // Padding is required and may stand only at the very end, and white space is refused anywhere.
    // "+/+/" covers the last two characters of the standard alphabet; "-_-_" is their URL-safe
    // spelling and is refused.
    const Case cases[] = {
        { "", "" },
        { "TQ==", "M" },
        { "TWE=", "Ma" },
        { "TWFu", "Man" },
        { "+/+/", "\xfb\xff\xbf" },
        { "TQ", std::nullopt },
        { "TQ=", std::nullopt },
        { "T===", std::nullopt },
        { "TQ==TQ==", std::nullopt },
        { "T=Q=", std::nullopt },
        { "TW\tFu", std::nullopt },
        { "TWFu\r\n", std::nullopt },
        { "-_-_", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decodeBase64(c.text);
        if (!c.decoded)
            EXPECT_EQ(decoded, std::nullopt);
        else
            EXPECT_EQ(decoded, bytes(*c.decoded));
    }
    EXPECT_EQ(encodeBase64(bytes("Ma")), "TWE=");
}

} // namespace
} // namespace orvane
