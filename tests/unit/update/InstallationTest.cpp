#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/update/Installation.h"
#include "platform/update/Unpacking.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"
#include "tests/fixtures/UpdateArchive.h"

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

    using Entry = testing::ArchiveEntry;

    // An update's archive of build 1441 with `entries` after its program and build file.
    fs::path archive(const std::vector<Entry>& entries = {}, bool withBuild = true)
    {
        std::vector<Entry> all
            = { { "./", Entry::folder, "", 0755 }, { "./orvane-tamrix", Entry::file, "new program", 0755 } };
        if (withBuild)
            all.push_back({ "./build-number", Entry::file, "1441\n" });
        all.insert(all.end(), entries.begin(), entries.end());
        return write(all);
    }

    // Each archive in a file of its own, so that a table can hold several.
    fs::path write(const std::vector<Entry>& entries)
    {
        const fs::path file = folder / ("update-" + std::to_string(++m_archives) + ".tar.gz");
        testing::writeArchive(file, entries);
        return file;
    }

    std::vector<std::string> besideTree() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() != ".gz")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A space and a single quote are hard characters for paths in shell commands, hence shellWord
    // around both paths in archive.
    testing::TempFolder folder { "orvane update '" };
    fs::path tree;

private:
    int m_archives = 0;
};

TEST_F(InstallationTest, UnpacksBesideTheTreeAndSwapsBothWays)
{
    const auto file = archive({ { "Resources", Entry::folder, "", 0755 },
        { "Resources/loadAgents.sh", Entry::file, "new script", 0755 },
        { "Resources/current", Entry::link, "loadAgents.sh" },
        { "Resources/top", Entry::link, "../build-number" } });
    auto staging = unpackBeside(tree, file, 1441, "orvane-tamrix");
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_EQ(staging->parent_path(), folder);
    EXPECT_EQ(readFile(tree / "orvane-tamrix"), "old program");
    EXPECT_EQ(readFile(*staging / "Resources" / "current"), "new script");
    EXPECT_EQ(fs::status(*staging / "Resources" / "loadAgents.sh").permissions() & fs::perms::owner_exec,
        fs::perms::owner_exec);

    const auto displaced = displacedTree(tree, *staging);
    EXPECT_EQ(displaced, *staging);
    ASSERT_TRUE(switchTree(tree, *staging));
    EXPECT_EQ(readFile(tree / "orvane-tamrix"), "new program");
    EXPECT_EQ(readFile(tree / "Resources" / "loadAgents.sh"), "new script");
    EXPECT_EQ(readFile(displaced / "orvane-tamrix"), "old program");

    ASSERT_TRUE(switchTree(tree, displaced));
    EXPECT_EQ(readFile(tree / "Resources" / "loadAgents.sh"), "old script");
}

TEST_F(InstallationTest, AnInstallPathThatIsALinkIsSwitchedByReplacingTheLink)
{
    const fs::path versioned = folder / "Orvane Tamrix 1440";
    fs::rename(tree, versioned);
    fs::create_directory_symlink(versioned.filename(), tree);
    auto staging = unpackBeside(tree, archive(), 1441, "orvane-tamrix");
    ASSERT_TRUE(staging) << staging.error();

    const auto displaced = displacedTree(tree, *staging);
    EXPECT_EQ(displaced, versioned);
    ASSERT_TRUE(switchTree(tree, *staging));
    EXPECT_TRUE(fs::is_symlink(tree));
    EXPECT_EQ(readFile(tree / "orvane-tamrix"), "new program");
    EXPECT_EQ(readFile(displaced / "orvane-tamrix"), "old program");

    ASSERT_TRUE(switchTree(tree, displaced));
    EXPECT_EQ(readFile(tree / "orvane-tamrix"), "old program");
    EXPECT_EQ(readFile(*staging / "orvane-tamrix"), "new program");
    // Nothing of the switch is left beside the trees.
    EXPECT_EQ(besideTree(),
        (std::vector<std::string> { ".Orvane Tamrix.update-1441", "Orvane Tamrix", "Orvane Tamrix 1440" }));
}

