/*
 * Runs the steps of an installation on real files in a temporary folder: unpacking an archive
 * beside the installed tree, exchanging the two, and passing a health report through a state
 * folder. The fixture lays out an old installation before each test and packs new ones with tar.
 * File contents, old against new, show which tree stands where after a step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Installation.h"
#include "SandboxRoot.h"
#include "TempFolder.h"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runShell;
using testing::writeFile;

class InstallationTest : public ::testing::Test {
protected:
    // Nothing creates the tree beforehand, so writeFile has to make the parent folders. The last
    // argument marks the program as executable.
    void SetUp() override
    {
        tree = folder / "Orvane Tamrix";
        writeFile(tree / "orvane-tamrix", "old program", true);
        writeFile(tree / "Resources" / "loadAgents.sh", "old script");
    }

    // A gzip'd tar of `files` (name → content; programs end in ".bin" here and are made executable).
    fs::path archive(const std::vector<std::pair<std::string, std::string>>& files, bool executable = true)
    {
        const fs::path content = folder / "content";
        // Clears what an earlier call in the same test packed, or those files would slip into this
        // archive too.
        fs::remove_all(content);
        fs::create_directories(content);
        for (const auto& [name, text] : files)
            writeFile(content / name, text, executable);
        const fs::path file = folder / "update.tar.gz";
        // With -C and "." the members are stored relative to the content folder, so the archive
        // has no enclosing folder of its own. EXPECT is used because ASSERT cannot return from a
        // function that has a result.
        EXPECT_EQ(
            runShell("tar -czf " + shellWord(file.string()) + " -C " + shellWord(content.string()) + " ."),
            0);
        return file;
    }

    // Includes names that start with a dot, which matters for finding leftover unpackings. The
    // names are sorted because a directory is listed in no fixed order.
    std::vector<std::string> besideTree() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A space and a single quote are hard characters for paths in shell commands, hence shellWord
    // around both paths in archive.
    testing::TempFolder folder { "orvane update '" };
    fs::path tree;
};

TEST_F(InstallationTest, UnpacksBesideTheTreeAndSwapsBothWays)
{
    const auto file
        = archive({ { "orvane-tamrix", "new program" }, { "Resources/loadAgents.sh", "new script" } });
    auto staging = unpackBeside(tree, file, 1441, "orvane-tamrix");
    ASSERT_TRUE(staging) << staging.error();
    // The same parent folder keeps both trees on one file system, which renaming one into the
    // place of the other needs.
    EXPECT_EQ(staging->parent_path(), folder);
    EXPECT_EQ(readFile(tree / "orvane-tamrix"), "old program");

    // The paths stay and the contents change places, so the old program survives under the staging
    // path as the way back.
    ASSERT_TRUE(exchangeTrees(tree, *staging));
    EXPECT_EQ(readFile(tree / "orvane-tamrix"), "new program");
    EXPECT_EQ(readFile(tree / "Resources" / "loadAgents.sh"), "new script");
    EXPECT_EQ(readFile(*staging / "orvane-tamrix"), "old program");

    // The same call with the same arguments undoes the first exchange.
    ASSERT_TRUE(exchangeTrees(tree, *staging));
    EXPECT_EQ(readFile(tree / "Resources" / "loadAgents.sh"), "old script");
}

TEST_F(InstallationTest, AnArchiveThatIsNotAnUpdateLeavesNothingBehind)
{
    const std::vector<std::pair<const char*, fs::path>> cases = {
        { "no program", archive({ { "other", "x" } }) },
        { "program not executable", archive({ { "orvane-tamrix", "x" } }, false) },
        { "not a tar",
            [&] {
                // The lambda around this runs while the table is built, so the file exists before
                // the loop starts.
                writeFile(folder / "garbage.tar.gz", "garbage");
                return folder / "garbage.tar.gz";
            }() },
        { "missing", folder / "missing.tar.gz" },
    };
    for (const auto& [name, file] : cases) {
        EXPECT_FALSE(unpackBeside(tree, file, 1441, "orvane-tamrix")) << name;
        EXPECT_EQ(readFile(tree / "orvane-tamrix"), "old program") << name;
        // A refused archive must not leave a staging folder. The archives lie in the same folder,
        // but a name such as update.tar.gz does not contain ".update-" and is not mistaken for
        // one.
        for (const auto& entry : besideTree())
            EXPECT_EQ(entry.find(".update-"), std::string::npos) << name << ": " << entry;
    }
}

TEST_F(InstallationTest, AStaleUnpackingIsReplaced)
{
    // Imitates an earlier unpacking of build 1441 that was never finished.
    writeFile(folder / ".Orvane Tamrix.update-1441" / "left over", "x");
    auto staging = unpackBeside(tree, archive({ { "orvane-tamrix", "new program" } }), 1441, "orvane-tamrix");
    ASSERT_TRUE(staging) << staging.error();
    // No archive holds this file, so finding it would mean that the new files were unpacked over
    // the old ones.
    EXPECT_FALSE(fs::exists(*staging / "left over"));
}

TEST_F(InstallationTest, ThePrivateFolderIsOnlyTheUsers)
{
    const fs::path downloads = folder / "cache" / "updates";
    ASSERT_TRUE(preparePrivateFolder(downloads));
    struct stat status { };
    ASSERT_EQ(::stat(downloads.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Loosens the mode to 0705. The second call must tighten a folder that already exists, not
    // just create new ones with the right mode.
    fs::permissions(downloads, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(preparePrivateFolder(downloads));
    ASSERT_EQ(::stat(downloads.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    fs::create_directory(folder / "elsewhere");
    // The link leads to a real folder and is still refused, since files would otherwise land
    // wherever the link points.
    fs::create_directory_symlink(folder / "elsewhere", folder / "linked");
    EXPECT_FALSE(preparePrivateFolder(folder / "linked"));
    writeFile(folder / "a file", "x");
    EXPECT_FALSE(preparePrivateFolder(folder / "a file"));
}

TEST_F(InstallationTest, OnlyAPendingInstallationIsReportedHealthy)
{
    const fs::path state = folder / "state";
    ASSERT_TRUE(preparePrivateFolder(state));
    // Without a pending mark the report is refused and leaves no trace.
    EXPECT_FALSE(reportHealthy(state, 1441));
    EXPECT_FALSE(isReportedHealthy(state, 1441));

    ASSERT_TRUE(markPending(state, 1441));
    // A report from another build must neither count nor use up the mark: build 1441 can still
    // report afterwards.
    EXPECT_FALSE(reportHealthy(state, 1440));
    EXPECT_FALSE(isReportedHealthy(state, 1441));
    EXPECT_TRUE(reportHealthy(state, 1441));
    EXPECT_TRUE(isReportedHealthy(state, 1441));
    // Once only: a later start of the same build reports nothing.
    EXPECT_FALSE(reportHealthy(state, 1441));

    // Removes the report as well, so a later installation of the same build cannot be taken for
    // healthy by an old answer.
    clearHandshake(state, 1441);
    EXPECT_FALSE(isReportedHealthy(state, 1441));
}

TEST_F(InstallationTest, WholeFileReadsAreBounded)
{
    writeFile(folder / "ten", "0123456789");
    // The limit is inclusive: ten bytes pass with 10. With 9 the read fails as a whole instead of
    // returning the first nine bytes.
    EXPECT_EQ(readWholeFile(folder / "ten", 10)->size(), 10u);
    EXPECT_FALSE(readWholeFile(folder / "ten", 9));
    fs::create_symlink(folder / "ten", folder / "link");
    // The size would fit, so the refusal is due to the link itself.
    EXPECT_FALSE(readWholeFile(folder / "link", 10));
    EXPECT_FALSE(readWholeFile(folder, 10));
}

} // namespace
} // namespace orvane::update
