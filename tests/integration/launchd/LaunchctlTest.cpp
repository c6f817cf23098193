// The launchctl stand-in, run as a program in a temporary root whose path has a space and a single quote;
// with ORVANE_TEST_LAUNCHCTL, the host's launchctl that it names (HostLaunchctlTest runs that in a booted
// Debian, where systemd runs the jobs).

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/Process.h"
#include "shared/FileDescriptor.h"
#include "shared/ShellWords.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvane::testing::readFile;
using orvane::testing::waitFor;
using orvane::testing::writeFile;

const char* const kHostLaunchctl = std::getenv("ORVANE_TEST_LAUNCHCTL");
const bool kOnHost = kHostLaunchctl != nullptr;
const std::string kLaunchctl = kOnHost ? kHostLaunchctl : std::string(ORVANE_BIN_DIR) + "/launchctl";

struct Outcome {
    // Stays -1 when the program could not be run, so it matches none of the exit statuses the
    // tests expect.
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// The first two columns of a line, kept as text because pid is "-" for a job that is not running;
// check for that before converting it to a number.
struct ListLine {
    std::string pid;
    std::string status;
};

// A process that exists and has not ended (a zombie has ended).
bool isRunning(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter comes after the command name, which stands in parentheses and may itself
    // contain spaces or a ')'. Searching from the end finds the real closing one: in "42 (sleep) S
    // 7" the letter is two characters after it. An empty text, read when the process is gone,
    // gives npos and counts as not running.
    const auto nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] != 'Z';
}

// The parent's pid starts four characters after the closing parenthesis, and stoi() stops at the
// next space: "42 (sleep) S 7 42" gives 7. The process must still exist, since substr() throws on
// an empty text.
pid_t parentOf(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return std::stoi(stat.substr(stat.rfind(')') + 4));
}

// A client of a job's service; closed (-1) when nothing listens there.
orvane::FileDescriptor connectTo(const fs::path& socket)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed structure still ends the
    // path with a null.
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    orvane::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A Unix socket accepts a connection into its queue as soon as it listens, before anybody
    // calls accept(). A valid descriptor therefore shows that something listens, not that the job
    // runs.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

// Counts finished lines only; one whose newline has not been written yet does not count.
std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Gives each test a root of its own and remembers the descriptions written and the pids seen, so
// that sleeping jobs do not outlive the test. The helpers build on each other: runningPid() polls
// listed(), which runs launchctl(), and writeJob() goes through writePlist().
class LaunchctlTest : public ::testing::Test {
protected:
    // The log folder must exist beforehand, because a job whose log folder is missing is refused
    // at load.
    void SetUp() override { fs::create_directories(m_root / "Library/Logs/Tamrix"); }