TEST_F(InstallationTest, ALinkToAVersionedFolderAnywhereKeepsItsFormBothWays)
{
    const testing::TempFolder elsewhere("orvane versions '");
    const fs::path absolute = elsewhere / "Orvane Tamrix 1440";
    // What the install path's link holds, and where that leads.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        { "Orvane Tamrix 1440", folder / "Orvane Tamrix 1440" },
        { "versions/Orvane Tamrix 1440", folder / "versions" / "Orvane Tamrix 1440" },
        { absolute, absolute },
    };
    for (const auto& [target, versioned] : cases) {
        SCOPED_TRACE(target);
        fs::create_directories(versioned.parent_path());
        fs::rename(tree, versioned);
        fs::create_directory_symlink(target, tree);
        auto staging = unpackBeside(tree, archive(), 1441, "orvane-tamrix");
        ASSERT_TRUE(staging) << staging.error();
        const auto displaced = displacedTree(tree, *staging);
        EXPECT_TRUE(fs::equivalent(displaced, versioned));

        ASSERT_TRUE(switchTree(tree, *staging));
        EXPECT_EQ(fs::read_symlink(tree).is_absolute(), target.is_absolute());
        EXPECT_EQ(readFile(tree / "orvane-tamrix"), "new program");
        ASSERT_TRUE(switchTree(tree, displaced));
        EXPECT_EQ(fs::read_symlink(tree), target);
        EXPECT_EQ(readFile(tree / "orvane-tamrix"), "old program");

        // A link that would lead nowhere is never put in place.
        fs::remove_all(*staging);
        EXPECT_FALSE(switchTree(tree, *staging));
        EXPECT_EQ(fs::read_symlink(tree), target);
        EXPECT_FALSE(fs::is_symlink(newLinkBeside(tree)));

        fs::remove(tree);
        fs::rename(versioned, tree);
    }
}

