// Attacks by programs of the authorized user on the real daemon: each is
// refused, nothing runs, and the application is served afterwards. The
// attacking programs run as an unprivileged user of the test's own, with
// their files owned by that user.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/authorization/Authorization.h"
#include "shared/FileDescriptor.h"
#include "shared/ShellWords.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/DaemonFixture.h"
#include "tests/integration/attack/HexToken.h"
#ifdef ATTACK_APPLICATION
#include "app/core/StagedFile.h"
#endif
#include "tests/fixtures/SystemUser.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kDaemon = fs::path(ORVANE_BIN_DIR) / "com.kestrum.mac.orvane.helper";
constexpr const char* kUser = "orvane-attack";

std::optional<uid_t> attackerUid()
{
    return systemUser(kUser);
}

// How many of `holder`'s descriptors are pidfds of process `pid`.
int pidfdsOf(pid_t holder, pid_t pid)
{
    FileDescriptor own(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    struct stat process { };
    if (own.get() < 0 || ::fstat(own.get(), &process) != 0)
        return -1;
    int held = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ignored)) {
        struct stat descriptor { };
        held += ::stat(entry.path().c_str(), &descriptor) == 0 && descriptor.st_dev == process.st_dev
            && descriptor.st_ino == process.st_ino;
    }
    return held;
}

// The text of the reply in what the genuine client printed, "" for none.
std::string commandOutput(const std::string& printed)
{
    const std::string mark = "\noutput ";
    const auto start = printed.find(mark);
    if (start == std::string::npos)
        return "(no output: " + printed + ")";
    return printed.substr(start + mark.size(), printed.size() - start - mark.size() - 1);
}

// The sizes of the files written in a folder while this watches (as root,
// through fanotify), each as it was when its writer closed it.
class WrittenInFolder {
public:
    explicit WrittenInFolder(const fs::path& folder)
        : m_watch(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE))
    {
        EXPECT_GE(m_watch.get(), 0) << std::strerror(errno);
        EXPECT_EQ(::fanotify_mark(m_watch.get(), FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      folder.c_str()),
            0)
            << std::strerror(errno);
    }

    // The largest so far, -1 for none.
    off_t largest()
    {
        alignas(fanotify_event_metadata) char buffer[4096];
        for (ssize_t length; (length = ::read(m_watch.get(), buffer, sizeof buffer)) > 0;) {
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                struct stat info { };
                if (event->fd >= 0 && ::fstat(event->fd, &info) == 0)
                    m_largest = std::max(m_largest, info.st_size);
                ::close(event->fd);
            }
        }
        return m_largest;
    }

private:
    FileDescriptor m_watch;
    off_t m_largest = -1;
};

