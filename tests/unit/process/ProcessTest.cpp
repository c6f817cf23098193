#include "platform/process/Process.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvane::testing::readFile;
using orvane::testing::waitFor;
using orvane::testing::writeFile;
namespace process = orvane::process;

// A scratch folder per test; every process a test leaves behind is killed.
class ProcessTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        writeFile(m_folder / "stop", "");
        for (pid_t pid : m_leftovers)
            ::kill(pid, SIGKILL);
    }

    // A shell loop that ends once the file "stop" exists, or after 30 s at the latest.
    std::string untilStopped() const
    {
        return "i=0; while [ ! -e " + orvane::shellWord((m_folder / "stop").string())
            + " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done";
    }

    orvane::testing::TempFolder m_folder { "process test '" };
    std::vector<pid_t> m_leftovers;
};

// Points a standard stream at a file for the lifetime of the object.
class RedirectedStream {
public:
    RedirectedStream(int stream, const fs::path& file, int flags)
        : m_stream(stream)
    {
        std::fflush(nullptr);
        m_saved = ::dup(stream);
        int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
        ::dup2(fd, stream);
        ::close(fd);
    }
    ~RedirectedStream()
    {
        std::fflush(nullptr);
        ::dup2(m_saved, m_stream);
        ::close(m_saved);
    }
    RedirectedStream(const RedirectedStream&) = delete;
    RedirectedStream& operator=(const RedirectedStream&) = delete;

private:
    int m_stream;
    int m_saved;
};

TEST_F(ProcessTest, ReadsLargeOutputCompletelyWhileTheProgramRuns)
{
    // Far more than a pipe holds: a reader that waited for the exit first would never see it.
    constexpr std::size_t size = 64u << 20;
    auto result = process::run("/bin/sh", { "-c", "yes 0123456789abcde | head -c " + std::to_string(size) });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exitStatus, 0);
    ASSERT_EQ(result->output.size(), size);
    const std::string_view line = "0123456789abcde\n";
    bool intact = true;
    for (std::size_t at = 0; at < size && intact; at += line.size())
        intact = std::string_view(result->output).substr(at, line.size()) == line;
    EXPECT_TRUE(intact);
}

TEST_F(ProcessTest, CapturesStandardOutputOnlyAndInheritsTheRest)
{
    writeFile(m_folder / "input", "from stdin\n");
    ::setenv("ORVANE_PROCESS_TEST", "inherited value", 1);
    const fs::path previous = fs::current_path();
    fs::current_path(m_folder);
    orvane::Expected<process::ProcessResult> result
        = orvane::Expected<process::ProcessResult>::failure("not run");
    {
        RedirectedStream input(STDIN_FILENO, m_folder / "input", O_RDONLY);
        RedirectedStream error(STDERR_FILENO, m_folder / "stderr", O_WRONLY | O_CREAT | O_TRUNC);
        result = process::run(
            "/bin/sh", { "-c", "cat; printf '%s\\n' \"$ORVANE_PROCESS_TEST\"; pwd; echo 'to stderr' >&2" });
    }
    fs::current_path(previous);
    ::unsetenv("ORVANE_PROCESS_TEST");

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output, "from stdin\ninherited value\n" + m_folder.string() + "\n");
    EXPECT_EQ(readFile(m_folder / "stderr"), "to stderr\n");
}

TEST_F(ProcessTest, PassesArgumentsVerbatimWithoutAShell)
{
    auto result = process::run("/usr/bin/printf", { "[%s]", "a b", "", "it's", "$HOME", "*", "; echo no" });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output, "[a b][][it's][$HOME][*][; echo no]");
}

TEST_F(ProcessTest, ReportsExitCodesAndSignals)
{
    struct Case {
        std::string script;
        int exitStatus;
        bool signaled;
    };
    const std::vector<Case> cases = {
        { "exit 0", 0, false },
        { "exit 1", 1, false },
        { "exit 2", 2, false },
        { "exit 42", 42, false },
        { "kill -TERM $$", SIGTERM, true },
        { "kill -KILL $$", SIGKILL, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = process::run("/bin/sh", { "-c", c.script });
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->exitStatus, c.exitStatus);
        EXPECT_EQ(result->signaled, c.signaled);
    }
}

// A signal mask line of /proc/PID/status, without glibc's two internal
// signals (32 and 33): posix_spawn leaves them ignored, no concern of a program.
unsigned long long signalMask(const std::string& status, const std::string& name)
{
    const auto at = status.find(name + ":\t");
    if (at == std::string::npos)
        return ~0ULL;
    return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16) & ~(3ULL << 31);
}

