#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "Expected.h"

namespace orvane::cbor {

// Decodes exactly one CBOR data item that fills `bytes`, strictly: definite
// lengths only, text-keyed maps without repeated keys, no tags, no undefined
// or other simple values, nothing nested deeper than `maxDepth` (which also
// bounds the stack), no bytes after the item. Strings are copied whole, so
// large texts decode at memory speed.
Expected<nlohmann::json> decode(std::span<const std::uint8_t> bytes, std::size_t maxDepth);

} // namespace orvane::cbor