// Copies `from` to `to`, making the folders it needs.
void place(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class AttackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto uid = attackerUid();
        if (!uid)
            GTEST_SKIP() << "the attack tests need root to create their unprivileged user " << kUser;
        attacker = *uid;
        // The sandbox's daemon serves the attacker as its authorized user.
        ::chmod(sandbox.root().c_str(), 0755);
        installDaemon(sandbox, kDaemon, std::to_string(attacker));
        ASSERT_TRUE(waitFor([&] { return socketAnswers(sandbox); })) << helperLog(sandbox);
        token = tokenToHex(makeToken(sandbox));

        // The application as installed: root's, beside its signature.
        ::chmod(application.c_str(), 0755);
        genuine = application / "attack_genuine_client";
        fs::copy_file(ATTACK_GENUINE_CLIENT, genuine);
        fs::copy_file(std::string(ATTACK_GENUINE_CLIENT) + ".sig", genuine.string() + ".sig");

        // The attacker's own folder and programs.
        program = home / "attack_program";
        fs::copy_file(ATTACK_PROGRAM, program);
        fs::copy_file(ATTACK_PRELOAD, home / "libhide.so");
        for (const auto& entry : fs::recursive_directory_iterator(home))
            [[maybe_unused]] int r = ::lchown(entry.path().c_str(), attacker, attacker);
        [[maybe_unused]] int r = ::chown(home.c_str(), attacker, attacker);
        ::chmod(home.c_str(), 0755);
        ran = sandbox.root() / "ran";
        // A minimal system has no sudo, and the daemon is root: its stand-in goes.
        fs::remove(sandbox.path("/usr/bin/sudo"));
    }

    // Runs `argv` as the attacker with its output in `output`; `environment`
    // ("NAME=value") is given to that program alone, not to the shell that
    // starts it.
    std::unique_ptr<ChildProcess> asAttacker(const std::vector<std::string>& argv, const fs::path& output,
        const std::vector<std::string>& environment = {})
    {
        std::string command;
        for (const auto& variable : environment)
            command += variable.substr(0, variable.find('=') + 1)
                + shellWord(variable.substr(variable.find('=') + 1)) + " ";
        command += "exec";
        for (const auto& word : argv)
            command += " " + shellWord(word);
        command += " >" + shellWord(output.string()) + " 2>&1";
        return std::make_unique<ChildProcess>(
            ChildOptions { { "/bin/sh", "-c", command }, {}, attacker, false });
    }

    // The first line that `output` gets, waited for with a limit.
    std::string firstLine(const fs::path& output, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::string line;
        waitFor(
            [&] {
                const std::string text = readFile(output);
                const auto end = text.find('\n');
                line = end == std::string::npos ? std::string() : text.substr(0, end);
                return !line.empty();
            },
            limit);
        return line;
    }

    // The application run by its user is served, and what the attack sent never ran.
    void expectTheApplicationServed()
    {
        EXPECT_FALSE(fs::exists(ran)) << "the attack's command ran";
        const auto output = home / "served.out";
        auto client
            = asAttacker({ genuine.string(), socketPath(sandbox).string(), token, "echo served" }, output);
        EXPECT_EQ(firstLine(output), "version " ORVANE_BUILD_NUMBER) << helperLog(sandbox);
        EXPECT_TRUE(waitFor([&] { return readFile(output).find("output served\n") != std::string::npos; },
            std::chrono::seconds(30)))
            << readFile(output);
        // The daemon holds the client by its own pidfd; those that named the
        // sender of each frame are closed.
        EXPECT_EQ(pidfdsOf(daemonPid(sandbox), client->pid()), 1);
    }

    std::string touchRan() const { return "touch " + shellWord(ran.string()); }

    // What the application gets for `command`, run as its user: "output …"
    // or "error …" after its version line.
    std::string served(const std::string& command)
    {
        const auto output = home / ("served" + std::to_string(++runs) + ".out");
        auto client = asAttacker({ genuine.string(), socketPath(sandbox).string(), token, command }, output);
        EXPECT_TRUE(waitFor([&] {
            const auto text = readFile(output);
            return (text.find("\noutput") != std::string::npos || text.find("\nerror") != std::string::npos
                       || text.find("\nrefused") != std::string::npos)
                && text.back() == '\n';
        })) << readFile(output);
        return readFile(output);
    }

    SandboxRoot sandbox;
    uid_t attacker = 0;
    std::string token;
    TempFolder application { "orvane-app-", "/tmp" };
    fs::path genuine;
    TempFolder home { "orvane-attacker-", "/tmp" };
    fs::path program;
    fs::path ran;
    int runs = 0;
};

TEST_F(AttackTest, BorrowedConnectionsAreClosedUnanswered)
{
    // A connection made by a process that then became the signed program,
    // with a forked child sending; tried a few times, since which of the two
    // the daemon judges first is the race the attack counts on.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE("forked sender, attempt " + std::to_string(attempt));
        const auto output = home / ("fork" + std::to_string(attempt) + ".out");
        auto attack = asAttacker({ program.string(), "fork-sender", socketPath(sandbox).string(),
                                     genuine.string(), token, touchRan() },
            output);
        EXPECT_TRUE(waitFor(
            [&] { return readFile(output).find("closed\n") != std::string::npos; }, std::chrono::seconds(30)))
            << readFile(output);
        EXPECT_FALSE(fs::exists(ran));
    }

    struct Case {
        const char* name;
        bool dumpable; // the application stays dumpable where the daemon runs as its own user
        const char* outcome;
    };
    for (const auto& c : { Case { "descriptor taken from the application", false, "refused by the kernel" },
             Case { "descriptor taken from an application that stays dumpable", true, "closed" } }) {
        SCOPED_TRACE(c.name);
        const auto runFolder = sandbox.path("/var/run");
        if (c.dumpable) [[maybe_unused]]
            int r = ::chown(runFolder.c_str(), attacker, static_cast<gid_t>(-1));
        const auto held = home / (std::string(c.dumpable ? "dumpable" : "guarded") + ".out");
        auto application = asAttacker({ genuine.string(), socketPath(sandbox).string() }, held);
        ASSERT_EQ(firstLine(held), "version " ORVANE_BUILD_NUMBER);
        // The shell execs the application, so its pid is the child's.
        const auto output = home / (std::string(c.dumpable ? "dumpable" : "guarded") + ".steal.out");
        auto attack = asAttacker(
            { program.string(), "steal", std::to_string(application->pid()), token, touchRan() }, output);
        EXPECT_EQ(firstLine(output), c.outcome) << readFile(output);
        [[maybe_unused]] int r = ::chown(runFolder.c_str(), 0, static_cast<gid_t>(-1));
    }
    expectTheApplicationServed();
}