    // Unloading comes before killing, since a job with a service would be started again for a
    // waiting client if it were only killed. Jobs that a test has already unloaded are unloaded
    // once more, which launchctl tolerates.
    void TearDown() override
    {
        for (const auto& plist : m_plists)
            launchctl({ "unload", plist.string() });
        for (pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
    }

    // Runs launchctl for this root; its standard output on a pipe read to its end,
    // so a load whose job kept that pipe would not return while the job runs.
    Outcome launchctl(const std::vector<std::string>& arguments, bool withRoot = true)
    {
        // Each call has its own error file, so concurrent calls do not mix their messages.
        const fs::path errFile = m_root / (".launchctl-stderr-" + std::to_string(m_calls++));
        // sh -c takes the word after the script as $0 and the rest as "$@", so $0 is the error
        // file and "$@" is launchctl with its arguments. Paths with spaces and quotes thus need no
        // escaping, and exec makes the exit status launchctl's own.
        std::vector<std::string> shellArguments
            = { "-c", "exec \"$@\" 2>\"$0\"", errFile.string(), kLaunchctl };
        // Without this the root has to come from the caller's own arguments or from the
        // environment.
        if (withRoot) {
            shellArguments.push_back("--root");
            shellArguments.push_back(m_root.string());
        }
        shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
        Outcome outcome;
        auto result = orvane::process::run("/bin/sh", shellArguments);
        EXPECT_TRUE(result) << result.error();
        if (result) {
            outcome.exitStatus = result->exitStatus;
            outcome.out = result->output;
        }
        outcome.err = readFile(errFile);
        return outcome;
    }

    // The line of `label` in the job list, if it is listed.
    std::optional<ListLine> listed(const std::string& label)
    {
        const Outcome outcome = launchctl({ "list" });
        EXPECT_EQ(outcome.exitStatus, 0);
        std::istringstream lines(outcome.out);
        std::string line;
        // The heading is consumed and checked on every call, so the loop below sees job lines
        // only.
        std::getline(lines, line);
        EXPECT_EQ(line, "PID\tStatus\tLabel");
        while (std::getline(lines, line)) {
            // Splits at the tabs: "812\t0\tcom.example.x" gives pid 812, status 0 and the label,
            // which takes the rest of the line.
            std::istringstream fields(line);
            std::string pid, status, name;
            std::getline(fields, pid, '\t');
            std::getline(fields, status, '\t');
            std::getline(fields, name);
            if (name == label)
                return ListLine { pid, status };
        }
        return std::nullopt;
    }

    // The pid that the list shows for `label`, once it shows one.
    pid_t runningPid(const std::string& label)
    {
        // Stays 0 if no pid appears before waitFor() gives up, so callers must check for a
        // positive result.
        pid_t pid = 0;
        waitFor([&] {
            auto line = listed(label);
            // A dash has to be skipped here, because stoi() throws on it.
            if (line && line->pid != "-")
                pid = std::stoi(line->pid);
            return pid > 0;
        });
        // Remembered for TearDown(), which then ends the job even if unloading did not.
        if (pid > 0)
            m_pids.push_back(pid);
        return pid;
    }

    // A job whose program is the shell script `script` at /jobs/<label> of the root.
    fs::path writeJob(const std::string& label, const std::string& script,
        nlohmann::json extra = nlohmann::json::object(), std::vector<std::string> arguments = {})
    {
        // The last argument makes the file executable, without which the job would be refused at
        // load.
        writeFile(m_root / "jobs" / label, "#!/bin/sh\n" + script + "\n", true);
        // The inner braces make a JSON array of one element, to which the loop below appends. The
        // program's path counts from the root: "/jobs/x" is the file jobs/x inside m_root.
        nlohmann::json job = {
            { "Label", label },
            { "ProgramArguments", { "/jobs/" + label } },
        };
        for (const auto& argument : arguments)
            job["ProgramArguments"].push_back(argument);
        // Replaces whole top-level keys, so extra can override Label or ProgramArguments as well
        // as add new ones.
        job.update(extra);
        return writePlist(label, job.dump(4));
    }

    // Takes any text, including invalid JSON, and a name that need not be the job's label. Every
    // path written here is unloaded again in TearDown().
    fs::path writePlist(const std::string& name, const std::string& content)
    {
        const fs::path plist = m_root / "Library/LaunchDaemons" / (name + ".plist");
        writeFile(plist, content);
        m_plists.push_back(plist);
        return plist;
    }

    orvane::testing::TempFolder m_root { "launchd root '" };
    std::vector<fs::path> m_plists;
    std::vector<pid_t> m_pids;
    // Atomic because ConcurrentCallsAreSerialised runs launchctl() from twelve threads at once.
    std::atomic<int> m_calls = 0;
};

TEST_F(LaunchctlTest, ListsALoadedJobWithItsPidAndUnloadStopsIt)
{
    // With exec the sleep replaces the job's shell and keeps its pid, so the listed pid is the
    // process that has to end.
    const fs::path plist = writeJob("com.example.sleeper", "exec /bin/sleep 30");
    const Outcome loaded = launchctl({ "load", plist.string() });
    EXPECT_EQ(loaded.exitStatus, 0);
    EXPECT_EQ(loaded.out, "");
    EXPECT_EQ(loaded.err, "");

    // Listed with its pid right after load returned.
    auto line = listed("com.example.sleeper");
    ASSERT_TRUE(line);
    ASSERT_NE(line->pid, "-");
    EXPECT_EQ(line->status, "0");
    const pid_t pid = std::stoi(line->pid);
    // Recorded by hand, since runningPid() would keep polling and hide a pid that is missing from
    // the first list.
    m_pids.push_back(pid);
    EXPECT_TRUE(isRunning(pid));
    // The job's shell execs sleep a moment after it was started.
    EXPECT_TRUE(waitFor([&] {
        return readFile("/proc/" + std::to_string(pid) + "/cmdline").find("sleep") != std::string::npos;
    }));
    // Detached: a session of its own, not launchctl's child.
    EXPECT_NE(::getsid(pid), ::getsid(0));

    const Outcome unloaded = launchctl({ "unload", plist.string() });
    EXPECT_EQ(unloaded.exitStatus, 0);
    EXPECT_EQ(unloaded.err, "");
    // unload returns once the process has been told to end; it is gone at once.
    EXPECT_TRUE(waitFor([&] { return !isRunning(pid); }, std::chrono::seconds(2)));
    EXPECT_FALSE(listed("com.example.sleeper"));
    EXPECT_EQ(launchctl({ "list" }).out, "PID\tStatus\tLabel\n");
}

TEST_F(LaunchctlTest, AJobThatEndedShowsNoPidAndItsLastExitStatus)
{
    struct Case {
        std::string label;
        std::string script;
        // The exit code after a normal end, or the negated signal number after a signal: SIGTERM,
        // 15, shows as "-15" and SIGKILL, 9, as "-9".
        std::string status;
    };
    const std::vector<Case> cases = {
        { "com.example.exit3", "exit 3", "3" },
        { "com.example.exit0", "exit 0", "0" },
        { "com.example.terminated", "kill -TERM $$", "-15" },
        { "com.example.killed", "kill -KILL $$", "-9" },
    };
    // Loading succeeds whatever exit status the job itself ends with.
    for (const auto& c : cases)
        EXPECT_EQ(launchctl({ "load", writeJob(c.label, c.script).string() }).exitStatus, 0) << c.label;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ListLine> line;
        EXPECT_TRUE(waitFor([&] {
            line = listed(c.label);
            // The pid has to be checked too: a job that is still running also shows status 0, so
            // the exit0 case would otherwise pass before its end.
            return line && line->pid == "-" && line->status == c.status;
        })) << (line ? line->pid + " " + line->status : "not listed");
    }
    // Still loaded after its end: a second load changes nothing.
    const Outcome again = launchctl({ "load", m_plists.front().string() });
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.err, m_plists.front().string() + ": service already loaded\n");
    // The first description written belongs to exit3, and its recorded status is still shown after
    // the second load.
    EXPECT_EQ(listed("com.example.exit3")->status, "3");
}