TEST_F(InstallationTest, NothingUnpackedIsWritableByGroupOrOthers)
{
    const auto file = archive({ { "open", Entry::file, "x", 0777 }, { "tool", Entry::file, "x", 0775 },
        { "shared/", Entry::folder, "", 01777 }, { "wide/", Entry::folder, "", 0777 },
        { "wide/inside", Entry::file, "x", 0666 }, { "deep/er/file", Entry::file, "x", 0644 },
        { "link", Entry::link, "open", 0777 } });
    // Not even where the user's own mask would let folders made on the way be.
    const mode_t mask = ::umask(0);
    auto staging = unpackBeside(tree, file, 1441, "orvane-tamrix");
    ::umask(mask);
    ASSERT_TRUE(staging) << staging.error();
    std::vector<fs::path> all = { *staging };
    for (const auto& entry : fs::recursive_directory_iterator(*staging))
        all.push_back(entry.path());
    EXPECT_EQ(all.size(), 12u);
    for (const auto& path : all) {
        struct stat status { };
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        if (!S_ISLNK(status.st_mode)) {
            EXPECT_EQ(status.st_mode & 07022, 0u) << path << " " << std::oct << status.st_mode;
        }
    }
    struct stat status { };
    ASSERT_EQ(::stat((*staging / "tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}

TEST_F(InstallationTest, APathTooDeepOrTooLongIsRefused)
{
    auto nested = [](std::size_t parts, std::size_t width) {
        std::string path;
        for (std::size_t index = 0; index < parts; ++index)
            path += (path.empty() ? "" : "/") + std::string(width, 'd');
        return path;
    };
    const std::string deepest = nested(64, 1);
    const std::string longest = nested(4, 200) + "/" + std::string(220, 'f');
    const std::vector<std::tuple<std::string, Entry, const char*>> cases = {
        { "deepest", { deepest, Entry::file, "x" }, nullptr },
        { "one part deeper", { deepest + "/x", Entry::file, "x" }, "deeper than 64 folders" },
        { "folders on the way", { "./" + nested(63, 1) + "/./x/", Entry::folder, "", 0755 }, nullptr },
        { "longest", { longest, Entry::file, "x" }, nullptr },
        { "one byte longer", { longest + "f", Entry::file, "x" }, "longer than 1024 bytes" },
        { "a link's target longer", { "l", Entry::link, std::string(1025, 'l') }, "longer than 1024 bytes" },
        // Checked in a time that grows with its length alone, and refused at once.
        { "sixty thousand parts", { nested(60000, 1), Entry::file, "x" }, "longer than 1024 bytes" },
    };
    for (const auto& [name, entry, refusal] : cases) {
        auto unpacked = unpackBeside(tree, archive({ entry }), 1441, "orvane-tamrix");
        if (!refusal) {
            EXPECT_TRUE(unpacked) << name << ": " << unpacked.error();
            removeTree(folder / ".Orvane Tamrix.update-1441");
            continue;
        }
        ASSERT_FALSE(unpacked) << name;
        EXPECT_NE(unpacked.error().find(refusal), std::string::npos) << name << ": " << unpacked.error();
        EXPECT_EQ(besideTree(), std::vector<std::string> { "Orvane Tamrix" }) << name;
    }
}

TEST_F(InstallationTest, AnArchiveWithAForbiddenEntryIsRefusedWhole)
{
    const std::string outside = (folder / "outside").string();
    const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
        { "absolute path", { { outside, Entry::file, "x" } } },
        { "climbing path", { { "../outside", Entry::file, "x" } } },
        { "climbing inside a path", { { "Resources/../../outside", Entry::file, "x" } } },
        { "link to an absolute path", { { "Resources", Entry::link, "/etc" } } },
        { "link out of the tree",
            { { "Resources", Entry::folder, "", 0755 }, { "Resources/l", Entry::link, "../../outside" } } },
        { "link climbing after a name",
            { { "self", Entry::link, "." }, { "l", Entry::link, "self/../outside" } } },
        { "empty link", { { "l", Entry::link, "" } } },
        { "write through a link",
            { { "Resources", Entry::folder, "", 0755 }, { "l", Entry::link, "Resources" },
                { "l/x", Entry::file, "x" } } },
        { "hard link", { { "copy", Entry::hardLink, "orvane-tamrix" } } },
        { "character device", { { "null", Entry::characterDevice } } },
        { "FIFO", { { "pipe", Entry::fifo } } },
        { "set-user bit", { { "tool", Entry::file, "x", 04755 } } },
        { "set-group folder", { { "shared/", Entry::folder, "", 02775 } } },
        { "a name twice", { { "twice", Entry::file, "x" }, { "twice", Entry::link, "orvane-tamrix" } } },
    };
    for (const auto& [name, entries] : cases) {
        // The forbidden entry comes after good ones, so that something was already unpacked.
        auto unpacked = unpackBeside(tree, archive(entries), 1441, "orvane-tamrix");
        ASSERT_FALSE(unpacked) << name;
        EXPECT_NE(unpacked.error().find('"' + entries.back().name + '"'), std::string::npos)
            << name << ": " << unpacked.error();
        EXPECT_EQ(readFile(tree / "orvane-tamrix"), "old program") << name;
        EXPECT_EQ(besideTree(), std::vector<std::string> { "Orvane Tamrix" }) << name;
    }
}

TEST_F(InstallationTest, AnArchiveThatIsNotThisUpdateLeavesNothingBehind)
{
    const std::vector<std::tuple<const char*, fs::path, UnpackBounds>> cases = {
        { "no build file", archive({}, false), {} },
        { "another build", archive({ { "build-number", Entry::file, "1440\n" } }, false), {} },
        { "no program", write({ { "build-number", Entry::file, "1441" } }), {} },
        { "program not executable",
            write({ { "build-number", Entry::file, "1441" }, { "orvane-tamrix", Entry::file, "x", 0644 } }),
            {} },
        { "more entries than the bound", archive({ { "a", Entry::file }, { "b", Entry::file } }),
            { 4, 1000 } },
        { "more bytes than the bound", archive({ { "a", Entry::file, std::string(1000, 'a') } }),
            { 100, 1000 } },
        { "not a tar",
            [&] {
                writeFile(folder / "garbage.tar.gz", "garbage");
                return folder / "garbage.tar.gz";
            }(),
            {} },
        { "missing", folder / "missing.tar.gz", {} },
        { "over its time", archive(), { .time = std::chrono::milliseconds(0) } },
    };
    for (const auto& [name, file, bounds] : cases) {
        EXPECT_FALSE(unpackBeside(tree, file, 1441, "orvane-tamrix", bounds)) << name;
        EXPECT_EQ(readFile(tree / "orvane-tamrix"), "old program") << name;
        for (const auto& entry : besideTree())
            EXPECT_EQ(entry.find(".update-"), std::string::npos) << name << ": " << entry;
    }
    // The bounds themselves are allowed.
    EXPECT_TRUE(unpackBeside(
        tree, archive({ { "a", Entry::file, std::string(1000, 'a') } }), 1441, "orvane-tamrix", { 4, 1016 }));
}

TEST_F(InstallationTest, AStaleUnpackingIsReplaced)
{
    writeFile(folder / ".Orvane Tamrix.update-1441" / "left over", "x");
    auto staging = unpackBeside(tree, archive(), 1441, "orvane-tamrix");
    ASSERT_TRUE(staging) << staging.error();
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
