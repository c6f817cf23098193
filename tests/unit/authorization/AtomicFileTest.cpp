#include "shared/AtomicFile.h"

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvane::replaceFileAtomically;
using orvane::testing::readFile;
using orvane::testing::TempFolder;
using orvane::testing::writeFile;

// Directory iteration leaves out just "." and "..", so a temporary file with a leading dot would
// be listed too.
std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Uses lstat() so that a link is described itself and not its target. On failure the test is
// marked failed and a zeroed struct comes back.
struct stat statOf(const fs::path& path)
{
    struct stat result { };
    EXPECT_EQ(::lstat(path.c_str(), &result), 0) << path;
    return result;
}

TEST(AtomicFileTest, NewFileGetsTheGivenModeWhateverTheUmask)
{
    TempFolder folder;
    // This mask strips the group and other bits from a newly created file: 0666 would end up as
    // 0600. The requested mode therefore has to be set explicitly after creation.
    const mode_t saved = ::umask(077);
    for (mode_t mode : { 0600, 0640, 0644, 0666, 0755 }) {
        SCOPED_TRACE(mode);
        // The mode is printed in decimal, so 0600 gives the name "new 384". A separate name per
        // mode keeps each round a creation and not a replacement.
        const auto file = folder.path() / ("new " + std::to_string(mode));
        auto result = replaceFileAtomically(file, "content\n", mode);
        ASSERT_TRUE(result) << result.error();
        // The mask drops the file type bits and keeps the permissions together with the setuid,
        // setgid and sticky bits.
        EXPECT_EQ(statOf(file).st_mode & 07777, mode);
        EXPECT_EQ(readFile(file), "content\n");
    }
    ::umask(saved);
}

TEST(AtomicFileTest, ExistingFileKeepsItsModeAndOwner)
{
    TempFolder folder;
    const auto file = folder.path() / "auth.json";
    writeFile(file, "old\n");
    // Differs on purpose from the 0644 passed below, so the result shows which of the two modes
    // won.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Another owner can only be given by root; otherwise the owner is ours.
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    // Renaming a new file over the old one changes the inode, while writing into the old one would
    // keep it.
    const ino_t oldInode = statOf(file).st_ino;

    auto result = replaceFileAtomically(file, "new\n", 0644);
    ASSERT_TRUE(result) << result.error();

    const struct stat after = statOf(file);
    EXPECT_EQ(readFile(file), "new\n");
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_NE(after.st_ino, oldInode) << "replaced in place, not by rename";
    EXPECT_EQ(entries(folder.path()), std::set<std::string> { "auth.json" });
}

// A write that fails half-way (the file size limit of a child process) must
// leave the old content and no temporary file.
TEST(AtomicFileTest, FailedWriteLeavesOldContentAndNoTemporaryFile)
{
    TempFolder folder;
    const auto file = folder.path() / "auth.json";
    writeFile(file, "old\n");

    // The size limit cannot be raised again by an ordinary process, so it is set in a child, which
    // reports its result through this pipe.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // By default this signal kills the process when it exceeds the limit. Ignored, it lets
        // write() fail with an error that the function can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // 16 bytes against the 65536 written below, so the write starts but cannot finish.
        const rlimit limit { 16, 16 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = replaceFileAtomically(file, std::string(64 * 1024, 'x'));
        const std::string text = result ? "succeeded" : result.error();
        // The file size limit does not apply to pipes, so the message gets through even though it
        // may be longer than 16 bytes.
        [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string message;
    char buffer[512];
    // Reads until the end of the pipe, which comes only once no writer is left; that is why the
    // parent closed its own write end first.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    // Waits after reading, which also collects the finished child.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_NE(message.find("cannot write"), std::string::npos) << message;
    EXPECT_EQ(readFile(file), "old\n");
    EXPECT_EQ(entries(folder.path()), std::set<std::string> { "auth.json" });
}

TEST(AtomicFileTest, TargetThatIsNoRegularFileIsRefused)
{
    // One forbidden kind of target. arrange creates it at the first path and may use the second
    // folder as the place a link leads to.
    struct Case {
        std::string name;
        std::function<void(const fs::path& target, const fs::path& outside)> arrange;
    };
    const std::vector<Case> cases = {
        { "link to a file",
            [](const fs::path& target, const fs::path& outside) {
                writeFile(outside / "secret", "keep\n");
                fs::create_symlink(outside / "secret", target);
            } },
        { "dangling link",
            [](const fs::path& target, const fs::path& outside) {
                fs::create_symlink(outside / "secret", target);
            } },
        { "link to a folder",
            [](const fs::path& target, const fs::path& outside) {
                fs::create_directory_symlink(outside, target);
            } },
        { "folder", [](const fs::path& target, const fs::path&) { fs::create_directory(target); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        TempFolder outside;
        const auto target = folder.path() / "auth.json";
        c.arrange(target, outside.path());
        // symlink_status() does not follow links, so a link that had been replaced by a regular
        // file would change this type.
        const auto kindBefore = fs::symlink_status(target).type();
        const auto outsideBefore = entries(outside.path());
        // Stays empty for the cases that create no such file, and the content check at the end is
        // then skipped.
        const std::string secret
            = fs::exists(outside.path() / "secret") ? readFile(outside.path() / "secret") : "";

        auto result = replaceFileAtomically(target, "attack\n");

        EXPECT_FALSE(result);
        EXPECT_NE(result.error().find("is not a regular file"), std::string::npos) << result.error();
        EXPECT_EQ(fs::symlink_status(target).type(), kindBefore);
        EXPECT_EQ(entries(folder.path()), std::set<std::string> { "auth.json" });
        // For the dangling link this means the folder is still empty: nothing was created through
        // the link.
        EXPECT_EQ(entries(outside.path()), outsideBefore);
        if (!secret.empty()) {
            EXPECT_EQ(readFile(outside.path() / "secret"), secret);
        }
    }
}

TEST(AtomicFileTest, MissingFolderFailsWithItsName)
{
    TempFolder folder;
    const auto missing = folder.path() / "no such folder";

    auto result = replaceFileAtomically(missing / "auth.json", "content\n");

    ASSERT_FALSE(result);
    // The error names the folder, not the file in it, and ends with the system's own reason. The
    // folder must not be created on the way.
    EXPECT_EQ(result.error(), "cannot open folder " + missing.string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(missing));
}

} // namespace