TEST_F(LaunchctlTest, LoadingTwiceKeepsTheFirstJob)
{
    // $0 is the script's own path, so each start adds a line to a file beside it, and a job
    // started twice would leave two.
    const fs::path plist = writeJob("com.example.once", "echo started >> \"$0.starts\"; exec /bin/sleep 30");
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    const pid_t pid = runningPid("com.example.once");
    ASSERT_GT(pid, 0);

    const Outcome second = launchctl({ "load", plist.string() });
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, plist.string() + ": service already loaded\n");
    // The same pid shows that the first process is still the job and was not replaced.
    EXPECT_EQ(listed("com.example.once")->pid, std::to_string(pid));
    EXPECT_TRUE(waitFor([&] { return readFile(m_root / "jobs/com.example.once.starts") == "started\n"; }));
}

TEST_F(LaunchctlTest, ConcurrentCallsAreSerialised)
{
    // The same label from several callers at once: one load wins, the others see it loaded.
    const fs::path shared = writeJob("com.example.contended", "exec /bin/sleep 30");
    std::vector<fs::path> own;
    for (int i = 0; i < 6; ++i)
        own.push_back(writeJob("com.example.job" + std::to_string(i), "exec /bin/sleep 30"));

    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed as long as the vectors do not grow.
    std::vector<Outcome> sharedOutcomes(6);
    std::vector<Outcome> ownOutcomes(own.size());
    std::vector<std::thread> callers;
    // The index is captured by value, because the loop variable moves on while the threads run.
    for (std::size_t i = 0; i < sharedOutcomes.size(); ++i)
        callers.emplace_back([&, i] { sharedOutcomes[i] = launchctl({ "load", shared.string() }); });
    for (std::size_t i = 0; i < own.size(); ++i)
        callers.emplace_back([&, i] { ownOutcomes[i] = launchctl({ "load", own[i].string() }); });
    // The outcomes may be read only after every thread has been joined.
    for (auto& caller : callers)
        caller.join();

    int alreadyLoaded = 0;
    for (const auto& outcome : sharedOutcomes) {
        EXPECT_EQ(outcome.exitStatus, 0);
        // The comparison adds 1 for each caller told that the job was loaded: of six callers one
        // loads it and five get the message.
        alreadyLoaded += outcome.err == shared.string() + ": service already loaded\n";
    }
    EXPECT_EQ(alreadyLoaded, static_cast<int>(sharedOutcomes.size()) - 1);
    EXPECT_GT(runningPid("com.example.contended"), 0);
    for (std::size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(ownOutcomes[i].exitStatus, 0);
        EXPECT_EQ(ownOutcomes[i].err, "");
        EXPECT_GT(runningPid("com.example.job" + std::to_string(i)), 0);
    }
}

TEST_F(LaunchctlTest, UnloadingAJobThatIsNotLoadedIsLenient)
{
    const fs::path plist = writeJob("com.example.never", "exit 0");
    const Outcome outcome = launchctl({ "unload", plist.string() });
    EXPECT_EQ(outcome.exitStatus, 0);
    // Only the presence of a message is required, not its wording; the exit status stays 0.
    EXPECT_FALSE(outcome.err.empty());
    EXPECT_EQ(launchctl({ "list" }).out, "PID\tStatus\tLabel\n");
}

