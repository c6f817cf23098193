#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

namespace orvane::codesign {

inline constexpr unsigned kSignatureFormatVersion = 2;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// The detached signature of one file, as stored in "<file>.sig": a JSON
// object {"version": 2, "identifier", "team", "size" (the file's length in
// bytes), "sha256" (lower-case hex), "signature" (Base64 of the Ed25519
// signature over signedMessage())}.
struct SignatureFile {
    std::string identifier;
    std::string team;
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<std::uint8_t> signature;
};

// What a signature file states, read without any crypto: enough to turn a
// peer away before anything is hashed. Nothing in it is proven.
struct SignatureClaims {
    std::string identifier;
    std::string team;
    std::uint64_t size = 0;
};
Expected<SignatureClaims> parseSignatureClaims(std::string_view text);

std::filesystem::path signatureFileFor(const std::filesystem::path& file);

// Identifiers and teams are kept to [A-Za-z0-9._-] (1 to 255 characters), so
// that the signed message below has exactly one reading.
bool isValidName(std::string_view name);

// The bytes that the signature covers; every field takes part.
std::string signedMessage(
    std::string_view identifier, std::string_view team, std::uint64_t size, std::string_view sha256);

Expected<std::string> formatSignatureFile(const SignatureFile& signature);
// Strict: exactly the six members, each of its kind and shape.
Expected<SignatureFile> parseSignatureFile(std::string_view text);

// SHA-256 of everything readable from `fd` from its start, as lower-case hex.
Expected<std::string> sha256OfFile(int fd);

} // namespace orvane::codesign
