#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

namespace orvane::codesign {

// The build's side of code signing: keys, the anchor header, signatures.

// A new Ed25519 private key as PEM (PKCS #8, unencrypted).
Expected<std::string> generatePrivateKey();
// Reads a PEM private key file; it must hold an Ed25519 key.
Expected<std::string> readPrivateKey(const std::filesystem::path& keyFile);
// Creates `keyFile` with mode 0600; an existing file is never replaced.
Expected<void> writePrivateKey(const std::filesystem::path& keyFile, std::string_view privateKeyPem);
// The raw 32-byte public key of a PEM private key.
Expected<std::vector<std::uint8_t>> publicKeyOf(std::string_view privateKeyPem);

// C++ header text that defines the public key as the verifier's anchor.
std::string anchorHeader(const std::vector<std::uint8_t>& publicKey);

// Writes "<file>.sig": the file's SHA-256, identifier and team, signed.
Expected<void> signFile(const std::filesystem::path& file, std::string_view privateKeyPem,
    const std::string& identifier, const std::string& team);

} // namespace orvane::codesign