TEST_F(LaunchctlTest, OutputIsAppendedToTheJobsLogs)
{
    const std::string log = "/Library/Logs/Tamrix/both.log";
    // substr(1) drops the leading slash, since joining an absolute path with operator/ would
    // discard m_root. The text written first shows whether a job truncates its log.
    writeFile(m_root / log.substr(1), "earlier line\n");
    // Both streams go to one file, so neither may truncate it or write over the other's line.
    const fs::path both = writeJob("com.example.both", "echo to stdout; echo to stderr >&2",
        { { "StandardOutPath", log }, { "StandardErrorPath", log } });
    const fs::path split = writeJob("com.example.split", "echo to stdout; echo to stderr >&2",
        { { "StandardOutPath", "/Library/Logs/Tamrix/out.log" },
            { "StandardErrorPath", "/Library/Logs/Tamrix/err.log" } });
    // Without log paths there is no file to look at, so exit status 5 is the sign that the script
    // ran to its end.
    const fs::path none = writeJob("com.example.silent", "echo to stdout; echo to stderr >&2; exit 5");
    for (const auto& plist : { both, split, none })
        ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);

    EXPECT_TRUE(waitFor([&] {
        auto line = listed("com.example.silent");
        return line && line->status == "5";
    }));
    EXPECT_TRUE(waitFor([&] {
        return readFile(m_root / log.substr(1)) == "earlier line\nto stdout\nto stderr\n";
    })) << readFile(m_root / log.substr(1));
    EXPECT_TRUE(waitFor([&] {
        return readFile(m_root / "Library/Logs/Tamrix/out.log") == "to stdout\n"
            && readFile(m_root / "Library/Logs/Tamrix/err.log") == "to stderr\n";
    }));

    // A second run appends to what the first left.
    ASSERT_EQ(launchctl({ "unload", both.string() }).exitStatus, 0);
    // The unload before this is needed: loading a job that is still loaded would not start it a
    // second time.
    ASSERT_EQ(launchctl({ "load", both.string() }).exitStatus, 0);
    EXPECT_TRUE(waitFor([&] {
        return readFile(m_root / log.substr(1))
            == "earlier line\nto stdout\nto stderr\nto stdout\nto stderr\n";
    })) << readFile(m_root / log.substr(1));
}

TEST_F(LaunchctlTest, AJobRunsWithItsEnvironmentArgumentsAndFolders)
{
    // Prints one argument per line, then the sorted environment, the working directory and, last,
    // where standard input leads. Because "stdin=" comes last, the wait below can take it as the
    // sign that the rest of the report is in the log.
    const std::string report = "printf '%s\\n' \"$@\"; env | sort; echo \"cwd=$(pwd)\"; "
                               "echo \"stdin=$(readlink /proc/self/fd/0)\"";
    // The arguments hold a space, a quote and an unexpanded $HOME; all three must arrive
    // unchanged, which they would not if a shell parsed them again.
    const fs::path custom = writeJob("com.example.custom", report,
        { { "StandardOutPath", "/Library/Logs/Tamrix/custom.log" },
            { "EnvironmentVariables", { { "PATH", "/opt/it's bin:/bin" }, { "GREETING", "hello world" } } },
            { "WorkingDirectory", "/Library/Logs" } },
        { "a b", "it's", "$HOME" });
    const fs::path plain
        = writeJob("com.example.plain", report, { { "StandardOutPath", "/Library/Logs/Tamrix/plain.log" } });
    for (const auto& plist : { custom, plain })
        ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    ASSERT_TRUE(waitFor([&] {
        return readFile(m_root / "Library/Logs/Tamrix/custom.log").find("stdin=") != std::string::npos
            && readFile(m_root / "Library/Logs/Tamrix/plain.log").find("stdin=") != std::string::npos;
    }));

    const std::string customLog = readFile(m_root / "Library/Logs/Tamrix/custom.log");
    // rfind() with position 0 can match only at the start, so this tests a prefix; the same idiom
    // is used further down.
    EXPECT_EQ(customLog.rfind("a b\nit's\n$HOME\n", 0), 0u) << customLog;
    // ORVANE_SYSTEM_ROOT is expected although the job does not list it, and the working directory
    // "/Library/Logs" must turn out to be the one inside the root.
    for (const std::string& expected : std::vector<std::string> { "GREETING=hello world\n",
             "PATH=/opt/it's bin:/bin\n", "ORVANE_SYSTEM_ROOT=" + m_root.string() + "\n",
             "cwd=" + (m_root / "Library/Logs").string() + "\n", std::string("stdin=/dev/null\n") })
        EXPECT_NE(customLog.find(expected), std::string::npos) << expected << "in\n" << customLog;

    // Nothing of the caller's environment, a default PATH, the root as working directory.
    const std::string plainLog = readFile(m_root / "Library/Logs/Tamrix/plain.log");
    for (const std::string& expected : std::vector<std::string> { "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n",
             "ORVANE_SYSTEM_ROOT=" + m_root.string() + "\n", "cwd=" + m_root.string() + "\n" })
        EXPECT_NE(plainLog.find(expected), std::string::npos) << expected << "in\n" << plainLog;
    // GREETING belongs to the other job only, so finding it here would mean that one job's
    // variables reached another.
    EXPECT_EQ(plainLog.find("GREETING="), std::string::npos);
    EXPECT_EQ(plainLog.find("HOME="), std::string::npos) << plainLog;
}

