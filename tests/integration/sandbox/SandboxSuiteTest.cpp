// The simulated suite in a fresh sandbox root: its scripts run with the daemon's
// environment and drive the root's own launchctl, which starts real agents.

#include <csignal>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/SandboxRoot.h"

// Tests run the suite's shell scripts as child processes inside a root of their own, then check
// what is left behind: printed text, exit status, files, loaded jobs and live processes. The
// fixture's helpers build the argument list and the environment, runProgram starts the program and
// collects its output, and parseListing turns a job listing into a map from label to pid. That map
// is then compared with the labels expected from the flags and with what /proc says about the
// pids. Within a test, the programs run through the fixture share one error log and one temporary
// folder. Processes end some time after their job is unloaded, so checks for an ended process poll
// with waitFor.
extern char** environ;

namespace {

using namespace orvane::testing;
namespace fs = std::filesystem;
using orvane::shellWord;

// The order matters: loadAgents passes its flags by position, and labelsOf pairs flag i with entry
// i. Index 5, for example, is videomanager, which the flag test switches off by that number.
const std::vector<std::string> kAgents
    = { "controlmanager", "triggermanager", "actionmanager", "serialportmanager", "bluetooth", "videomanager",
          "imageprocessingmanager", "mqttmanager", "appservice", "coordinator", "mcpserver", "logsmanager" };
constexpr const char* kHelperLabel = "com.kestrum.mac.orvane.helper";
// This path and the next are written as seen from inside the root. sandbox.path() turns them into
// real files, while the job description keeps the bare form.
constexpr const char* kHelperTool = "/Library/PrivilegedHelperTools/com.kestrum.mac.orvane.helper";
constexpr const char* kHelperJob = "/Library/LaunchDaemons/com.kestrum.mac.orvane.helper.plist";

std::string labelOf(const std::string& agent)
{
    return "com.kestrum.orvane." + agent + ".agent";
}

// A status of -1 with empty output means the program could not be started. Otherwise it is the
// exit code, or 128 plus the signal number for a process ended by a signal.
struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs `arguments` directly with `environment`, standard output read to its end
// from a pipe, standard error appended to `errors`.
ProgramRun runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
    const fs::path& errors)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program. It gets the write end only as
    // descriptor 1, because the copy made by dup2 does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Append mode lets successive programs in one test share the log without overwriting what
    // earlier ones reported.
    posix_spawn_file_actions_addopen(
        &actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    // The pointers refer to the strings held by the caller's vectors, so those must outlive the
    // spawn call. Both arrays need a closing null pointer.
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program. It
    // reports failure through its return value, not through errno.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent's own write end is closed before reading starts. If it stayed open, the read loop
    // would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ProgramRun run;
    char buffer[4096];
    // Reading comes before waitpid, since a child that fills the pipe would block and never exit.
    // The loop ends once no process holds the write end, so a background process that kept this
    // standard output would hold the caller here too.
    for (ssize_t count; (count = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            break;
        run.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fds[0]);
    // The failed spawn is handled only now so that both pipe ends are closed on this path as well.
    // With no child holding the write end, the loop above ended at once, and there is no process
    // to wait for.
    if (spawned != 0)
        return {};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A script that runs "exit 7" gives 7, and one ended by SIGTERM, signal 15, gives 143.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Label → pid (0 for "-") of listing lines "PID\tStatus\tLabel"; any other line fails the test.
std::map<std::string, long> parseListing(const std::string& text)
{
    std::map<std::string, long> jobs;
    for (const auto& line : linesOf(text)) {
        const auto first = line.find('\t');
        const auto last = line.rfind('\t');
        // Exactly two tabs are required: the next tab after the first must also be the last. In
        // "412\t0\tx" they stand at 3 and 5.
        EXPECT_TRUE(first != std::string::npos && first != last && line.find('\t', first + 1) == last)
            << "not a listing line: \"" << line << "\"";
        // A line with fewer than two tabs has already failed the test. Skipping it keeps the pid
        // conversion below from throwing on unrelated text.
        if (first == std::string::npos || first == last)
            continue;
        const std::string pid = line.substr(0, first);
        jobs[line.substr(last + 1)] = pid == "-" ? 0 : std::stol(pid);
    }
    return jobs;
}

// Running and not a zombie: the agent's supervisor reaps it, but only after it has ended.
bool processAlive(long pid)
{
    // The process name in this file stands in parentheses and may itself hold spaces or
    // parentheses, so the search is for the last closing one. The state letter follows two
    // characters later: in "412 (a) b) S" the last parenthesis is at 9 and the state at 11. Text
    // without a parenthesis, such as empty text, counts as not alive.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z'
        && stat[close + 2] != 'X';
}

// The kernel separates the arguments with null bytes, so a path containing spaces stays one
// argument. For "a b\0c\0" the loop takes "a b", moves to 4, takes "c", moves to 6 and stops, with
// no empty entry at the end.
std::vector<std::string> commandLineOf(long pid)
{
    std::vector<std::string> arguments;
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\0', start);
        // Without a closing null byte, end - start is a huge unsigned number, which substr cuts
        // down to the rest of the text.
        arguments.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return arguments;
}

// Dropping the pids lets a listing be compared with the expected labels, as the pids cannot be
// known beforehand.
std::set<std::string> keysOf(const std::map<std::string, long>& jobs)
{
    std::set<std::string> keys;
    for (const auto& [label, pid] : jobs)
        keys.insert(label);
    return keys;
}

class SandboxSuiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scripts ship in the application's resources folder, which may have any name.
        m_resources = sandbox.root() / "Orvane Tamrix.app 'Resources'";
        fs::create_directories(m_resources);
        // The scripts are run directly rather than handed to a shell, so they need their execute
        // permission, which copy_file carries over.
        for (const char* script : { "loadAgents.sh", "unloadAgents.sh", "Uninstall.sh" })
            fs::copy_file(fs::path(ORVANE_SOURCE_DIR) / "sandbox/suite" / script, m_resources / script);
        fs::create_directories(temporaryFolder());
    }

    void TearDown() override
    {
        // The status is ignored on purpose, because a test may have damaged job files and left
        // this script unable to unload them. The loop below deals with what remains.
        runScript("unloadAgents.sh", {});
        // Whatever is still loaded, even with its job file broken or gone, is unloaded by its label alone.
        for (const auto& [label, pid] : listing()) {
            const auto byLabel = sandbox.root() / "unload-by-label.plist";
            // The description holds nothing but the label. One file is rewritten for each job, and
            // the listing is a snapshot, so unloading jobs does not disturb the loop.
            writeFile(byLabel, nlohmann::json { { "Label", label } }.dump());
            launchctl({ "unload", byLabel.string() });
        }
    }

    // This is the complete environment, not an addition to the test's own, so variables set in the
    // shell that started the tests do not reach the scripts.
    std::vector<std::string> environment() const
    {
        return { "PATH=" + sandbox.jobPath(), "ORVANE_SYSTEM_ROOT=" + sandbox.root().string(),
            "TMPDIR=" + temporaryFolder().string() };
    }
    fs::path temporaryFolder() const { return sandbox.root() / "tmp"; }
    fs::path errors() const { return sandbox.root() / "script errors.log"; }

    ProgramRun runScript(const std::string& script, std::vector<std::string> arguments)
    {
        // The full path becomes the first element, which runProgram uses both as the program to
        // start and as its argv[0].
        arguments.insert(arguments.begin(), (m_resources / script).string());
        return runProgram(arguments, environment(), errors());
    }
    ProgramRun loadAgents(const std::vector<std::string>& flags)
    {
        // The resources folder comes first and the flags follow in the order of kAgents. No flags
        // leaves the folder as the sole argument.
        std::vector<std::string> arguments { m_resources.string() };
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        return runScript("loadAgents.sh", arguments);
    }
    ProgramRun launchctl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), sandbox.path("/usr/bin/launchctl").string());
        return runProgram(arguments, environment(), errors());
    }
    // Every job the root's launchctl lists, header excluded.
    std::map<std::string, long> listing()
    {
        ProgramRun run = launchctl({ "list" });
        // These checks are EXPECT rather than ASSERT because a function that returns a value
        // cannot use the latter. That is why the header comparison has to guard against an empty
        // list itself.
        EXPECT_EQ(run.status, 0);
        auto lines = linesOf(run.output);
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(lines.empty() ? "" : lines.front(), "PID\tStatus\tLabel");
        std::string jobs;
        // The header must be left out: it has two tabs like any job line, so parseListing would
        // accept it and then throw while converting "PID" to a number.
        for (std::size_t i = 1; i < lines.size(); ++i)
            jobs += lines[i] + "\n";
        return parseListing(jobs);
    }
    // Builds the expected result by the same rule the scripts are tested for. The flags "true",
    // "false", "true" give the labels of controlmanager and actionmanager. Missing flags count as
    // off.
    std::set<std::string> labelsOf(const std::vector<std::string>& flags) const
    {
        std::set<std::string> labels;
        for (std::size_t i = 0; i < kAgents.size() && i < flags.size(); ++i) {
            if (flags[i] == "true")
                labels.insert(labelOf(kAgents[i]));
        }
        return labels;
    }
    std::string scriptErrors() const { return "script errors:\n" + readFile(errors()); }

    // The agents of `jobs` run as themselves, started from their place under the root.
    void expectAgentsRunning(const std::map<std::string, long>& jobs)
    {
        for (const auto& agent : kAgents) {
            auto job = jobs.find(labelOf(agent));
            // Agents absent from the map are skipped, so this check alone does not notice a
            // missing one. Callers compare the label set separately.
            if (job == jobs.end())
                continue;
            // A job that is listed but not running has pid 0. The failed assertion leaves this
            // helper, not the calling test.
            ASSERT_GT(job->second, 0) << agent;
            EXPECT_TRUE(processAlive(job->second)) << agent;
            // The job files name the program without the root in front. Finding the prefixed path
            // here shows that the process was started from inside the root, while the second
            // argument reached it unchanged.
            EXPECT_EQ(commandLineOf(job->second),
                (std::vector<std::string> {
                    sandbox.path("/Library/Application Support/Tamrix/agents/" + agent), agent }));
        }
    }
    // Jobs that had no process count as ended, so an empty map gives true. Callers pass a listing
    // taken before the unload, since a later one no longer holds the pids.
    bool allEnded(const std::map<std::string, long>& jobs)
    {
        for (const auto& [label, pid] : jobs) {
            if (pid > 0 && processAlive(pid))
                return false;
        }
        return true;
    }

    // A stand-in for an installed daemon of another build: `program` as the
    // helper tool, with a signature file beside it, loaded under the helper's label.
    long installFakeHelper(const fs::path& program, const std::vector<std::string>& arguments)
    {
        // Overwriting allows for a helper tool already being in place.
        fs::copy_file(program, sandbox.path(kHelperTool), fs::copy_options::overwrite_existing);
        writeFile(sandbox.path(std::string(kHelperTool) + ".sig"), "signature");
        auto programArguments = nlohmann::json::array({ kHelperTool });
        for (const auto& argument : arguments)
            programArguments.push_back(argument);
        const nlohmann::json job = {
            { "Label", kHelperLabel },
            { "ProgramArguments", programArguments },
            { "StandardOutPath", "/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log" },
            { "StandardErrorPath", "/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log" },
            { "EnvironmentVariables",
                { { "PATH", sandbox.jobPath() }, { "TMPDIR", temporaryFolder().string() } } },
        };
        writeFile(sandbox.path(kHelperJob), job.dump(4));
        EXPECT_EQ(launchctl({ "load", sandbox.path(kHelperJob).string() }).status, 0) << scriptErrors();
        auto jobs = listing();
        // The result is the pid, 0 for a job that is loaded but not running, or -1 for one that is
        // not listed. Callers therefore require more than 0 before using it.
        return jobs.count(kHelperLabel) ? jobs[kHelperLabel] : -1;
    }
    // symlink_status looks at the entry itself, so a dangling symbolic link still counts as
    // present. A plain exists() would follow the link and report it gone.
    bool helperFilesGone() const
    {
        return !fs::exists(fs::symlink_status(sandbox.path(kHelperTool)))
            && !fs::exists(fs::symlink_status(sandbox.path(std::string(kHelperTool) + ".sig")))
            && !fs::exists(fs::symlink_status(sandbox.path(kHelperJob)));
    }
    // Shows whether a script cleaned up its temporary copy. A missing folder makes is_empty throw,
    // so deleting the folder itself does not pass as cleaning up.
    bool temporaryFolderEmpty() const { return fs::is_empty(temporaryFolder()); }

    // As a member, the root exists before SetUp and outlives TearDown, which still needs its
    // launchctl and scripts.
    SandboxRoot sandbox;
    fs::path m_resources;
};

