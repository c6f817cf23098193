// The UTF-8 check whole and in pieces, and the log escape: the first byte
// gives the length of the pieces. The escaped text is well-formed, holds no
// control character and reads back to the original.
#include <charconv>
#include <optional>
#include <string>

#include "shared/Utf8.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;

namespace {

// The reading of an escaped text; none where an escape is malformed.
std::optional<std::string> unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x')
            return std::nullopt;
        unsigned value = 0;
        const char* digits = text.data() + i + 2;
        if (std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = data[0] % 8 + 1;
    const std::string_view text = fuzz::textOf(data + 1, size - 1);

    const bool valid = isValidUtf8(text);
    Utf8Validator validator;
    bool stillValid = true;
    for (std::size_t at = 0; at < text.size(); at += piece)
        stillValid = validator.feed(text.substr(at, piece)) && stillValid;
    FUZZ_REQUIRE(validator.complete() == valid);
    if (valid)
        FUZZ_REQUIRE(stillValid);

    const std::string escaped = escapedForLog(text);
    FUZZ_REQUIRE(isValidUtf8(escaped));
    for (unsigned char c : escaped)
        FUZZ_REQUIRE(c >= 0x20 && c != 0x7f);
    const auto back = unescaped(escaped);
    FUZZ_REQUIRE(back && *back == text);
    return 0;
}