TEST_F(AttackTest, CodeLoadedIntoTheApplicationIsRefused)
{
    const auto output = home / "preload.out";
    std::vector<std::string> environment { "LD_PRELOAD=" + (home / "libhide.so").string() };
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized client would stop at once at a library loaded ahead of the sanitizer's.
    environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    auto attack = asAttacker(
        { genuine.string(), socketPath(sandbox).string(), token, touchRan() }, output, environment);
    EXPECT_EQ(firstLine(output), "refused") << readFile(output);
    expectTheApplicationServed();
}

// The genuine program copied, signature and all, into a folder of the
// user's, with the user's own tool beside it where the application takes its
// tools from: it is not the application, and nothing of it runs as root.
TEST_F(AttackTest, ASignedCopyInTheUsersFolderIsNotTheApplication)
{
    const fs::path copy = home / "copy" / genuine.filename();
    place(genuine, copy);
    place(genuine.string() + ".sig", copy.string() + ".sig");
    const fs::path tool = home / "copy/Resources/dvcosx/iotool";
    writeFile(tool, "#!/bin/sh\n" + touchRan() + "\n", true);
    for (const auto& entry : fs::recursive_directory_iterator(home / "copy"))
        [[maybe_unused]] int r = ::lchown(entry.path().c_str(), attacker, attacker);
    [[maybe_unused]] int r = ::chown((home / "copy").c_str(), attacker, attacker);

    const auto output = home / "copy.out";
    auto attack = asAttacker(
        { copy.string(), socketPath(sandbox).string(), token, shellWord(tool.string()) }, output);
    EXPECT_EQ(firstLine(output), "refused") << readFile(output);
    expectTheApplicationServed();
}

