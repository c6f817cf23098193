#include "shared/SystemRoot.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvane::SystemRoot;
namespace paths = orvane::paths;

struct ResolveCase {
    std::string root;
    std::string_view systemPath;
    std::string expected;
};

TEST(SystemRootTest, ResolvesSystemPathsUnderTheRoot)
{
    // The space and the apostrophe must come out unchanged: resolve builds a path, not a quoted
    // shell word.
    const std::string awkward = "/tmp/sand box/it's";
    const std::vector<ResolveCase> cases = {
        { "/", paths::logFolder, "/Library/Logs/Tamrix" },
        { "/", paths::suiteConfig, "/Library/Application Support/Tamrix/ctrlmgr/config/config.json" },
        { "", paths::helperSocket, "/var/run/com.kestrum.mac.orvane.helper.sock" },
        { awkward, paths::logFolder, awkward + "/Library/Logs/Tamrix" },
        { awkward, paths::suiteConfig,
            awkward + "/Library/Application Support/Tamrix/ctrlmgr/config/config.json" },
        { awkward, paths::helperJob, awkward + "/Library/LaunchDaemons/com.kestrum.mac.orvane.helper.plist" },
        { awkward + "/", paths::policyDatabase, awkward + "/var/db/auth.json" },
        // An absolute right-hand side would replace the root: every leading slash goes.
        { awkward, "//var/db/auth.json", awkward + "/var/db/auth.json" },
    };
    // The comparison is on the exact string, so a doubled slash, as a root ending in "/" could
    // cause, fails the case.
    for (const auto& c : cases) {
        SCOPED_TRACE("root \"" + c.root + "\", path \"" + std::string(c.systemPath) + "\"");
        EXPECT_EQ(SystemRoot(c.root).resolve(c.systemPath).string(), c.expected);
    }
}

TEST(SystemRootTest, OnlyTheRootFolderIsTheDefault)
{
    EXPECT_TRUE(SystemRoot().isDefault());
    EXPECT_TRUE(SystemRoot("").isDefault());
    EXPECT_EQ(SystemRoot("").path(), "/");
    EXPECT_FALSE(SystemRoot("/tmp/sand box").isDefault());
}

} // namespace
