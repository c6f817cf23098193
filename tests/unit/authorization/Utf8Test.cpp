#include "shared/Utf8.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

// The texts are sv literals, which carry their length: "a\0b" stays three bytes, while a view made
// from a plain pointer would end at the NUL.
struct Utf8Case {
    std::string_view name;
    std::string_view text;
    bool valid;
};

std::string hex(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // unsigned matters: a signed 0xc3 would be negative and index in front of digits. As it is,
    // 0xc3 gives 12 and 3, printed as "c3 ".
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
        out += ' ';
    }
    return out;
}

TEST(Utf8Test, AcceptsOnlyWellFormedText)
{
    // Limits come in pairs: ed 9f bf is U+D7FF and passes, ed a0 80 is U+D800, the first
    // surrogate, and fails. e0 9f bf would be U+07FF, which fits in two bytes and so is overlong.
    // One literal is split before its "b" because a hex escape would swallow that letter as
    // another digit.
    const std::vector<Utf8Case> cases = {
        { "empty", ""sv, true },
        { "ASCII", "plain text 123 ~"sv, true },
        { "NUL byte", "a\0b"sv, true },
        { "2 bytes, lowest", "\xc2\x80"sv, true },
        { "2 bytes", "caf\xc3\xa9"sv, true },
        { "2 bytes, highest", "\xdf\xbf"sv, true },
        { "3 bytes, lowest", "\xe0\xa0\x80"sv, true },
        { "3 bytes", "\xe2\x82\xac"sv, true },
        { "3 bytes, below surrogates", "\xed\x9f\xbf"sv, true },
        { "3 bytes, above surrogates", "\xee\x80\x80"sv, true },
        { "3 bytes, highest", "\xef\xbf\xbf"sv, true },
        { "4 bytes, lowest", "\xf0\x90\x80\x80"sv, true },
        { "4 bytes", "\xf0\x9f\x98\x80"sv, true },
        { "4 bytes, U+10FFFF", "\xf4\x8f\xbf\xbf"sv, true },
        { "mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"sv, true },

        { "overlong 2 bytes", "\xc0\xaf"sv, false },
        { "overlong 2 bytes, C1", "\xc1\xbf"sv, false },
        { "overlong 3 bytes", "\xe0\x80\xaf"sv, false },
        { "overlong 3 bytes, highest", "\xe0\x9f\xbf"sv, false },
        { "overlong 4 bytes", "\xf0\x80\x80\xaf"sv, false },
        { "overlong 4 bytes, highest", "\xf0\x8f\xbf\xbf"sv, false },
        { "surrogate, lowest", "\xed\xa0\x80"sv, false },
        { "surrogate, highest", "\xed\xbf\xbf"sv, false },
        { "past U+10FFFF", "\xf4\x90\x80\x80"sv, false },
        { "lead byte F5", "\xf5\x80\x80\x80"sv, false },
        { "truncated 2 bytes", "\xc3"sv, false },
        { "truncated 3 bytes", "\xe2\x82"sv, false },
        { "truncated 4 bytes", "\xf0\x9f\x98"sv, false },
        { "truncated after valid text", "ok \xc3\xa9\xe2\x82"sv, false },
        { "ASCII where a continuation belongs", "\xc3\x41"sv, false },
        { "bad third byte", "\xe2\x82\x41"sv, false },
        { "bad fourth byte", "\xf0\x9f\x98\x41"sv, false },
        { "lead byte where a continuation belongs", "\xe2\xc3\xa9"sv, false },
        { "lone continuation byte", "\x80"sv, false },
        { "continuation byte amid ASCII",
            "a\xbf"
            "b"sv,
            false },
        { "byte FE", "\xfe"sv, false },
        { "byte FF", "\xff"sv, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + hex(c.text));
        EXPECT_EQ(orvane::isValidUtf8(c.text), c.valid);

        // Behind a run of ASCII longer than a word, and split at every point
        // (a character torn across two pieces, an empty piece between them).
        const std::string text = std::string(19, 'x') + std::string(c.text) + "tail";
        // The bound is inclusive, so the first and last rounds have an empty piece at one end. A
        // two-byte text makes 19 + 2 + 4 = 25 bytes and 26 splits.
        for (std::size_t split = 0; split <= text.size(); ++split) {
            orvane::Utf8Validator validator;
            validator.feed(std::string_view(text).substr(0, split));
            validator.feed({});
            validator.feed(std::string_view(text).substr(split));
            EXPECT_EQ(validator.complete(), c.valid) << "split at " << split;
        }
        // Has no tail behind it, so a truncated sequence such as c3 really ends the input, and
        // complete() has to notice the open character by itself.
        orvane::Utf8Validator bytewise;
        for (char byte : c.text)
            bytewise.feed(std::string_view(&byte, 1));
        EXPECT_EQ(bytewise.complete(), c.valid);
    }
}

TEST(Utf8Test, AFaultStaysFoundAndAnOpenCharacterIsNotComplete)
{
    orvane::Utf8Validator validator;
    // e2 82 ac is one character cut after its second byte: no fault yet, but not complete until ac
    // arrives.
    EXPECT_TRUE(validator.feed("ok \xe2\x82"));
    EXPECT_FALSE(validator.complete());
    EXPECT_TRUE(validator.feed("\xac"));
    EXPECT_TRUE(validator.complete());
    EXPECT_FALSE(validator.feed("\xff"));
    EXPECT_FALSE(validator.feed("plain"));
    EXPECT_FALSE(validator.complete());
}

} // namespace

namespace {

// Control characters, invalid bytes and backslashes are escaped, so a line feed becomes the four
// characters \x0a. Doubling the backslash keeps a literal \x0a in the input apart from an escaped
// line feed. c2 85 is valid UTF-8 but encodes a control character, so both its bytes are escaped.
TEST(Utf8Test, LogTextsCannotForgeALine)
{
    const struct {
        std::string_view name;
        std::string_view text;
        std::string_view logged;
    } cases[] = {
        { "plain", "getVersionWithReply:"sv, "getVersionWithReply:"sv },
        { "line feed", "rm:\n2026-12-21 00:00:00.000 com.kestrum.mac.orvane.helper[1] forged"sv,
            "rm:\\x0a2026-12-21 00:00:00.000 com.kestrum.mac.orvane.helper[1] forged"sv },
        { "carriage return and tab", "a\r\tb"sv, "a\\x0d\\x09b"sv },
        { "NUL and DEL", "a\0b\x7f"sv, "a\\x00b\\x7f"sv },
        { "C1 control", "a\xc2\x85z"sv, "a\\xc2\\x85z"sv },
        { "invalid bytes", "caf\xc3 \xff"sv, "caf\\xc3 \\xff"sv },
        { "a backslash cannot fake an escape", "\\x0a"sv, "\\\\x0a"sv },
        { "other UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac"sv, "caf\xc3\xa9 \xe2\x82\xac"sv },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orvane::escapedForLog(c.text), c.logged);
    }
}

} // namespace