TEST_F(LaunchctlTest, InvalidJobDescriptionsAreRefused)
{
    writeFile(m_root / "jobs/ok", "#!/bin/sh\nexec /bin/sleep 30\n", true);
    writeFile(m_root / "jobs/plain file", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases = {
        { "not json", "{ \"Label\": " },
        { "not an object", "[\"com.example.x\"]" },
        { "no label", R"({ "ProgramArguments": ["/jobs/ok"] })" },
        { "label not a text", R"({ "Label": 7, "ProgramArguments": ["/jobs/ok"] })" },
        { "label with a slash", R"({ "Label": "../escape", "ProgramArguments": ["/jobs/ok"] })" },
        { "empty label", R"({ "Label": "", "ProgramArguments": ["/jobs/ok"] })" },
        { "no arguments", R"({ "Label": "com.example.x" })" },
        { "empty arguments", R"({ "Label": "com.example.x", "ProgramArguments": [] })" },
        { "argument not a text", R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok", 1] })" },
        { "relative program", R"({ "Label": "com.example.x", "ProgramArguments": ["jobs/ok"] })" },
        { "empty program", R"({ "Label": "com.example.x", "ProgramArguments": [""] })" },
        { "variables not texts",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "EnvironmentVariables": { "A": 1 } })" },
        { "log folder missing",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "StandardOutPath": "/nowhere/x.log" })" },
        { "keep alive not a boolean",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "KeepAlive": "yes" })" },
        { "user name not a text",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "UserName": 0 })" },
        { "user name with a slash",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "UserName": "../root" })" },
        { "program missing", R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/missing"] })" },
        { "program not executable",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/plain file"] })" },
        { "working directory missing",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "WorkingDirectory": "/nowhere" })" },
        { "services not a dictionary",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "MachServices": ["com.example.x"] })" },
        { "service name with a slash",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "MachServices": { "../x": true } })" },
        { "service neither true nor a dictionary",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "MachServices": { "com.example.x": 1 } })" },
        { "service owner not a user id",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"],
                 "MachServices": { "com.example.x": { "SockPathOwner": -1 } } })" },
        // Told at load, though a job with a service starts only with its first client.
        { "program of a service missing",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/missing"], "MachServices": { "com.example.x": true } })" },
        { "working directory of a service missing",
            R"({ "Label": "com.example.x", "ProgramArguments": ["/jobs/ok"], "WorkingDirectory": "/nowhere",
                 "MachServices": { "com.example.x": true } })" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path plist = writePlist(c.name, c.content);
        const Outcome outcome = launchctl({ "load", plist.string() });
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.err.rfind(plist.string() + ": ", 0), 0u) << outcome.err;
        EXPECT_EQ(launchctl({ "list" }).out, "PID\tStatus\tLabel\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / "var/run/com.example.x.sock")));
    }
    EXPECT_EQ(launchctl({ "load", (m_root / "absent.plist").string() }).exitStatus, 1);
    EXPECT_FALSE(fs::exists(m_root / "var/run/escape.json"));
}

TEST_F(LaunchctlTest, AJobCanUnloadItselfAndItsHelpersSurvive)
{
    if (kOnHost)
        GTEST_SKIP()
            << "on the host whatever a job started ends with it; the daemon's own unload stops its service";
    // As the daemon does: its own unload through a shell of its process group, which must outlive the job.
    const fs::path plist = writeJob("com.example.self",
        "( \"$LAUNCHCTL\" unload \"$1\"; echo \"unload finished $?\" > \"$ORVANE_SYSTEM_ROOT/unload-done\" ) "
        "&\n"
        "exec /bin/sleep 30",
        { { "EnvironmentVariables", { { "LAUNCHCTL", kLaunchctl } } } }, { "" });
    nlohmann::json job = nlohmann::json::parse(readFile(plist));
    job["ProgramArguments"][1] = plist.string();
    writeFile(plist, job.dump(4));

    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    EXPECT_TRUE(waitFor([&] { return readFile(m_root / "unload-done") == "unload finished 0\n"; }))
        << readFile(m_root / "unload-done");
    EXPECT_FALSE(listed("com.example.self"));
}

TEST_F(LaunchctlTest, AJobThatIgnoresTerminationIsKilled)
{
    // An ignored signal stays ignored across exec, so the sleep does not react to SIGTERM either.
    const fs::path plist = writeJob("com.example.stubborn", "trap '' TERM; exec /bin/sleep 30");
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    const pid_t pid = runningPid("com.example.stubborn");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(launchctl({ "unload", plist.string() }).exitStatus, 0);
    // The sleep would take 30 seconds to end by itself, so an end within two is the work of
    // unload.
    EXPECT_TRUE(waitFor([&] { return !isRunning(pid); }, std::chrono::seconds(2)));
}

