// The launchctl tests run against the host's launchctl in a booted Debian, where systemd runs the jobs.

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/ShellWords.h"
#include "tests/fixtures/BootedDebian.h"

namespace orvane::testing {
namespace {

std::string whyNotBooted()
{
#if defined(__SANITIZE_THREAD__) || defined(__has_feature)
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
    return "the booted Debian sees the build read-only, so the sanitizer could not write its reports";
#endif
#endif
    return BootedDebian::unavailable();
}

// The inner run's report, its skips reworded: ctest reads a "[  SKIPPED ]" in
// a test's output as the test's own skip, and would hide this test's failure.
std::string innerReport(const BootedDebian& debian)
{
    auto report = debian.result("tests.log");
    const std::string marker = "[  SKIPPED ]";
    for (auto at = report.find(marker); at != std::string::npos; at = report.find(marker, at))
        report.replace(at, marker.size(), "[ skipped  ]");
    return report;
}

TEST(HostLaunchctlTest, PassesTheLaunchctlTestsUnderSystemd)
{
    if (const auto why = whyNotBooted(); !why.empty())
        GTEST_SKIP() << why;
    BootedDebian debian;
    ASSERT_EQ(debian.failure(), "");
    // The build's programs where they are here, read-only.
    debian.bind(ORVANE_BUILD_DIR, ORVANE_BUILD_DIR);
    ASSERT_TRUE(debian.boot("ORVANE_TEST_LAUNCHCTL="
        + shellWord(std::string(ORVANE_BIN_DIR) + "/host/launchctl") + " " + shellWord(LAUNCHD_TESTS)
        + " --gtest_brief=1 --gtest_output=json:/results/tests.json >/results/tests.log 2>&1\n"
        + "echo $? >/results/tests-status\n"))
        << debian.cause();
    EXPECT_EQ(debian.result("tests-status"), "0") << innerReport(debian);

    // What only systemd does ran there, rather than being skipped as under the stand-in.
    const auto report = nlohmann::json::parse(debian.result("tests.json"), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << innerReport(debian);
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

// The suite's own scripts, unchanged, with the host's launchctl first on the
// PATH (as the daemon's service has it) and a suite root that is not "/".
constexpr const char* kSuite = R"sh(set -x
export ORVANE_SYSTEM_ROOT=/var/lib/orvane-tamrix-demo-suite
export PATH="$BIN/host:$PATH"
"$BIN/Resources/loadAgents.sh" "$BIN/Resources" true true true true true true true true true true true true \
    >/results/loaded 2>/results/load.err
echo $? >/results/load-status
for name in controlmanager logsmanager; do
    for i in $(seq 100); do grep -q started "$ORVANE_SYSTEM_ROOT/Library/Logs/Tamrix/agents/$name.log" && break; sleep 0.1; done
    cat "$ORVANE_SYSTEM_ROOT/Library/Logs/Tamrix/agents/$name.log" >>/results/agent-logs
done
systemctl list-units --plain --no-legend 'orvane-job-*' | wc -l >/results/units
"$BIN/Resources/unloadAgents.sh" 2>/results/unload.err
echo $? >/results/unload-status
launchctl list >/results/after
)sh";

TEST(HostLaunchctlTest, TheSuitesScriptsStartAndStopTheTwelveAgentsUnderSystemd)
{
    if (const auto why = whyNotBooted(); !why.empty())
        GTEST_SKIP() << why;
    BootedDebian debian;
    ASSERT_EQ(debian.failure(), "");
    debian.bind(ORVANE_BUILD_DIR, ORVANE_BUILD_DIR);
    const auto root = debian.path("/var/lib/orvane-tamrix-demo-suite");
    ASSERT_EQ(runShell(shellWord(std::string(ORVANE_SOURCE_DIR) + "/sandbox/create-root") + " "
                  + shellWord(root.string()) + " " + shellWord(ORVANE_BIN_DIR) + " >/dev/null"),
        0);
    ASSERT_TRUE(debian.boot(std::string("BIN=") + shellWord(ORVANE_BIN_DIR) + "\n" + kSuite))
        << debian.cause();

    EXPECT_EQ(debian.result("load-status"), "0") << debian.result("load.err");
    // Twelve listing lines, each with the pid systemd runs it as.
    std::istringstream loaded(debian.result("loaded"));
    int running = 0;
    for (std::string line; std::getline(loaded, line);)
        running += !line.starts_with("-") && line.find("\tcom.kestrum.orvane.") != std::string::npos;
    EXPECT_EQ(running, 12) << debian.result("loaded");
    EXPECT_EQ(debian.result("units"), "12");
    EXPECT_NE(debian.result("agent-logs").find("controlmanager started, pid "), std::string::npos)
        << debian.result("agent-logs");
    EXPECT_NE(debian.result("agent-logs").find("logsmanager started, pid "), std::string::npos);
    EXPECT_EQ(debian.result("unload-status"), "0") << debian.result("unload.err");
    EXPECT_EQ(debian.result("after"), "PID\tStatus\tLabel");
}

} // namespace
} // namespace orvane::testing