TEST_F(SandboxSuiteTest, CreateRootLaysOutTheSuite)
{
    for (const char* folder : { "/Library/LaunchDaemons", "/Library/Logs/Tamrix/agents",
             "/Library/PrivilegedHelperTools", "/Library/Application Support/Tamrix/ctrlmgr/config",
             "/Library/Application Support/Tamrix/conf", "/Library/Application Support/Tamrix/clientcert",
             "/Library/Application Support/Tamrix/spmgr/backup_zigbee", "/var/run", "/var/db" })
        EXPECT_TRUE(fs::is_directory(sandbox.path(folder))) << folder;

    for (const auto& agent : kAgents) {
        const auto file = sandbox.path("/Library/LaunchDaemons/" + labelOf(agent) + ".plist");
        // With exceptions switched off, bad JSON gives a discarded value that is not an object.
        // The assertion then fails and names the file.
        const auto job = nlohmann::json::parse(readFile(file), nullptr, false);
        ASSERT_TRUE(job.is_object()) << file;
        EXPECT_EQ(job.value("Label", ""), labelOf(agent));
        EXPECT_EQ(job.value("ProgramArguments", nlohmann::json()),
            nlohmann::json::array({ "/Library/Application Support/Tamrix/agents/" + agent, agent }));
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix. A missing key gives an empty string and fails.
        EXPECT_EQ(job.value("StandardOutPath", "").rfind("/Library/Logs/Tamrix/agents/", 0), 0u) << agent;
        EXPECT_EQ(job.value("StandardErrorPath", "").rfind("/Library/Logs/Tamrix/agents/", 0), 0u) << agent;
        std::error_code error;
        // The twelve agents are one executable, so the comparison is of file identity after
        // following links, not of content. The error argument turns a missing file into a failed
        // check instead of an exception.
        EXPECT_TRUE(fs::equivalent(sandbox.path("/Library/Application Support/Tamrix/agents/" + agent),
            fs::path(ORVANE_BIN_DIR) / "orvane-sandbox-agent", error))
            << agent << ": " << error.message();
    }

    const auto config = nlohmann::json::parse(
        readFile(sandbox.path("/Library/Application Support/Tamrix/ctrlmgr/config/config.json")), nullptr,
        false);
    // Parsed values are compared, so spacing and key order in the file do not matter.
    EXPECT_EQ(
        config, nlohmann::json::parse(R"({"Client": {"UseClientCertificates": false, "Server": "localhost"},
        "Version": 1})"));

    // The suite's proxy password key: 32 random bytes as hex, for the owner only.
    const auto keyFile = sandbox.path("/Library/Application Support/Tamrix/conf/proxy-password.key");
    const std::string key = readFile(keyFile);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(
        fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The wrapper names this root, whose path holds a space and a single quote.
    EXPECT_EQ(launchctl({ "list" }).output, "PID\tStatus\tLabel\n");
    // Here a shell finds launchctl through PATH, as the scripts would. The single line counted is
    // the header.
    EXPECT_EQ(
        runProgram({ "/bin/sh", "-c", "launchctl list | wc -l" }, environment(), errors()).output, "1\n");
}

TEST_F(SandboxSuiteTest, SudoRunsItsCommandAsItIs)
{
    struct Case {
        std::string command;
        std::string output;
        int status;
    };
    // printf repeats its format for each argument, which makes the boundaries visible: "a|b c|"
    // shows that 'b c' stayed one word, where splitting it again would give "a|b|c|". The last two
    // cases name no command and expect status 1.
    const Case cases[] = {
        { "sudo printf '%s|' a 'b c'", "a|b c|", 0 },
        { "sudo -n printf x", "x", 0 },
        { "sudo -n -E -u root printf x", "x", 0 },
        { "sudo -- printf x", "x", 0 },
        { "sudo \\cp -f /dev/null \"$TMPDIR/copied\" && echo copied", "copied\n", 0 },
        { "sudo sh -c 'exit 7'", "", 7 },
        { "sudo -n", "", 1 },
        { "sudo -u", "", 1 },
    };
    for (const auto& c : cases) {
        ProgramRun run = runProgram({ "/bin/sh", "-c", c.command }, environment(), errors());
        EXPECT_EQ(run.output, c.output) << c.command;
        EXPECT_EQ(run.status, c.status) << c.command;
    }
}

TEST_F(SandboxSuiteTest, CreateRootAgainKeepsTheSuiteData)
{
    const auto config = sandbox.path("/Library/Application Support/Tamrix/ctrlmgr/config/config.json");
    const std::string changed
        = R"({"Client": {"UseClientCertificates": true, "Server": "localhost"}, "Version": 1})";
    writeFile(config, changed);
    const auto job = sandbox.path("/Library/LaunchDaemons/" + labelOf("coordinator") + ".plist");
    // The intact text is kept before the file is damaged, as the job file is expected to be
    // written anew while the configuration and the key stay as they were.
    const std::string fresh = readFile(job);
    writeFile(job, "damaged");
    const std::string key
        = readFile(sandbox.path("/Library/Application Support/Tamrix/conf/proxy-password.key"));

    // Quoting is needed because the root's path contains a space and a single quote, which the
    // shell would otherwise interpret.
    const std::string createRoot = shellWord(std::string(ORVANE_SOURCE_DIR) + "/sandbox/create-root") + " "
        + shellWord(sandbox.root().string()) + " " + shellWord(ORVANE_BIN_DIR) + " >/dev/null";
    ASSERT_EQ(runShell(createRoot), 0);
    ASSERT_EQ(runShell(createRoot), 0);

    EXPECT_EQ(readFile(config), changed);
    EXPECT_EQ(readFile(job), fresh);
    EXPECT_EQ(readFile(sandbox.path("/Library/Application Support/Tamrix/conf/proxy-password.key")), key);
}

TEST_F(SandboxSuiteTest, LoadAgentsFollowsTheFlagsAndUnloadAgentsStopsThemAll)
{
    // Only the exact text "true" enables an agent.
    std::vector<std::string> flags
        = { "true", "false", "true", "TRUE", "", "true", "yes", "false", "true", "1", "true", "true" };
    ProgramRun run = loadAgents(flags);
    ASSERT_EQ(run.status, 0) << scriptErrors();
    const auto first = parseListing(run.output);
    // Positions 0, 2, 5, 8, 10 and 11 hold the exact text, so six agents are expected. "TRUE",
    // "yes", "1" and the empty string do not count.
    EXPECT_EQ(keysOf(first), labelsOf(flags));
    expectAgentsRunning(first);
    EXPECT_EQ(first, listing());
    // The agent writes its log in its own time after being started, so the text may not be there
    // yet when the script returns.
    EXPECT_TRUE(waitFor([&] {
        return readFile(sandbox.path("/Library/Logs/Tamrix/agents/controlmanager.log"))
                   .find("controlmanager started")
            != std::string::npos;
    }));

    // Loading again leaves the running agents alone; the one switched off is stopped.
    flags[5] = "false";
    run = loadAgents(flags);
    ASSERT_EQ(run.status, 0) << scriptErrors();
    const auto second = parseListing(run.output);
    EXPECT_EQ(keysOf(second), labelsOf(flags));
    // An unchanged pid proves that the agent was not restarted. The label check above ensures that
    // at() finds each entry.
    for (const auto& [label, pid] : second)
        EXPECT_EQ(pid, first.at(label)) << label;
    const long switchedOff = first.at(labelOf(kAgents[5]));
    EXPECT_TRUE(waitFor([&] { return !processAlive(switchedOff); }));

    run = runScript("unloadAgents.sh", {});
    EXPECT_EQ(run.status, 0) << scriptErrors();
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(listing().empty());
    EXPECT_TRUE(waitFor([&] { return allEnded(first); }));
}

TEST_F(SandboxSuiteTest, LoadAgentsWithoutFlagsLoadsNothing)
{
    ProgramRun run = loadAgents({});
    EXPECT_EQ(run.status, 0) << scriptErrors();
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(listing().empty());
}

TEST_F(SandboxSuiteTest, LoadAgentsReportsAFailedLoadAndStillLists)
{
    writeFile(sandbox.path("/Library/LaunchDaemons/" + labelOf("bluetooth") + ".plist"), "not a job");
    const std::vector<std::string> flags(kAgents.size(), "true");
    ProgramRun run = loadAgents(flags);
    // One broken job file sets the exit status but must not stop the rest: the other eleven agents
    // are still expected to be loaded, listed and running.
    EXPECT_EQ(run.status, 2);
    auto expected = labelsOf(flags);
    expected.erase(labelOf("bluetooth"));
    const auto jobs = parseListing(run.output);
    EXPECT_EQ(keysOf(jobs), expected);
    expectAgentsRunning(jobs);
}

TEST_F(SandboxSuiteTest, UnloadAgentsReportsAFailedUnload)
{
    const std::vector<std::string> flags(kAgents.size(), "true");
    ProgramRun run = loadAgents(flags);
    ASSERT_EQ(run.status, 0) << scriptErrors();
    const auto loaded = parseListing(run.output);
    const auto job = sandbox.path("/Library/LaunchDaemons/" + labelOf("mqttmanager") + ".plist");
    const std::string intact = readFile(job);
    writeFile(job, "not a job");

    run = runScript("unloadAgents.sh", {});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.output, "");
    // Only the agent with the damaged job file may remain, which shows that the script went on
    // past the failure.
    EXPECT_EQ(keysOf(listing()), (std::set<std::string> { labelOf("mqttmanager") }));

    // With the job file restored, a second run has to finish the work, so a failed unload can be
    // repeated.
    writeFile(job, intact);
    run = runScript("unloadAgents.sh", {});
    EXPECT_EQ(run.status, 0) << scriptErrors();
    EXPECT_TRUE(listing().empty());
    EXPECT_TRUE(waitFor([&] { return allEnded(loaded); }));
}

