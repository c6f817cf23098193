// The host launchctl's unit names: whatever a label holds, it names one unit of ours and nothing else.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/launchd/SystemdJobs.h"

namespace {

using orvane::launchd::systemd::labelOfUnit;
using orvane::launchd::systemd::unitOfLabel;

TEST(UnitNameTest, ALabelNamesOneUnitOfOursAndComesBackFromIt)
{
    struct Case {
        std::string label;
        std::string unit;
    };
    const std::vector<Case> cases = {
        { "com.kestrum.orvane.mqttmanager.agent", "orvane-job-com.kestrum.orvane.mqttmanager.agent.service" },
        { "a-b_c:d", "orvane-job-a-b_c:d.service" },
        // A template's instance, a path, a second unit and the escape itself stay inside one name.
        { "x@y", "orvane-job-x\\x40y.service" },
        { "../../etc/x", "orvane-job-..\\x2f..\\x2fetc\\x2fx.service" },
        { "a.service b", "orvane-job-a.service\\x20b.service" },
        { "it's\\x41", "orvane-job-it\\x27s\\x5cx41.service" },
        { "\xc3\xa9t\xc3\xa9", "orvane-job-\\xc3\\xa9t\\xc3\\xa9.service" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto unit = unitOfLabel(c.label);
        ASSERT_TRUE(unit) << unit.error();
        EXPECT_EQ(*unit, c.unit);
        EXPECT_EQ(labelOfUnit(*unit), c.label);
    }
}

TEST(UnitNameTest, ALabelTooLongForAUnitIsRefused)
{
    EXPECT_TRUE(unitOfLabel(std::string(255 - 19, 'a')));
    EXPECT_FALSE(unitOfLabel(std::string(255 - 18, 'a')));
    // Escaped, a shorter label is already too long.
    EXPECT_FALSE(unitOfLabel(std::string(60, ' ')));
    EXPECT_FALSE(unitOfLabel(""));
}

TEST(UnitNameTest, OtherUnitsAreNotJobs)
{
    for (const std::string unit : { "ssh.service", "orvane-job-x.socket", "orvane-job-.service",
             "orvane-job-a\\x4.service", "orvane-job-a\\x4g.service", "orvane-job-a\\x41.service",
             "orvane-job-a b.service", "com.kestrum.mac.orvane.helper.service" }) {
        SCOPED_TRACE(unit);
        EXPECT_FALSE(labelOfUnit(unit));
    }
}

} // namespace
