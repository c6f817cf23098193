#include <gtest/gtest.h>

#include <string>

#include "shared/Hex.h"

namespace orvane {
namespace {

TEST(Hex, EveryByteIsTwoLowerCaseDigitsInOrder)
{
    const struct {
        std::string bytes;
        std::string hex;
    } cases[] = {
        { "", "" },
        { std::string("\x00\x0f\x10\xa5\xff", 5), "000f10a5ff" },
        { "Az", "417a" },
    };
    for (const auto& each : cases) {
        EXPECT_EQ(toHex(each.bytes), each.hex);
        std::string appended = "x";
        for (char c : each.bytes)
            appendHex(appended, static_cast<std::uint8_t>(c));
        EXPECT_EQ(appended, "x" + each.hex);
    }
}

} // namespace
} // namespace orvane