TEST_F(LaunchctlTest, APidIsShownOnlyWhileItIsTheJob)
{
    if (kOnHost)
        GTEST_SKIP() << "systemd supervises the host's jobs";
    const fs::path plist = writeJob("com.example.orphan", "exec /bin/sleep 30");
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    const pid_t pid = runningPid("com.example.orphan");
    ASSERT_GT(pid, 0);
    // With its supervisor gone nobody records the job's end; the list must see it ended all the same.
    const pid_t supervisor = parentOf(pid);
    ASSERT_NE(supervisor, ::getpid());
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return parentOf(pid) != supervisor; }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] {
        auto line = listed("com.example.orphan");
        return line && line->pid == "-";
    }));
    EXPECT_EQ(launchctl({ "unload", plist.string() }).exitStatus, 0);
    EXPECT_FALSE(listed("com.example.orphan"));
}

TEST_F(LaunchctlTest, TheRootComesFromTheEnvironmentWithoutTheOption)
{
    const fs::path plist = writeJob("com.example.env", "exec /bin/sleep 30");
    ::setenv("ORVANE_SYSTEM_ROOT", m_root.string().c_str(), 1);
    // false leaves out --root, so the child process has only the inherited variable to find the
    // root.
    const Outcome loaded = launchctl({ "load", plist.string() }, false);
    const Outcome list = launchctl({ "list" }, false);
    ::unsetenv("ORVANE_SYSTEM_ROOT");
    EXPECT_EQ(loaded.exitStatus, 0) << loaded.err;
    // Starts at the tab after the pid, whose value is not known here.
    EXPECT_NE(list.out.find("\t0\tcom.example.env\n"), std::string::npos) << list.out;
    // This call passes --root again, so finding the job shows that both ways lead to the same
    // root.
    EXPECT_GT(runningPid("com.example.env"), 0);
}

// A job with services is started by its first client, handed the listening
// sockets, and started again by a client that comes after it ended.
TEST_F(LaunchctlTest, AJobWithServicesStartsWhenAClientConnects)
{
    if (kOnHost)
        GTEST_SKIP()
            << "the host's launchctl starts no services: the package's socket unit starts the daemon";
    // Only root can give a socket to another user.
    const uid_t otherOwner = ::geteuid() == 0 ? 65534 : ::geteuid();
    const fs::path plist = writeJob("com.example.service",
        "echo \"$LISTEN_FDS $LISTEN_FDNAMES $(stat -L -c %F /proc/self/fd/3) $(stat -L -c %F "
        "/proc/self/fd/4)\" "
        ">> \"$0.starts\"\nexec /bin/sleep 30",
        { { "MachServices",
            { { "com.example.service", true },
                { "com.example.other", { { "SockPathOwner", otherOwner } } } } } });
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    const fs::path starts = m_root / "jobs/com.example.service.starts";

    // Listening from the load on, each socket for its owner alone; the job waits for a client.
    for (const auto& [name, owner] :
        { std::pair { "com.example.service", ::geteuid() }, std::pair { "com.example.other", otherOwner } }) {
        SCOPED_TRACE(name);
        struct stat info { };
        ASSERT_EQ(::lstat((m_root / "var/run" / (std::string(name) + ".sock")).c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_uid, owner);
    }
    auto idle = listed("com.example.service");
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->pid, "-");
    EXPECT_EQ(idle->status, "0");
    EXPECT_FALSE(fs::exists(starts));

    const auto client = connectTo(m_root / "var/run/com.example.service.sock");
    ASSERT_GE(client.get(), 0);
    const pid_t pid = runningPid("com.example.service");
    ASSERT_GT(pid, 0);
    const std::string started = "2 com.example.other:com.example.service socket socket\n";
    EXPECT_TRUE(waitFor([&] { return readFile(starts) == started; })) << readFile(starts);
    EXPECT_NE(::getsid(pid), ::getsid(0));

    // Ended by its pid while that client still waits to be accepted: started again for it.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return readFile(starts) == started + started; })) << readFile(starts);
    const pid_t again = runningPid("com.example.service");
    EXPECT_GT(again, 0);
    EXPECT_NE(again, pid);
}