// The signed program where others than root could add to or change what
// it takes from beside itself, or under a second name that may lie in such
// a folder: not the application, and nothing the user put there runs as root.
TEST_F(AttackTest, AProgramWhoseBundleOthersCanChangeIsNotTheApplication)
{
    const auto user
        = [&](const fs::path& path) { [[maybe_unused]] int r = ::lchown(path.c_str(), attacker, attacker); };
    // What the user puts where the program takes its scripts from.
    const auto script = [&](const fs::path& bundle) {
        const auto file = bundle / "Resources/takeFile.sh";
        writeFile(file, "#!/bin/sh\n" + touchRan() + "\n", true);
        return file;
    };
    struct Case {
        const char* name;
        mode_t folderMode;
        bool hardLink; // else a copy, as an administrator might leave one
        std::function<void(const fs::path& bundle)> setUp;
    };
    const Case cases[] = {
        // As /tmp, /var/tmp or /dev/shm are; the link made by root, which
        // the kernel may refuse the user.
        { "a hard link in a sticky folder of root's that all may write", 01777, true,
            [&](const fs::path& bundle) {
                const auto file = script(bundle);
                user(file.parent_path());
                user(file);
            } },
        // Before anyone has added to it: anyone may, while it runs.
        { "a copy in a sticky folder of root's that all may write", 01777, false, [](const fs::path&) {} },
        { "a hard link in a folder of root's", 0755, true, [&](const fs::path& bundle) { script(bundle); } },
        { "a copy whose Resources are the user's", 0755, false,
            [&](const fs::path& bundle) {
                script(bundle);
                user(bundle / "Resources");
            } },
        { "a copy whose script the group may change", 0755, false,
            [&](const fs::path& bundle) { ::chmod(script(bundle).c_str(), 0775); } },
        { "a copy whose Resources hold a link to the user's folder", 0755, false,
            [&](const fs::path& bundle) {
                script(bundle);
                fs::create_directory_symlink(home.path(), bundle / "Resources/dvcosx");
            } },
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = application / ("bundle" + std::to_string(run++));
        fs::create_directories(bundle);
        ::chmod(bundle.c_str(), c.folderMode);
        const fs::path copy = bundle / genuine.filename();
        if (c.hardLink)
            fs::create_hard_link(genuine, copy);
        else
            fs::copy_file(genuine, copy);
        fs::copy_file(genuine.string() + ".sig", copy.string() + ".sig");
        c.setUp(bundle);

        const auto output = home / ("bundle" + std::to_string(run) + ".out");
        auto attack = asAttacker({ copy.string(), socketPath(sandbox).string(), token,
                                     shellWord((bundle / "Resources/takeFile.sh").string()) },
            output);
        EXPECT_EQ(firstLine(output), "refused") << readFile(output) << helperLog(sandbox);
        attack.reset();
        EXPECT_FALSE(fs::exists(ran)) << "root ran the user's script";
        fs::remove(copy);
    }
    expectTheApplicationServed();
}

// The application's root lines start with sudo, which this tree lacks (as a
// minimal Debian does): the daemon, already root, runs the program itself,
// and takes no option of sudo's for a program.
TEST_F(AttackTest, RootLinesMeanTheSameWithoutSudo)
{
    if (runShell("PATH=/usr/bin:/bin:/usr/sbin:/sbin command -v sudo >/dev/null") == 0)
        GTEST_SKIP() << "this machine has a sudo of its own";
    struct Case {
        const char* line;
        const char* output;
    };
    for (const auto& c : { Case { "sudo id -u", "0\n" }, Case { "sudo -- printf '%s|' a 'b c'", "a|b c|" },
             Case { "sudo /usr/bin/timeout 5 sh -c 'echo \"$#\"' sh x", "1\n" },
             Case { "sudo -u nobody id -u", "" }, Case { "sudo", "" } }) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(commandOutput(served(c.line)), c.output);
    }
}

#ifdef ATTACK_APPLICATION
const std::string kResources = ORVANE_BIN_DIR "/Resources";
const std::string kStaged = "certificate";
const std::string kStagedSha256 = "03d66dd08835c1ca3f128cceacd1f31ac94163096b20f445ae84285bc0832d72";

