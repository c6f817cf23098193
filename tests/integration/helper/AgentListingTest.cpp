#include <gtest/gtest.h>

#include "helper/AgentListing.h"

namespace orvane {
namespace {

const Strings kLabels = { "com.kestrum.orvane.coordinator.agent", "com.kestrum.orvane.mqttmanager.agent" };

// Statuses stand in the order of kLabels: 0 when no line matches, 1 when the matching line's first
// field is not a positive number, 2 when it is.
struct ListingCase {
    const char* name;
    const char* listing;
    StatusArray expected;
};

class ListingTest : public ::testing::TestWithParam<ListingCase> { };

TEST_P(ListingTest, FillsStatusesByTheFirstMatchingLine)
{
    EXPECT_EQ(statusesFromListing(GetParam().listing, kLabels), GetParam().expected);
}

// The label is the text after the last tab and must match whole, so a trailing "\r" makes it
// another label. "  +77x" still reads as 77, hence 2.
INSTANTIATE_TEST_SUITE_P(Cases, ListingTest,
    ::testing::Values(ListingCase { "running", "123\t0\tcom.kestrum.orvane.coordinator.agent\n", { 2, 0 } },
        ListingCase { "listedWithoutProcess", "-\t0\tcom.kestrum.orvane.coordinator.agent\n", { 1, 0 } },
        ListingCase { "zeroPid", "0\t0\tcom.kestrum.orvane.coordinator.agent\n", { 1, 0 } },
        ListingCase { "negativePid", "-5\t0\tcom.kestrum.orvane.coordinator.agent\n", { 1, 0 } },
        ListingCase { "leadingSpaceAndSign", "  +77x\t0\tcom.kestrum.orvane.coordinator.agent", { 2, 0 } },
        ListingCase { "prefixOfLabel", "1\t0\tcom.kestrum.orvane.coordinator\n", { 0, 0 } },
        ListingCase { "suffixOfLabel", "1\t0\tkestrum.orvane.coordinator.agent\n", { 0, 0 } },
        ListingCase { "longerLabel", "1\t0\tcom.kestrum.orvane.coordinator.agent2\n", { 0, 0 } },
        ListingCase { "caseMatters", "1\t0\tcom.kestrum.orvane.Coordinator.agent\n", { 0, 0 } },
        ListingCase { "firstOfSeveralWins",
            "-\t0\tcom.kestrum.orvane.coordinator.agent\n9\t0\tcom.kestrum.orvane.coordinator.agent\n",
            { 1, 0 } },
        ListingCase { "headerMatchesNothing", "PID\tStatus\tLabel\n", { 0, 0 } },
        ListingCase { "noTabLineIsItsOwnLabel", "com.kestrum.orvane.mqttmanager.agent\n", { 0, 1 } },
        ListingCase {
            "middleFieldsIgnored", "42\tx\ty\tz\tcom.kestrum.orvane.mqttmanager.agent\n", { 0, 2 } },
        ListingCase { "bothAndCarriageReturnIsPartOfLabel",
            "1\t0\tcom.kestrum.orvane.coordinator.agent\r\n2\t0\tcom.kestrum.orvane.mqttmanager.agent\n",
            { 0, 2 } },
        ListingCase { "empty", "", { 0, 0 } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListingTest, EmptyLabelsGiveEmptyArrayAndEmptyLineNeverMatches)
{
    EXPECT_TRUE(statusesFromListing("1\t0\tx\n", {}).empty());
    EXPECT_EQ(statusesFromListing("1\t0\tx\n\n", { "" }), StatusArray { 0 });
}

// Digits past the 32-bit range stop at its limits instead of wrapping.
TEST(ListingTest, IntegerReadingSaturates)
{
    EXPECT_EQ(leadingInteger("99999999999999999999"), 2147483647);
    EXPECT_EQ(leadingInteger("-99999999999999999999"), -2147483648LL);
    EXPECT_EQ(leadingInteger("-"), 0);
    EXPECT_EQ(leadingInteger(""), 0);
}

} // namespace
} // namespace orvane
