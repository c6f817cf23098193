#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shared/Backends.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Only a setting that others than its owner cannot change, and that says
// "host", takes the tree off the stand-ins.
TEST(InstalledBackends, OnlyATrustedHostSettingLeavesTheStandIns)
{
    struct Case {
        const char* name;
        std::optional<std::string> content;
        mode_t mode;
        Backends expected;
    };
    const Case cases[] = {
        { "no setting", std::nullopt, 0644, Backends::standIns },
        { "host", "{\"Backends\": \"host\"}", 0644, Backends::host },
        { "stand-ins", "{\"Backends\": \"standIns\"}", 0644, Backends::standIns },
        { "not JSON", "host", 0644, Backends::standIns },
        { "group may change it", "{\"Backends\": \"host\"}", 0664, Backends::standIns },
        { "others may change it", "{\"Backends\": \"host\"}", 0646, Backends::standIns },
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        testing::TempFolder folder("orvane-backends-");
        if (each.content) {
            testing::writeFile(folder.path() / kBackendsFile, *each.content);
            ::chmod((folder.path() / kBackendsFile).c_str(), each.mode);
        }
        EXPECT_EQ(installedBackends(folder.path()), each.expected);
    }

    // A link in the setting's place is not followed.
    testing::TempFolder folder("orvane-backends-");
    testing::writeFile(folder.path() / "elsewhere.json", "{\"Backends\": \"host\"}");
    fs::create_symlink("elsewhere.json", folder.path() / kBackendsFile);
    EXPECT_EQ(installedBackends(folder.path()), Backends::standIns);
}

} // namespace
} // namespace orvane
