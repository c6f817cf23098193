#include "platform/codesign/SignatureFile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/codesign/CryptoLibrary.h"
#include "platform/crypto/Crypto.h"
#include "platform/crypto/Sha256.h"
#include "shared/PortableName.h"

namespace orvane::codesign {

namespace {

constexpr std::size_t kSha256HexLength = 64;

// Empty text passes, so the caller checks the length first. Upper case is refused to give each
// hash a single spelling.
bool isLowerHex(std::string_view text)
{
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

Expected<std::string> base64(const std::vector<std::uint8_t>& bytes)
{
    auto crypto = cryptoLibrary();
    if (!crypto)
        return Expected<std::string>::failure(crypto.error());
    // Four characters per started group of three bytes, plus one for the NUL that encodeBlock
    // appends: 64 bytes need 4 * 22 + 1 = 89. The resize below drops the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = (*crypto)->encodeBlock(
        reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
}

// Only the canonical encoding of exactly `size` bytes is accepted.
Expected<std::vector<std::uint8_t>> fromBase64(const std::string& text, std::size_t size)
{
    using Result = Expected<std::vector<std::uint8_t>>;
    auto crypto = cryptoLibrary();
    if (!crypto)
        return Result::failure(crypto.error());
    if (text.size() != 4 * ((size + 2) / 3))
        return Result::failure("signature has the wrong length");
    // The decoder writes whole groups and counts padding as zero bytes, so a 64-byte signature (88
    // characters) needs room for 66. The later resize cuts the two extra bytes.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    if ((*crypto)->decodeBlock(
            bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()))
        < 0)
        return Result::failure("signature is not Base64");
    bytes.resize(size);
    // Decoding alone is too lenient: "AA==" and "AB==" both yield one zero byte, because the
    // unused low bits are ignored. Encoding again and comparing leaves one accepted text per
    // signature.
    auto canonical = base64(bytes);
    if (!canonical || *canonical != text)
        return Result::failure("signature is not canonical Base64");
    return bytes;
}

} // namespace

std::filesystem::path signatureFileFor(const std::filesystem::path& file)
{
    std::filesystem::path signature = file;
    // Appends to the whole name instead of replacing an extension: "tool.bin" gives
    // "tool.bin.sig".
    signature += ".sig";
    return signature;
}

bool isValidName(std::string_view name)
{
    return isPortableName(name);
}

// Signer and verifier must build identical bytes, so changing a label, the order or a newline
// invalidates existing signatures. The fields are not checked here; pass names that satisfy
// isValidName().
std::string signedMessage(
    std::string_view identifier, std::string_view team, std::uint64_t size, std::string_view sha256)
{
    std::string message = "orvane-codesign " + std::to_string(kSignatureFormatVersion) + "\n";
    message.append("identifier ").append(identifier).append("\n");
    message.append("team ").append(team).append("\n");
    message.append("size ").append(std::to_string(size)).append("\n");
    message.append("sha256 ").append(sha256).append("\n");
    return message;
}

Expected<std::string> formatSignatureFile(const SignatureFile& signature)
{
    // The ordered variant writes members in insertion order; plain json would sort them by key.
    nlohmann::ordered_json document;
    document["version"] = kSignatureFormatVersion;
    document["identifier"] = signature.identifier;
    document["team"] = signature.team;
    document["size"] = signature.size;
    document["sha256"] = signature.sha256;
    auto encoded = base64(signature.signature);
    if (!encoded)
        return Expected<std::string>::failure(encoded.error());
    document["signature"] = std::move(*encoded);
    return document.dump(2) + "\n";
}

Expected<SignatureFile> parseSignatureFile(std::string_view text)
{
    using Result = Expected<SignatureFile>;
    // The final false turns off exceptions, so malformed text gives a discarded value.
    const auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return Result::failure("signature file is not a JSON object");
    // Together with the six lookups below, this count rules out unknown members. A repeated key is
    // merged during parsing and counts once.
    if (document.size() != 6)
        return Result::failure("signature file does not have exactly its six members");

    // Negative numbers, 2.0 and "2" are all refused. Reading 64 bits keeps 4294967298 from being
    // truncated to 2.
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_unsigned()
        || version->get<std::uint64_t>() != kSignatureFormatVersion)
        return Result::failure("signature file has an unknown version");

    // Returns null for a missing member and for one that is not a string. The pointer refers into
    // `document`, so it must not outlive it.
    auto textOf = [&](const char* key) -> const std::string* {
        const auto member = document.find(key);
        return member != document.end() && member->is_string() ? &member->get_ref<const std::string&>()
                                                               : nullptr;
    };
    const std::string* identifier = textOf("identifier");
    const std::string* team = textOf("team");
    const std::string* sha256 = textOf("sha256");
    const std::string* signature = textOf("signature");
    const auto size = document.find("size");
    if (!identifier || !team || !sha256 || !signature || size == document.end()
        || !size->is_number_unsigned())
        return Result::failure("signature file lacks a member or has one of the wrong kind");
    if (!isValidName(*identifier) || !isValidName(*team))
        return Result::failure("signature file has a malformed identifier or team");
    if (sha256->size() != kSha256HexLength || !isLowerHex(*sha256))
        return Result::failure("signature file has a malformed SHA-256");

    // Comes last, so text that fails the plain checks never needs the crypto library.
    auto bytes = fromBase64(*signature, kSignatureSize);
    if (!bytes)
        return Result::failure("signature file: " + bytes.error());
    return SignatureFile { *identifier, *team, size->get<std::uint64_t>(), *sha256, std::move(*bytes) };
}

// Looser than parseSignatureFile(): other members are ignored, and names are not passed through
// isValidName(), so success here does not mean the full parse will succeed.
Expected<SignatureClaims> parseSignatureClaims(std::string_view text)
{
    using Result = Expected<SignatureClaims>;
    const auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return Result::failure("signature file is not a JSON object");
    const auto version = document.find("version");
    const auto identifier = document.find("identifier");
    const auto team = document.find("team");
    const auto size = document.find("size");
    if (version == document.end() || !version->is_number_unsigned()
        || version->get<std::uint64_t>() != kSignatureFormatVersion)
        return Result::failure("signature file has an unknown version");
    if (identifier == document.end() || !identifier->is_string() || team == document.end()
        || !team->is_string() || size == document.end() || !size->is_number_unsigned())
        return Result::failure("signature file lacks a member or has one of the wrong kind");
    return SignatureClaims { identifier->get<std::string>(), team->get<std::string>(),
        size->get<std::uint64_t>() };
}

Expected<std::string> sha256OfFile(int fd)
{
    using Result = Expected<std::string>;
    if (auto loaded = crypto::library(); !loaded)
        return Result::failure(loaded.error());
    crypto::Sha256 hash;

    std::array<char, 64 * 1024> buffer;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Result::failure(std::string("cannot read the file: ") + std::strerror(errno));
        }
        if (got == 0)
            break;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        offset += got;
    }

    auto hex = hash.finalHex();
    if (hex.empty())
        return Result::failure("cannot compute SHA-256");
    return hex;
}

} // namespace orvane::codesign
