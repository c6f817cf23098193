#include "shared/Cbor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace orvane::cbor {

using nlohmann::json;

namespace {

class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t maxDepth)
        : m_bytes(bytes)
        , m_maxDepth(maxDepth)
    {
    }

    Expected<json> document()
    {
        json result;
        if (!item(result, 0))
            return Expected<json>::failure(m_error);
        if (m_position != m_bytes.size())
            return fail("bytes after the end of the item"), Expected<json>::failure(m_error);
        return result;
    }

private:
    // Keeps only the first reason, with the position reached at that moment. It returns false so
    // that callers can leave with "return fail(...)".
    bool fail(const std::string& why)
    {
        if (m_error.empty())
            m_error = "does not decode: " + why + " at byte " + std::to_string(m_position);
        return false;
    }

    // Cannot wrap around, because m_position only moves past bytes already checked to be there.
    std::size_t left() const { return m_bytes.size() - m_position; }

    // Values below 24 sit in the initial byte itself; 24 to 27 announce 1, 2, 4 or 8 big-endian
    // bytes. The bytes 19 01 00 have info 25, so two bytes are read, giving 256. Longer forms than
    // needed are accepted.
    bool argument(std::uint8_t info, std::uint64_t& value)
    {
        if (info < 24) {
            value = info;
            return true;
        }
        std::size_t size;
        switch (info) {
        case 24:
            size = 1;
            break;
        case 25:
            size = 2;
            break;
        case 26:
            size = 4;
            break;
        case 27:
            size = 8;
            break;
        default:
            return fail(info == 31 ? "indefinite length" : "reserved additional information");
        }
        if (left() < size)
            return fail("truncated item");
        value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = (value << 8) | m_bytes[m_position++];
        return true;
    }

    // minimumItemSize is the fewest bytes one counted unit can take: 1 for a string byte or array
    // element, 2 for a map's key and value. With 10 bytes left, a map of 6 pairs fails because 6 >
    // 10 / 2.
    bool length(std::uint8_t info, std::size_t& out, std::size_t minimumItemSize)
    {
        std::uint64_t value;
        if (!argument(info, value))
            return false;
        // Refuse lengths the rest of the frame cannot hold before allocating.
        if (value > left() / minimumItemSize)
            return fail("length past the end of the frame");
        out = static_cast<std::size_t>(value);
        return true;
    }

    static double halfToDouble(std::uint16_t half)
    {
        const int exponent = (half >> 10) & 0x1f;
        const int mantissa = half & 0x3ff;
        double value;
        // Exponent 0 has no implicit leading bit. Otherwise the mantissa gains 1024: 0x3c00 has
        // exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
        if (exponent == 0)
            value = std::ldexp(mantissa, -24);
        else if (exponent == 31)
            value = mantissa == 0 ? std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
        else
            value = std::ldexp(mantissa + 1024, exponent - 25);
        return (half & 0x8000) ? -value : value;
    }

    bool simple(std::uint8_t info, json& out)
    {
        switch (info) {
        case 20:
            out = false;
            return true;
        case 21:
            out = true;
            return true;
        case 22:
            out = nullptr;
            return true;
        case 25:
        case 26:
        case 27: {
            // For floats, argument() delivers the raw bit pattern rather than a number; the width
            // decides how it is reinterpreted.
            std::uint64_t raw;
            if (!argument(info, raw))
                return false;
            if (info == 25) {
                out = halfToDouble(static_cast<std::uint16_t>(raw));
            } else if (info == 26) {
                float f;
                auto bits = static_cast<std::uint32_t>(raw);
                std::memcpy(&f, &bits, sizeof f);
                out = static_cast<double>(f);
            } else {
                double d;
                std::memcpy(&d, &raw, sizeof d);
                out = d;
            }
            return true;
        }
        default:
            return fail("unsupported simple value");
        }
    }

    bool item(json& out, std::size_t depth)
    {
        if (left() == 0)
            return fail("truncated item");
        // The top three bits are the kind, the low five the length or value: 0x83 is major 4 with
        // info 3, an array of three elements.
        const std::uint8_t initial = m_bytes[m_position++];
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1f;
        switch (major) {
        case 0: {
            std::uint64_t value;
            if (!argument(info, value))
                return false;
            out = value;
            return true;
        }
        case 1: {
            std::uint64_t value;
            if (!argument(info, value))
                return false;
            // The item stands for -1 - value, so 0x29 with value 9 is -10. The largest value
            // allowed here gives exactly the lowest int64, without overflow.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("negative integer out of range");
            out = -1 - static_cast<std::int64_t>(value);
            return true;
        }
        case 2:
        case 3: {
            std::size_t size = 0;
            if (!length(info, size, 1))
                return false;
            // length() has already checked that size bytes remain, so neither the pointer range
            // nor the new position can pass the end.
            const auto* start = m_bytes.data() + m_position;
            m_position += size;
            if (major == 2)
                out = json::binary(std::vector<std::uint8_t>(start, start + size));
            else
                out = std::string(reinterpret_cast<const char*>(start), size);
            return true;
        }
        case 4:
        case 5: {
            // The outermost item has depth 0. With m_maxDepth 1 an array of numbers decodes, but
            // an array inside it is refused; with 0 no array or map is accepted.
            if (depth >= m_maxDepth)
                return fail("frame nests deeper than " + std::to_string(m_maxDepth) + " levels"), false;
            std::size_t count = 0;
            if (!length(info, count, major == 4 ? 1 : 2))
                return false;
            if (major == 4) {
                out = json::array();
                // count is at most the number of bytes left, so a short frame cannot ask for a
                // huge reservation.
                out.get_ref<json::array_t&>().reserve(count);
                for (std::size_t i = 0; i < count; ++i) {
                    json element;
                    if (!item(element, depth + 1))
                        return false;
                    out.push_back(std::move(element));
                }
                return true;
            }
            out = json::object();
            for (std::size_t i = 0; i < count; ++i) {
                json key;
                if (!item(key, depth + 1))
                    return false;
                if (!key.is_string())
                    return fail("map key is not a text");
                json value;
                if (!item(value, depth + 1))
                    return false;
                auto& object = out.get_ref<json::object_t&>();
                // emplace leaves an existing entry alone and reports false, which is how a
                // repeated key is noticed.
                if (!object.emplace(key.get_ref<std::string&>(), std::move(value)).second)
                    return fail("map key repeated");
            }
            return true;
        }
        case 6:
            return fail("tagged item");
        default:
            return simple(info, out);
        }
    }

    std::span<const std::uint8_t> m_bytes;
    std::size_t m_maxDepth;
    std::size_t m_position = 0;
    std::string m_error;
};

} // namespace