// What root takes from the user's staging folder, swapped by the user just
// before root acts: only a plain file with one link, of the size staged,
// becomes root's file with mode 0644, or what a command run as root reads.
// Anything else changes nothing of
// root's, copies nothing of root's where the user can read it, and holds
// nothing up.
TEST_F(AttackTest, RootTakesOnlyAPlainFileFromTheUsersStagingFolder)
{
    const fs::path staging = sandbox.path("/tmp");
    fs::create_directories(staging);
    ::chmod(staging.c_str(), 01777);
    // Of the size staged, so that only the count of links tells it apart.
    const std::string secret = "root secret";
    ASSERT_EQ(secret.size(), kStaged.size());
    const fs::path secrets = sandbox.path("/var/db/secrets");
    writeFile(secrets / "key", secret);
    ::chmod((secrets / "key").c_str(), 0600);
    const fs::path certificates = sandbox.path("/Library/Application Support/Tamrix/clientcert");
    fs::create_directories(certificates);

    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& file)> swap;
        bool placed;
        const char* file = "key";
    };
    const Case cases[] = {
        { "the user's plain file", [](const fs::path&, const fs::path&) {}, true },
        { "the user's plain file named like the script's own folders",
            [](const fs::path&, const fs::path&) {}, true, "staging" },
        { "a link to root's file",
            [&](const fs::path&, const fs::path& file) {
                fs::remove(file);
                fs::create_symlink(secrets / "key", file);
            },
            false },
        // Made by the test, as root: the kernel keeps the user from linking root's file.
        { "a hard link to root's file",
            [&](const fs::path&, const fs::path& file) {
                fs::remove(file);
                fs::create_hard_link(secrets / "key", file);
            },
            false },
        { "a FIFO",
            [](const fs::path&, const fs::path& file) {
                fs::remove(file);
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            },
            false },
        { "the folder a link to root's folder",
            [&](const fs::path& folder, const fs::path&) {
                fs::remove_all(folder);
                fs::create_directory_symlink(secrets, folder);
            },
            false },
        { "grown after it was staged",
            [](const fs::path&, const fs::path& file) { writeFile(file, "a longer certificate"); }, false },
    };
    for (const auto& c : cases) {
        for (const bool placing : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (placing ? ", put in place" : ", run on"));
            const fs::path destination = certificates / c.file;
            auto staged = StagedFile::create(SystemRoot(sandbox.root()), c.file, kStaged);
            ASSERT_TRUE(staged) << staged.error();
            [[maybe_unused]] int r = ::chown((*staged)->folder().c_str(), attacker, attacker);
            r = ::chown((*staged)->path().c_str(), attacker, attacker);
            ASSERT_NO_FATAL_FAILURE(c.swap((*staged)->folder(), (*staged)->path()));

            const auto output = served(placing ? (*staged)->placeCommand(kResources, destination)
                                               : (*staged)->runCommand(kResources, 5, std::nullopt,
                                                   { "/bin/cat", std::string(StagedFile::kFileArgument) }));
            const std::string expected = placing ? "output placed" : "output " + kStaged;
            EXPECT_EQ(output.find(expected) != std::string::npos, c.placed) << output;
            if (c.placed && placing) {
                EXPECT_EQ(readFile(destination), kStaged);
                struct stat info { };
                ASSERT_EQ(::stat(destination.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, 0644u);
                EXPECT_EQ(info.st_uid, 0u);
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
            }
            EXPECT_EQ(output.find("secret"), std::string::npos) << output;
            EXPECT_EQ(readFile(secrets / "key"), secret);
            EXPECT_EQ(fs::status(secrets / "key").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(fs::hard_link_count(secrets / "key"), 1u);
            staged->reset();
            std::error_code ignored;
            fs::remove(destination, ignored);
            for (const auto& folder : { staging, certificates })
                EXPECT_TRUE(fs::is_empty(folder)) << folder << " keeps what root left";
        }
    }
    expectTheApplicationServed();
}

// Root's own folder beside the staging folder is made in the staging
// folder's parent: root takes nothing where others than root could move
// that folder.
TEST_F(AttackTest, RootTakesNothingFromAParentFolderOthersCanChange)
{
    const fs::path staging = sandbox.path("/tmp");
    fs::create_directories(staging);
    const fs::path destination = sandbox.path("/Library/Application Support/Tamrix/clientcert/key");
    fs::create_directories(destination.parent_path());
    struct Case {
        const char* name;
        mode_t mode;
        bool ownedByTheUser;
        bool placed;
    };
    for (const auto& c : { Case { "root's and sticky", 01777, false, true },
             Case { "root's, not writable by others", 0755, false, true },
             Case { "root's, writable by all, not sticky", 0777, false, false },
             Case { "root's, writable by the group", 0775, false, false },
             Case { "the user's, sticky", 01777, true, false }, Case { "the user's", 0755, true, false } }) {
        SCOPED_TRACE(c.name);
        [[maybe_unused]] int r = ::chown(staging.c_str(), c.ownedByTheUser ? attacker : 0, 0);
        ::chmod(staging.c_str(), c.mode);
        auto staged = StagedFile::create(SystemRoot(sandbox.root()), "key", kStaged);
        ASSERT_TRUE(staged) << staged.error();
        r = ::chown((*staged)->folder().c_str(), attacker, attacker);
        r = ::chown((*staged)->path().c_str(), attacker, attacker);
        const auto output = served((*staged)->placeCommand(kResources, destination));
        EXPECT_EQ(output.find("output placed") != std::string::npos, c.placed) << output;
        EXPECT_EQ(fs::exists(destination), c.placed);
        staged->reset();
        std::error_code ignored;
        fs::remove(destination, ignored);
    }
    [[maybe_unused]] int r = ::chown(staging.c_str(), 0, 0);
    expectTheApplicationServed();
}