TEST_F(ProcessTest, ProgramsStartWithDefaultSignals)
{
    // The daemon ignores SIGPIPE for its sockets; a pipeline in a script must still end by it.
    struct sigaction ignore { };
    struct sigaction previousPipe { };
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    auto result = process::run("/bin/grep", { "-E", "^Sig(Blk|Ign)", "/proc/self/status" });
    const fs::path detachedOutput = m_folder / "detached";
    auto detached = process::startDetached("/bin/sh",
        { "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh",
            detachedOutput.string() });

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);

    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(detached) << detached.error();
    ASSERT_TRUE(waitFor([&] { return fs::exists(detachedOutput); }));
    for (const std::string& status : { result->output, readFile(detachedOutput) }) {
        SCOPED_TRACE(status);
        EXPECT_EQ(signalMask(status, "SigBlk"), 0u);
        EXPECT_EQ(signalMask(status, "SigIgn"), 0u);
    }
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreErrors)
{
    writeFile(m_folder / "not executable", "#!/bin/sh\necho ran\n");
    fs::permissions(m_folder / "not executable", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(m_folder / "folder");
    const std::vector<std::string> programs = {
        (m_folder / "missing").string(),
        (m_folder / "not executable").string(),
        (m_folder / "folder").string(),
        // A bare name is not looked up in PATH.
        "sh",
        "",
    };
    for (const auto& program : programs) {
        SCOPED_TRACE("\"" + program + "\"");
        auto result = process::run(program, { "-c", "echo ran" });
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(program), std::string::npos) << result.error();
        auto detached = process::startDetached(program, { "-c", "echo ran" });
        ASSERT_FALSE(detached);
        EXPECT_FALSE(detached.error().empty());
    }
}

// A NUL would cut the command line short: what ran would not be what was asked.
TEST_F(ProcessTest, ArgumentsWithANulByteAreRefused)
{
    const auto marker = m_folder / "ran";
    const std::string command = "touch " + marker.string() + std::string(1, '\0') + "; echo rest";
    EXPECT_FALSE(process::run("/bin/sh", { "-c", command }));
    EXPECT_FALSE(process::startDetached("/bin/sh", { "-c", command }));
    EXPECT_FALSE(process::run(std::string("/bin/sh\0x", 9), {}));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnOutputs)
{
    // Long runs start while the short ones hold their pipes open. A pipe end
    // leaked into a long child would hold its short run until that child ends.
    constexpr int shortThreads = 8;
    constexpr int runsPerThread = 25;
    constexpr int longRuns = 4;
    std::atomic<int> longFinished = 0;
    std::atomic<int> mismatches = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> longThreads;
    std::vector<std::thread> shortWorkers;
    for (int t = 0; t < shortThreads; ++t) {
        shortWorkers.emplace_back([&, t] {
            for (int i = 0; i < runsPerThread; ++i) {
                const std::string word = "thread " + std::to_string(t) + " run " + std::to_string(i);
                auto result = process::run("/bin/sh", { "-c", "printf %s \"$1\"", "sh", word });
                if (!result || result->exitStatus != 0)
                    ++failures;
                else if (result->output != word)
                    ++mismatches;
            }
        });
        if (t < longRuns) {
            longThreads.emplace_back([&] {
                auto result = process::run("/bin/sh", { "-c", untilStopped() });
                if (!result)
                    ++failures;
                ++longFinished;
            });
        }
    }
    for (auto& worker : shortWorkers)
        worker.join();
    EXPECT_EQ(longFinished.load(), 0);
    writeFile(m_folder / "stop", "");
    for (auto& worker : longThreads)
        worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ProcessTest, StartDetachedReturnsAtOnceAndLeavesNoChild)
{
    const fs::path pidFile = m_folder / "pid";
    const fs::path output = m_folder / "stdout";
    orvane::Expected<void> started = orvane::Expected<void>::failure("not run");
    {
        // The program gets our standard output; it is ours again as soon as the call returns.
        RedirectedStream out(STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC);
        started = process::startDetached("/bin/sh",
            { "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; echo \"detached $2\"; " + untilStopped(),
                "sh", pidFile.string(), "it's" });
    }
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile); }));
    const pid_t pid = std::stoi(readFile(pidFile));
    m_leftovers.push_back(pid);

    // Still running after the call returned, and not a child of ours.
    EXPECT_EQ(::kill(pid, 0), 0);
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const pid_t parent = std::stoi(stat.substr(stat.rfind(')') + 4));
    EXPECT_NE(parent, ::getpid());
    EXPECT_TRUE(waitFor([&] { return readFile(output) == "detached it's\n"; }));

    writeFile(m_folder / "stop", "");
    // No child of ours is left to reap, so none can linger as a zombie.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