TEST_F(LaunchctlTest, AJobWithAServiceThatEndsAtOnceIsNotStartedAgainAtOnce)
{
    if (kOnHost)
        GTEST_SKIP()
            << "the host's launchctl starts no services: the package's socket unit starts the daemon";
    // Each start notes when its process began (the kernel's clock ticks), which the shell's own start-up does
    // not blur.
    const fs::path plist
        = writeJob("com.example.crashing", "cut -d' ' -f22 /proc/$$/stat >> \"$0.starts\"; exit 1",
            { { "MachServices", { { "com.example.crashing", true } } } });
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    // Never accepted, the client keeps asking for the job.
    const auto client = connectTo(m_root / "var/run/com.example.crashing.sock");
    ASSERT_GE(client.get(), 0);
    const fs::path starts = m_root / "jobs/com.example.crashing.starts";
    ASSERT_TRUE(waitFor([&] { return lineCount(readFile(starts)) >= 3; })) << readFile(starts);

    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::istringstream times(readFile(starts));
    double previous = 0;
    times >> previous;
    // A second apart at least, give or take the clock's tick.
    for (double next = 0; times >> next; previous = next)
        EXPECT_GE((next - previous) / ticks, 0.98) << readFile(starts);
    auto line = listed("com.example.crashing");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->status, "1");
}

TEST_F(LaunchctlTest, UnloadRemovesAServiceSocketAndStopsItsJob)
{
    if (kOnHost)
        GTEST_SKIP()
            << "the host's launchctl starts no services: the package's socket unit starts the daemon";
    for (const bool running : { false, true }) {
        SCOPED_TRACE(running ? "running" : "never started");
        const std::string label = running ? "com.example.running" : "com.example.idle";
        const fs::path plist = writeJob(label, "echo started >> \"$0.starts\"; exec /bin/sleep 30",
            { { "MachServices", { { label, true } } } });
        ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
        const fs::path socket = m_root / "var/run" / (label + ".sock");
        pid_t pid = 0;
        if (running) {
            ASSERT_GE(connectTo(socket).get(), 0);
            pid = runningPid(label);
            ASSERT_GT(pid, 0);
        }

        const Outcome unloaded = launchctl({ "unload", plist.string() });
        EXPECT_EQ(unloaded.exitStatus, 0);
        EXPECT_EQ(unloaded.err, "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
        EXPECT_LT(connectTo(socket).get(), 0);
        EXPECT_FALSE(listed(label));
        if (running) {
            EXPECT_TRUE(waitFor([&] { return !isRunning(pid); }, std::chrono::seconds(2)));
        }
        EXPECT_EQ(readFile(m_root / "jobs" / (label + ".starts")), running ? "started\n" : "");

        // Loaded again, it listens again.
        ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
        EXPECT_GE(connectTo(socket).get(), 0);
        EXPECT_GT(runningPid(label), 0);
    }
}

TEST_F(LaunchctlTest, AServiceOfARootWhosePathIsNotTextLoadsAndUnloads)
{
    if (kOnHost)
        GTEST_SKIP()
            << "the host's launchctl starts no services: the package's socket unit starts the daemon";
    const fs::path root = m_root / "not \xff text";
    writeFile(root / "jobs/service", "#!/bin/sh\nexec /bin/sleep 30\n", true);
    const fs::path plist = root / "service.plist";
    writeFile(plist,
        R"({ "Label": "com.example.bytes", "ProgramArguments": ["/jobs/service"],
             "MachServices": { "com.example.bytes": true } })");
    const fs::path socket = root / "var/run/com.example.bytes.sock";
    const Outcome loaded = launchctl({ "--root", root.string(), "load", plist.string() }, false);
    EXPECT_EQ(loaded.exitStatus, 0) << loaded.err;
    EXPECT_TRUE(fs::is_socket(socket));
    const Outcome unloaded = launchctl({ "--root", root.string(), "unload", plist.string() }, false);
    EXPECT_EQ(unloaded.exitStatus, 0) << unloaded.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(LaunchctlTest, AServiceWhoseProgramIsGoneIsLoggedAndStaysLoaded)
{
    if (kOnHost)
        GTEST_SKIP()
            << "the host's launchctl starts no services: the package's socket unit starts the daemon";
    const fs::path plist = writeJob("com.example.gone", "exec /bin/sleep 30",
        { { "MachServices", { { "com.example.gone", true } } },
            { "StandardErrorPath", "/Library/Logs/Tamrix/gone.log" } });
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    fs::remove(m_root / "jobs/com.example.gone");
    const auto client = connectTo(m_root / "var/run/com.example.gone.sock");
    ASSERT_GE(client.get(), 0);
    const std::string line = "launchctl: com.example.gone: cannot start "
        + (m_root / "jobs/com.example.gone").string() + " in " + m_root.string()
        + ": No such file or directory\n";
    EXPECT_TRUE(waitFor([&] {
        return readFile(m_root / "Library/Logs/Tamrix/gone.log").rfind(line, 0) == 0;
    })) << readFile(m_root / "Library/Logs/Tamrix/gone.log");
    EXPECT_TRUE(waitFor([&] {
        auto listedLine = listed("com.example.gone");
        return listedLine && listedLine->pid == "-" && listedLine->status == "127";
    }));
}

// What only the host's launchctl does: systemd restarts, changes the user and keeps the output.

TEST_F(LaunchctlTest, AJobKeptAliveIsStartedAgainUntilItIsUnloaded)
{
    if (!kOnHost)
        GTEST_SKIP() << "the stand-in runs a job once";
    const fs::path plist = writeJob("com.example.alive",
        "cut -d' ' -f22 /proc/$$/stat >> \"$0.starts\"; exec /bin/sleep 30", { { "KeepAlive", true } });
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    const pid_t first = runningPid("com.example.alive");
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Listed with its end while it waits the second before its next start.
    EXPECT_TRUE(waitFor([&] {
        auto line = listed("com.example.alive");
        return line && line->pid == "-" && line->status == "-9";
    }));
    pid_t second = 0;
    EXPECT_TRUE(waitFor([&] {
        auto line = listed("com.example.alive");
        if (line && line->pid != "-" && line->pid != std::to_string(first))
            second = std::stoi(line->pid);
        return second > 0;
    }));
    const fs::path starts = m_root / "jobs/com.example.alive.starts";
    ASSERT_TRUE(waitFor([&] { return lineCount(readFile(starts)) == 2; })) << readFile(starts);
    std::istringstream times(readFile(starts));
    double before = 0, after = 0;
    times >> before >> after;
    EXPECT_GE((after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)), 0.98) << readFile(starts);

    EXPECT_EQ(launchctl({ "unload", plist.string() }).exitStatus, 0);
    EXPECT_FALSE(listed("com.example.alive"));
    EXPECT_TRUE(waitFor([&] { return !isRunning(second); }, std::chrono::seconds(2)));
}