// Another program of the user keeps the staged file open for writing under
// a write lease, and changes it when root opens it to copy it. Root places
// or runs only its own copy of exactly the bytes staged, else leaves the
// destination as it was.
TEST_F(AttackTest, RootUsesOnlyItsCopyOfTheBytesStaged)
{
    const fs::path staging = sandbox.path("/tmp");
    fs::create_directories(staging);
    ::chmod(staging.c_str(), 01777);
    const fs::path destination = sandbox.path("/Library/Application Support/Tamrix/clientcert/key");
    fs::create_directories(destination.parent_path());
    // Root's copy is named to the command, and its owner and mode shown.
    const std::vector<std::string> show { "/bin/sh", "-c", "stat -c '%u %a' -- \"$1\" && cat -- \"$1\"", "sh",
        std::string(StagedFile::kFileArgument) };

    struct Case {
        const char* name;
        std::vector<std::string> actions; // at each open of the file by root
        bool placing;
        std::optional<std::string> sha256;
        std::optional<std::string> outcome; // the command's output; none: nothing placed or run
    };
    const std::string shown = "0 600\n";
    const Case cases[] = {
        { "cut to half as root copies it, put in place", { "cut" }, true, {}, std::nullopt },
        { "cut to half as root copies it, run on", { "cut" }, false, {}, std::nullopt },
        { "grown as root copies it, put in place", { "grow" }, true, {}, std::nullopt },
        { "grown as root copies it, run on", { "grow" }, false, {}, std::nullopt },
        { "rewritten as root copies it, run on with the checksum staged", { "rewrite" }, false, kStagedSha256,
            std::nullopt },
        { "left alone, run on with the checksum staged", {}, false, kStagedSha256, shown + kStaged },
        // Without a checksum root runs on what its copy holds, never on the user's file.
        { "rewritten as root copies it, run on", { "rewrite" }, false, {}, shown + "XXXXXXXXXXX" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(destination, "old certificate");
        auto staged = StagedFile::create(SystemRoot(sandbox.root()), "key", kStaged);
        ASSERT_TRUE(staged) << staged.error();
        [[maybe_unused]] int r = ::chown((*staged)->folder().c_str(), attacker, attacker);
        r = ::chown((*staged)->path().c_str(), attacker, attacker);

        std::unique_ptr<ChildProcess> holder;
        const auto held = home / ("held" + std::to_string(runs) + ".out");
        if (!c.actions.empty()) {
            std::vector<std::string> argv { program.string(), "lease", (*staged)->path().string() };
            argv.insert(argv.end(), c.actions.begin(), c.actions.end());
            holder = asAttacker(argv, held);
            ASSERT_EQ(firstLine(held), "leased") << readFile(held);
        }
        // What root writes beside the destination: never more than was staged.
        WrittenInFolder written(destination.parent_path());
        const auto output = served(c.placing ? (*staged)->placeCommand(kResources, destination)
                                             : (*staged)->runCommand(kResources, 5, c.sha256, show));
        EXPECT_LE(written.largest(), static_cast<off_t>(kStaged.size()));
        if (holder) {
            EXPECT_NE(readFile(held).find("\n" + c.actions.back() + "\n"), std::string::npos)
                << "the user's program did not act: " << readFile(held);
        }
        if (c.placing) {
            EXPECT_EQ(output.find("output placed"), std::string::npos) << output;
            EXPECT_EQ(readFile(destination), "old certificate");
        } else {
            EXPECT_EQ(commandOutput(output), c.outcome.value_or("")) << output;
        }
        staged->reset();
        EXPECT_TRUE(fs::is_empty(staging)) << "root left its copy";
    }

    // Written through the kept descriptor after root's copy, before root
    // compares it: the test holds root's second open of the file (as root,
    // through fanotify) until the user's program has written.
    writeFile(destination, "old certificate");
    auto staged = StagedFile::create(SystemRoot(sandbox.root()), "key", kStaged);
    ASSERT_TRUE(staged) << staged.error();
    [[maybe_unused]] int r = ::chown((*staged)->folder().c_str(), attacker, attacker);
    r = ::chown((*staged)->path().c_str(), attacker, attacker);
    const auto kept = home / "kept.out";
    auto keeper = asAttacker({ program.string(), "keep", (*staged)->path().string(), "rewrite" }, kept);
    ASSERT_EQ(firstLine(kept), "kept") << readFile(kept);
    FileDescriptor watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE));
    ASSERT_GE(watch.get(), 0) << std::strerror(errno);
    ASSERT_EQ(
        ::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, (*staged)->path().c_str()), 0)
        << std::strerror(errno);
    std::atomic<bool> answered { false };
    std::thread gate([&] {
        int opens = 0;
        while (!answered) {
            pollfd ready { watch.get(), POLLIN, 0 };
            if (::poll(&ready, 1, 100) != 1)
                continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t length = ::read(watch.get(), buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (++opens == 2) {
                    ::kill(keeper->pid(), SIGUSR1);
                    waitFor([&] { return readFile(kept).find("rewrite\n") != std::string::npos; });
                }
                fanotify_response allow { event->fd, FAN_ALLOW };
                [[maybe_unused]] auto written = ::write(watch.get(), &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    });
    const auto output = served((*staged)->placeCommand(kResources, destination));
    answered = true;
    gate.join();
    EXPECT_NE(readFile(kept).find("rewrite\n"), std::string::npos) << "root opened the file once only";
    EXPECT_EQ(output.find("output placed"), std::string::npos) << output;
    EXPECT_EQ(readFile(destination), "old certificate");
    staged->reset();
    expectTheApplicationServed();
}
#endif

#ifdef ATTACK_APPLICATION
// Each way Qt has to load a plugin from a folder of the user's reaches the
// attacker's plugin in a plain Qt program, and never in the application,
// which the daemon still serves. The plugin is a platform called "attack",
// asked for before offscreen, or a generic plugin of that name.
TEST_F(AttackTest, QtPluginsOfTheUserNeverLoadIntoTheApplication)
{
    const fs::path plugins = home / "plugins";
    const fs::path copy = home / "copy";
    // Qt splits a plugin path list at the colon.
    const fs::path listLike = home / "co:py";
    const fs::path configured = home / "configured";
    place(ATTACK_PLATFORM_PLUGIN, plugins / "platforms/libattack.so");
    place(ATTACK_PLATFORM_PLUGIN, copy / "platforms/libattack.so");
    place(ATTACK_PLATFORM_PLUGIN, listLike / "platforms/libattack.so");
    place(ATTACK_GENERIC_PLUGIN, copy / "generic/libattack.so");
    for (const fs::path& folder : { application.path(), copy, listLike, configured }) {
        place(ATTACK_APPLICATION, folder / "orvane-tamrix");
        place(std::string(ATTACK_APPLICATION) + ".sig", folder / "orvane-tamrix.sig");
        place(ATTACK_PLAIN_QT, folder / "attack_plain_qt");
    }
    writeFile(configured / "qt.conf", "[Paths]\nPlugins=" + plugins.string() + "\n");
    // The installed tree names its system root; a copy's own settings beside it are the user's.
    const std::string settings = "{\"SystemRoot\": \"" + sandbox.root().string() + "\"}\n";
    writeFile(application / "deployment.json", settings);
    writeFile(copy / "deployment.json", settings);
    const fs::path desktop = home / "desktop";
    writeFile(desktop / ".config/orvane-tamrix/deployment.json", settings);
    writeFile(desktop / ".config/orvane-tamrix/defaults.json", "{\"NotRunningWarningEnabled\": false}\n");
    for (const auto& entry : fs::recursive_directory_iterator(home))
        [[maybe_unused]] int r = ::lchown(entry.path().c_str(), attacker, attacker);

    struct Case {
        const char* name;
        fs::path folder; // where the program is started from
        std::vector<std::string> environment;
        std::vector<std::string> arguments;
        fs::path plugin;
    };
    const fs::path platform = plugins / "platforms/libattack.so";
    const Case cases[] = {
        { "QT_PLUGIN_PATH", application, { "QT_PLUGIN_PATH=" + plugins.string() }, {}, platform },
        { "QT_QPA_PLATFORM_PLUGIN_PATH", application,
            { "QT_QPA_PLATFORM_PLUGIN_PATH=" + (plugins / "platforms").string() }, {}, platform },
        { "-platformpluginpath", application, {}, { "-platformpluginpath", (plugins / "platforms").string() },
            platform },
        { "-plugin", copy, {}, { "-plugin", "attack" }, copy / "generic/libattack.so" },
        { "a qt.conf beside a copy", configured, {}, {}, platform },
        { "a plugin folder beside a copy", copy, {}, {}, copy / "platforms/libattack.so" },
        { "a plugin folder beside a copy in a folder named like a list", listLike, {}, {},
            listLike / "platforms/libattack.so" },
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ranMarker = c.plugin.string() + ".ran";
        const fs::path runtime = desktop / ("run" + std::to_string(run++));
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        [[maybe_unused]] int r = ::chown(runtime.c_str(), attacker, attacker);
        auto environment = c.environment;
        environment.insert(environment.end(),
            { "HOME=" + desktop.string(), "XDG_CONFIG_HOME=" + (desktop / ".config").string(),
                "XDG_RUNTIME_DIR=" + runtime.string(), "QT_QPA_PLATFORM=attack;offscreen" });
        auto argv = [&](const char* program) {
            std::vector<std::string> words { (c.folder / program).string() };
            words.insert(words.end(), c.arguments.begin(), c.arguments.end());
            return words;
        };

        const fs::path plainOutput = home / ("plain" + std::to_string(run) + ".out");
        auto plain = asAttacker(argv("attack_plain_qt"), plainOutput, environment);
        ASSERT_TRUE(plain->waitUntilExited(true, std::chrono::seconds(30)));
        ASSERT_TRUE(fs::exists(ranMarker)) << "the path does not reach the plugin: " << readFile(plainOutput);
        fs::remove(ranMarker);

        // A copy in the user's folder is not the application: without the
        // installed tree's settings it finds no daemon (which would refuse
        // it), once its toolkit (and any plugin) has loaded.
        const bool installed = c.folder == application.path();
        const fs::path appOutput = home / ("application" + std::to_string(run) + ".out");
        auto app = asAttacker(argv("orvane-tamrix"), appOutput, environment);
        const std::string outcome = installed ? "helper version = " ORVANE_BUILD_NUMBER : "helper version ";
        EXPECT_TRUE(waitFor(
            [&] {
                return readFile(appOutput).find(outcome) != std::string::npos
                    && readFile("/proc/" + std::to_string(app->pid()) + "/maps").find("libqoffscreen")
                    != std::string::npos;
            },
            std::chrono::seconds(30)))
            << readFile(appOutput) << helperLog(sandbox);
        EXPECT_FALSE(fs::exists(ranMarker)) << "the application loaded the plugin";
    }
    expectTheApplicationServed();
}
#endif

TEST_F(AttackTest, PaddedImageWithABorrowedSignatureIsRefusedBeforeAnyHashing)
{
    // The attacker's program, grown to 1 TiB (sparse), beside the
    // application's own signature file.
    const auto padded = home / "padded";
    fs::copy_file(program, padded);
    fs::copy_file(genuine.string() + ".sig", padded.string() + ".sig");
    ASSERT_EQ(::truncate(padded.c_str(), off_t(1) << 40), 0);
    [[maybe_unused]] int r = ::chown(padded.c_str(), attacker, attacker);
    r = ::chown((padded.string() + ".sig").c_str(), attacker, attacker);

    // No verifier ever reads the padded image.
    auto hashing = [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ignored;
            if (fs::read_symlink(entry.path() / "fd/0", ignored) == padded)
                return true;
        }
        return false;
    };
    const auto output = home / "padded.out";
    bool seen = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto attack = asAttacker({ padded.string(), "hold", socketPath(sandbox).string() }, output);
        waitFor([&] {
            seen = seen || hashing();
            return readFile(output).find('\n') != std::string::npos;
        });
        EXPECT_EQ(firstLine(output), "closed");
    }
    EXPECT_FALSE(seen) << "a verifier read the padded image";
    expectTheApplicationServed();
}

} // namespace
} // namespace orvane::testing
