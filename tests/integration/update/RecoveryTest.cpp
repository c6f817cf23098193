#include <csignal>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "shared/FileDescriptor.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/integration/update/UpdaterFixture.h"

namespace orvane::update {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Makes `folder` one this process cannot empty (immutable for the superuser,
// without write permission for others), or lets it be emptied again.
bool lockFolder(const fs::path& folder, bool locked)
{
    if (::geteuid() != 0) {
        std::error_code error;
        fs::permissions(
            folder, locked ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all, error);
        return !error;
    }
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = locked ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The installer is another process, ended by its pid where a crash could end it; a start of the
// application then finds what it left.
TEST_F(UpdaterTest, ACrashAtAnyStageIsFinishedOrUndoneByTheNextStart)
{
    const fs::path journal = journalFile(privateFolder());
    const fs::path archive = privateFolder() / "build-1441.archive";
    auto stageIs = [&](const std::string& stage) {
        return readFile(journal).find("\"stage\":\"" + stage + "\"") != std::string::npos;
    };
    auto startedNew = [&] { return stageIs("started") && fs::exists(tree / "started"); };
    auto asIfSwapping = [&] {
        auto text = readFile(journal);
        text.replace(text.find("\"started\""), 9, "\"swapping\"");
        writeFile(journal, text);
    };
    struct Case {
        const char* name;
        ReleaseOptions options;
        bool stopHangs = false;
        std::function<bool()> reached;
        // What else the crash left, done after the installer has gone.
        std::function<void()> after = [] {};
        const char* kept = "old";
        // Where the install path is a link, the versioned folder it leads to, below the test's folder.
        const char* linkedTo = nullptr;
        // Done to the old tree before the installer starts.
        std::function<void(const fs::path&)> before = [](const fs::path&) {};
        // Not ended: the installer ends by itself once the installation has.
        bool runsToItsEnd = false;
    };
    const char* beside = "Orvane Tamrix 1440";
    const char* inVersions = "versions/Orvane Tamrix 1440";
    const std::vector<Case> cases = {
        { "downloading", {}, false, [&] { return stageIs("downloading") && fs::exists(archive); } },
        { "waiting for the suite", {}, true,
            [&] { return stageIs("downloading") && fs::exists(folder / "cache" / "stop asked"); } },
        { "unpacking", { .fillers = 20000 }, false,
            [&] { return stageIs("unpacking") && fs::exists(stagingTree(tree, kNewBuild)); } },
        { "swapping, before the exchange", { .behaviour = "hangs" }, false, startedNew,
            [&] {
                ASSERT_TRUE(switchTree(tree, stagingTree(tree, kNewBuild)));
                asIfSwapping();
            } },
        { "swapping, after the exchange", { .behaviour = "hangs" }, false, startedNew, asIfSwapping },
        { "waiting for the new application", { .behaviour = "hangs" }, false, startedNew },
        { "after the new application reported healthy", { .behaviour = "hangs" }, false, startedNew,
            [&] { EXPECT_TRUE(reportHealthy(privateFolder(), kNewBuild)); }, "new" },
        { "linked, waiting for the new application", { .behaviour = "hangs" }, false, startedNew, [] {},
            "old", beside },
        { "linked, after the new application reported healthy", { .behaviour = "hangs" }, false, startedNew,
            [&] { EXPECT_TRUE(reportHealthy(privateFolder(), kNewBuild)); }, "new", beside },
        { "linked into versions, waiting for the new application", { .behaviour = "hangs" }, false,
            startedNew, [] {}, "old", inVersions },
        // The switch's new link made, not yet renamed over the install path.
        { "linked, swapping, before the link's rename", { .behaviour = "hangs" }, false, startedNew,
            [&] {
                ASSERT_TRUE(switchTree(tree, folder / beside));
                asIfSwapping();
                fs::create_directory_symlink(stagingTree(tree, kNewBuild).filename(), newLinkBeside(tree));
            },
            "old", beside },
        // Healthy, but the old tree could not be removed then: it goes at the next start.
        { "linked, the old tree still there after the healthy report", {}, false, [] { return true; },
            [&] { EXPECT_TRUE(lockFolder(folder / inVersions / "locked", false)); }, "new", inVersions,
            [](const fs::path& old) {
                writeFile(old / "locked" / "file", "x");
                EXPECT_TRUE(lockFolder(old / "locked", true));
            },
            true },
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path versioned = item.linkedTo ? folder / item.linkedTo : tree;
        if (item.linkedTo) {
            fs::create_directories(versioned.parent_path());
            fs::rename(tree, versioned);
            fs::create_directory_symlink(item.linkedTo, tree);
        }
        item.before(versioned);
        publish(kNewBuild, item.options);
        if (std::string(item.name) == "downloading")
            server->drip("/orvane-tamrix-1441.tar.gz", 20);
        std::vector<std::string> argv = { ORVANE_INSTALLER, server->baseUrl() + "/feed.json",
            server->caFile().string(), hex(publicKey), tree.string(), privateFolder().string() };
        if (item.stopHangs)
            argv.push_back("stop-hangs");
        testing::ChildOptions options;
        options.argv = argv;
        testing::ChildProcess installer(options);
        if (item.runsToItsEnd) {
            ASSERT_TRUE(installer.waitUntilExited(true, std::chrono::seconds(60)));
        } else {
            ASSERT_TRUE(waitUntil(item.reached, 60000));
            ::kill(installer.pid(), SIGKILL);
            ASSERT_TRUE(installer.waitUntilExited(true));
        }
        // The new application that the installer left running is ended by its pid.
        if (fs::exists(tree / "started"))
            ::kill(std::stoi(readFile(tree / "started")), SIGKILL);
        item.after();
        server->clearAnswers();

        auto settings = configuration();
        settings.launchDelay = std::chrono::hours(1);
        makeUpdater(std::move(settings));
        updater->start();
        EXPECT_EQ(readFile(tree / "version.txt"), item.kept);
        EXPECT_TRUE(fs::exists(tree / "orvane-tamrix"));
        // Nothing but the tree the link leads to, if it is one, and an emptied folder of versions.
        const bool keptNew = std::string(item.kept) == "new";
        std::vector<std::string> live;
        if (item.linkedTo && keptNew)
            live.push_back(stagingTree(tree, kNewBuild).filename());
        if (item.linkedTo && (!keptNew || versioned.parent_path() != folder))
            live.push_back(fs::path(item.linkedTo).begin()->string());
        auto left = leftOver();
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, live);
        if (item.linkedTo) {
            EXPECT_EQ(fs::exists(versioned), !keptNew);
        }
        EXPECT_FALSE(fs::exists(journal));

        // Back to the old tree as a plain folder for the next case.
        fs::remove_all(tree);
        for (const auto& name : live)
            fs::remove_all(folder / name);
        writeFile(tree / "orvane-tamrix", "#!/bin/sh\nexit 1\n", true);
        writeFile(tree / "version.txt", "old");
        fs::remove(folder / "cache" / "stop asked");
    }
}

TEST_F(UpdaterTest, TheNewApplicationReportsItselfHealthyOnlyForAPendingInstallation)
{
    auto settings = configuration();
    settings.currentBuild = kNewBuild;
    settings.feedUrl = QUrl(QStringLiteral("https://127.0.0.1:1/none"));
    fs::create_directories(privateFolder());
    makeUpdater(settings);
    updater->start();
    EXPECT_FALSE(isReportedHealthy(privateFolder(), kNewBuild));

    // As the installer leaves it: pending, with its journal.
    ASSERT_TRUE(markPending(privateFolder(), kNewBuild));
    auto journal = journalOfThisProcess(kNewBuild);
    journal.stage = InstallStage::started;
    ASSERT_TRUE(writeJournal(privateFolder(), journal));
    makeUpdater(settings);
    updater->start();
    EXPECT_TRUE(isReportedHealthy(privateFolder(), kNewBuild));
}

} // namespace
} // namespace orvane::update