TEST_F(LaunchctlTest, AJobRunsAsItsUserAndOneWhoseUserIsUnknownIsRefused)
{
    if (!kOnHost)
        GTEST_SKIP() << "the stand-in runs its jobs as its own user";
    // The other user reaches its program.
    fs::permissions(m_root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path nobody = writeJob("com.example.nobody", "id -un",
        { { "UserName", "nobody" }, { "StandardOutPath", "/Library/Logs/Tamrix/nobody.log" } });
    ASSERT_EQ(launchctl({ "load", nobody.string() }).exitStatus, 0);
    EXPECT_TRUE(waitFor([&] { return readFile(m_root / "Library/Logs/Tamrix/nobody.log") == "nobody\n"; }))
        << readFile(m_root / "Library/Logs/Tamrix/nobody.log");

    const fs::path unknown = writeJob("com.example.unknown", "exit 0", { { "UserName", "no-such-user" } });
    const Outcome refused = launchctl({ "load", unknown.string() });
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, unknown.string() + ": no user no-such-user to run as\n");
    EXPECT_FALSE(listed("com.example.unknown"));
}

TEST_F(LaunchctlTest, AJobWithoutLogPathsWritesToTheJournal)
{
    if (!kOnHost)
        GTEST_SKIP() << "the stand-in's jobs write no log without a path";
    const std::string mark = "journal mark " + std::to_string(::getpid());
    const fs::path plist
        = writeJob("com.example.journal", "echo \"" + mark + "\"; echo \"" + mark + " 2\" >&2");
    ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
    std::string journal;
    EXPECT_TRUE(waitFor([&] {
        auto read = orvane::process::run(
            "/bin/sh", { "-c", "journalctl -q -o cat -u orvane-job-com.example.journal.service" });
        journal = read ? read->output : "";
        // systemd's own lines about the unit may come between the job's two.
        return journal.find(mark + "\n") != std::string::npos
            && journal.find(mark + " 2\n") != std::string::npos;
    })) << journal;
}

TEST_F(LaunchctlTest, AnyLabelLoadsListsAndUnloadsAsItself)
{
    if (!kOnHost)
        GTEST_SKIP() << "the stand-in names no unit after a label";
    for (const std::string label : { "com.example.x@y", "it's a \\x41 job", "a.service b" }) {
        SCOPED_TRACE(label);
        const fs::path plist = writeJob("odd", "exec /bin/sleep 30");
        nlohmann::json job = nlohmann::json::parse(readFile(plist));
        job["Label"] = label;
        writeFile(plist, job.dump());
        ASSERT_EQ(launchctl({ "load", plist.string() }).exitStatus, 0);
        const pid_t pid = runningPid(label);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(launchctl({ "unload", plist.string() }).exitStatus, 0);
        EXPECT_FALSE(listed(label));
    }
    nlohmann::json tooLong = { { "Label", std::string(100, ' ') }, { "ProgramArguments", { "/jobs/odd" } } };
    const fs::path refused = writePlist("too long", tooLong.dump());
    const Outcome outcome = launchctl({ "load", refused.string() });
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.err, refused.string() + ": Label is too long for a systemd unit\n");
}

} // namespace
