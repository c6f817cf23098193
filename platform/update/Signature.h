#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shared/Expected.h"

namespace orvane::update {

// Ed25519 over `message` by `publicKey` (raw, 32 bytes). True when the
// signature holds; a key that cannot be used is a failure.
Expected<bool> verifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t> signature);

} // namespace orvane::update