TEST_F(SandboxSuiteTest, UninstallRemovesAndUnloadsTheHelper)
{
    const long pid = installFakeHelper(fs::path(ORVANE_BIN_DIR) / "orvane-sandbox-agent", { "helper" });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(processAlive(pid));

    ProgramRun run = runScript("Uninstall.sh", { m_resources.string() });
    EXPECT_EQ(run.status, 0) << scriptErrors();
    EXPECT_EQ(run.output, "Uninstalled com.kestrum.mac.orvane.helper\n");
    EXPECT_TRUE(helperFilesGone());
    EXPECT_EQ(listing().count(kHelperLabel), 0u);
    // The label leaves the listing before the process is sure to have ended, hence the wait.
    EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }));
    EXPECT_TRUE(temporaryFolderEmpty());

    // Nothing left to remove is no failure.
    run = runScript("Uninstall.sh", { m_resources.string() });
    EXPECT_EQ(run.status, 0) << scriptErrors();
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(SandboxSuiteTest, UninstallRunByTheDaemonItRemoves)
{
    // The stand-in daemon runs the script, once told to, as its child with standard
    // output on a pipe, and is itself the pipe's reader, as the real daemon is.
    const auto daemon = sandbox.root() / "fake daemon";
    // $1 is the resources folder and $2 the output file. The script runs in the background because
    // opening a named pipe for writing blocks until a reader opens it. exec then turns the
    // daemon's shell into that reader under the same pid, so the pid returned by installFakeHelper
    // still identifies the daemon.
    writeFile(daemon,
        "#!/bin/sh\n"
        "mkfifo \"$2.pipe\" || exit 1\n"
        "until [ -e \"$2.go\" ]; do sleep 0.01; done\n"
        "\"$1/Uninstall.sh\" \"$1\" >\"$2.pipe\" &\n"
        "exec cat <\"$2.pipe\" >\"$2\"\n",
        true);
    const auto output = sandbox.root() / "daemon's output";
    const long pid = installFakeHelper(daemon, { m_resources.string(), output.string() });
    ASSERT_GT(pid, 0);
    // The daemon is held back until its pid is known. Otherwise the uninstall could unload the job
    // before installFakeHelper had listed it.
    writeFile(output.string() + ".go", "");

    // The script ends after its parent: its temporary copy gone shows it ran to its end.
    EXPECT_TRUE(waitFor([&] {
        return listing().count(kHelperLabel) == 0 && !processAlive(pid) && helperFilesGone()
            && temporaryFolderEmpty();
    })) << scriptErrors()
        << readFile(sandbox.path("/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log"));
    // The daemon may die before it has read the line, but nothing may follow it.
    const std::string said = readFile(output);
    EXPECT_TRUE(said.empty() || said == "Uninstalled com.kestrum.mac.orvane.helper\n") << said;
}

TEST_F(SandboxSuiteTest, UninstallThatCannotRemoveTheHelperLeavesItRunning)
{
    const long pid = installFakeHelper(fs::path(ORVANE_BIN_DIR) / "orvane-sandbox-agent", { "helper" });
    ASSERT_GT(pid, 0);
    // A folder in the signature's place cannot be removed with rm -f, even by the superuser.
    const auto signature = sandbox.path(std::string(kHelperTool) + ".sig");
    // The signature file written by installFakeHelper has to go first, since its name is needed
    // for the folder.
    fs::remove(signature);
    writeFile(signature / "content", "x");

    ProgramRun run = runScript("Uninstall.sh", { m_resources.string() });
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.output, "");
    auto jobs = listing();
    // The same pid under the same label shows that the helper was neither unloaded nor restarted.
    // A job that is no longer listed gives -1 and fails.
    EXPECT_EQ(jobs.count(kHelperLabel) ? jobs[kHelperLabel] : -1, pid);
    EXPECT_TRUE(processAlive(pid));
    EXPECT_TRUE(temporaryFolderEmpty());
}

} // namespace
