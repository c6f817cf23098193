// The launchctl tests run against the host's launchctl in a booted Debian, where systemd runs the jobs.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/ShellWords.h"
#include "tests/fixtures/BootedDebian.h"

namespace orvane::testing {
namespace {

TEST(HostLaunchctlTest, PassesTheLaunchctlTestsUnderSystemd)
{
    if (const auto why = BootedDebian::unavailable(); !why.empty())
        GTEST_SKIP() << why;
#if defined(__SANITIZE_THREAD__) || defined(__has_feature)
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
    GTEST_SKIP()
        << "the booted Debian sees the build read-only, so the sanitizer could not write its reports";
#endif
#endif
    BootedDebian debian;
    ASSERT_EQ(debian.failure(), "");
    // The build's programs where they are here, read-only.
    debian.bind(ORVANE_BUILD_DIR, ORVANE_BUILD_DIR);
    ASSERT_TRUE(debian.boot("ORVANE_TEST_LAUNCHCTL="
        + shellWord(std::string(ORVANE_BIN_DIR) + "/host/launchctl") + " " + shellWord(LAUNCHD_TESTS)
        + " --gtest_brief=1 --gtest_output=json:/results/tests.json >/results/tests.log 2>&1\n"
        + "echo $? >/results/tests-status\n"))
        << debian.cause();
    EXPECT_EQ(debian.result("tests-status"), "0") << debian.result("tests.log");

    // What only systemd does ran there, rather than being skipped as under the stand-in.
    const auto report = nlohmann::json::parse(debian.result("tests.json"), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << debian.result("tests.log");
    for (const std::string name : { "AJobKeptAliveIsStartedAgainUntilItIsUnloaded",
             "AJobRunsAsItsUserAndOneWhoseUserIsUnknownIsRefused", "AJobWithoutLogPathsWritesToTheJournal",
             "AnyLabelLoadsListsAndUnloadsAsItself" }) {
        std::string result = "not run";
        for (const auto& suite : report.value("testsuites", nlohmann::json::array()))
            for (const auto& test : suite.value("testsuite", nlohmann::json::array()))
                if (test.value("name", "") == name)
                    result = test.value("result", "");
        EXPECT_EQ(result, "COMPLETED") << name;
    }
}

} // namespace
} // namespace orvane::testing
