#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <fcntl.h>

#include "platform/codesign/SignatureFile.h"
#include "platform/update/Feed.h"
#include "platform/update/Installation.h"
#include "platform/update/Unpacking.h"
#include "shared/FileDescriptor.h"
#include "shared/ShellWords.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;

// A non-zero exit status is turned into text, so the caller's one search for "failed" catches both
// a bad status and a message of the script that contains that word.
std::string commandOutput(const std::string& command)
{
    int status = 0;
    std::string output = testing::shellOutput(command, &status);
    if (status != 0)
        output += "\nfailed";
    return output;
}

// Reads two digits at a time, so "0a40" gives 10 and 64. An odd last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> hexBytes(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string publish(const fs::path& out, const std::string& version, const std::string& notes)
{
    return commandOutput(shellWord(std::string(ORVANE_SOURCE_DIR) + "/scripts/publish-update")
        + " --build-dir " + shellWord(ORVANE_BUILD_DIR) + " --version " + shellWord(version) + " --notes "
        + shellWord(notes) + " --base-url https://127.0.0.1:8443/updates " + shellWord(out.string()));
}

// The publishing script's archive and feed are what the updater accepts.
TEST(PublishUpdateTest, PublishesTheCurrentBuildSignedWithTheDevelopmentKey)
{
    const testing::TempFolder folder("orvane publish '");
    const fs::path out = folder / "updates";
    // Every character a text may hold reaches the feed as it was given.
    const std::string version = "6.4.1 \"beta\" \\ \u00fc";
    const std::string notes = "Line one\n\"two\"\ttab\rreturn \\ \x01\x1f\x7f \u00fc\u2028";
    const std::string output = publish(out, version, notes);
    ASSERT_EQ(output.find("failed"), std::string::npos) << output;
    const auto keyAt = output.find("public key: ");
    ASSERT_NE(keyAt, std::string::npos) << output;
    const auto publicKey = hexBytes(output.substr(keyAt + 12, 64));
    ASSERT_EQ(publicKey.size(), 32u);

    auto feed = openSignedFeed(testing::readFile(out / "feed.json"), publicKey);
    ASSERT_TRUE(feed) << feed.error();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_TRUE(checkFreshness(*feed, now, {}));
    EXPECT_EQ(feed->expires - feed->issued, 7 * 86400);
    ASSERT_EQ(feed->releases.size(), 1u);
    const auto& release = feed->releases.front();
    EXPECT_EQ(release.build, std::stoll(ORVANE_BUILD_NUMBER));
    EXPECT_EQ(release.version, version);
    EXPECT_EQ(release.releaseNotes, notes);
    const std::string name = "orvane-tamrix-" + std::string(ORVANE_BUILD_NUMBER) + ".tar.gz";
    EXPECT_EQ(release.archiveUrl, "https://127.0.0.1:8443/updates/" + name);
    auto archive = readWholeFile(out / name, kMaxArchiveSize);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->size(), release.size);
    FileDescriptor fd(::open((out / name).c_str(), O_RDONLY | O_CLOEXEC));
    auto digest = codesign::sha256OfFile(fd.get());
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, release.sha256);
    // The archive is a whole bundle: it unpacks into a tree with the program.
    const fs::path tree = folder / "Orvane Tamrix";
    fs::create_directories(tree);
    auto staging = unpackBeside(tree, out / name, release.build, "orvane-tamrix");
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_TRUE(fs::exists(*staging / "orvane-tamrix.sig"));
    EXPECT_TRUE(fs::exists(*staging / "com.kestrum.mac.orvane.helper"));
    EXPECT_TRUE(fs::exists(*staging / "Resources" / "loadAgents.sh"));
}

TEST(PublishUpdateTest, ATextThatIsNotUtf8PublishesNothing)
{
    const testing::TempFolder folder("orvane publish '");
    const fs::path out = folder / "updates";
    const std::string output = publish(out, "6.4.1", "caf\xe9");
    EXPECT_NE(output.find("failed"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(out / "feed.json"));
}

} // namespace
} // namespace orvane::update
