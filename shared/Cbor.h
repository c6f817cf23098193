#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/Expected.h"

namespace orvane::cbor {

// Decodes exactly one CBOR data item that fills `bytes`, strictly: definite
// lengths only, text-keyed maps without repeated keys, no tags, no undefined
// or other simple values, nothing nested deeper than `maxDepth` (which also
// bounds the stack), no bytes after the item. Strings are copied whole, so
// large texts decode at memory speed.
Expected<nlohmann::json> decode(std::span<const std::uint8_t> bytes, std::size_t maxDepth);

// Appends items in their shortest encoding, the bytes nlohmann's to_cbor
// writes for the same values, without building a document first.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out)
        : m_out(out)
    {
    }

    void unsignedInteger(std::uint64_t value) { head(0, value); }
    void integer(std::int64_t value)
    {
        if (value >= 0)
            head(0, static_cast<std::uint64_t>(value));
        else
            head(1, static_cast<std::uint64_t>(-1 - value));
    }
    void text(std::string_view value)
    {
        head(3, value.size());
        m_out.insert(m_out.end(), value.begin(), value.end());
    }
    // The header of a text whose bytes the caller sends itself, always with a
    // 4-byte length.
    void longTextHeader(std::uint32_t size);
    void longBytesHeader(std::uint32_t size);
    void null() { m_out.push_back(0xf6); }
    void array(std::size_t count) { head(4, count); }
    void map(std::size_t count) { head(5, count); }

private:
    void head(std::uint8_t major, std::uint64_t value);

    std::vector<std::uint8_t>& m_out;
};

} // namespace orvane::cbor