Expected<json> decode(std::span<const std::uint8_t> bytes, std::size_t maxDepth)
{
    return Reader(bytes, maxDepth).document();
}

// Picks the smallest size that holds the value, then writes its bytes from the highest down. For
// major 0 and 500 that is 0x19, then 500 >> 8 = 0x01, then 0xf4.
void Writer::head(std::uint8_t major, std::uint64_t value)
{
    const auto type = static_cast<std::uint8_t>(major << 5);
    int size;
    if (value < 24) {
        m_out.push_back(static_cast<std::uint8_t>(type | value));
        return;
    } else if (value <= 0xff) {
        m_out.push_back(type | 24);
        size = 1;
    } else if (value <= 0xffff) {
        m_out.push_back(type | 25);
        size = 2;
    } else if (value <= 0xffffffff) {
        m_out.push_back(type | 26);
        size = 4;
    } else {
        m_out.push_back(type | 27);
        size = 8;
    }
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        m_out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void Writer::longBytesHeader(std::uint32_t size)
{
    // Major 2 with info 26: (2 << 5) | 26 = 0x5a. The header is five bytes long for every size,
    // unlike the one head() writes.
    m_out.push_back(0x5a);
    for (int shift = 24; shift >= 0; shift -= 8)
        m_out.push_back(static_cast<std::uint8_t>(size >> shift));
}

void Writer::longTextHeader(std::uint32_t size)
{
    // Major 3 with info 26. A size of 5 gives 7a 00 00 00 05, and exactly that many text bytes
    // must follow.
    m_out.push_back(0x7a);
    for (int shift = 24; shift >= 0; shift -= 8)
        m_out.push_back(static_cast<std::uint8_t>(size >> shift));
}

} // namespace orvane::cbor
