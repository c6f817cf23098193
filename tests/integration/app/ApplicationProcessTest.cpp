#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/SandboxRoot.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kApplication = ORVANE_BIN_DIR "/orvane-tamrix";
constexpr const char* kHelperLabel = "com.kestrum.mac.orvane.helper";

// A user of a sandbox system: home, deployment settings pointing at the root,
// preferences and a runtime folder of their own.
class Desktop {
public:
    explicit Desktop(const SandboxRoot& sandbox, const fs::path& runtime)
        : m_sandbox(sandbox)
        , m_home(sandbox.root() / "home")
        , m_runtime(runtime)
    {
        writeFile(m_home / ".config/orvane-tamrix/deployment.json",
            "{\"SystemRoot\": " + jsonText(sandbox.root().string()) + "}\n");
        writeFile(m_home / ".config/orvane-tamrix/defaults.json", "{\"NotRunningWarningEnabled\": false}\n");
        if (m_runtime.empty())
            return;
        fs::create_directories(m_runtime);
        ::chmod(m_runtime.c_str(), 0700);
    }

    // The application with `arguments`; its output is appended to log().
    std::unique_ptr<ChildProcess> start(
        std::vector<std::string> arguments = {}, std::string language = "C") const
    {
        return startProgram(
            kApplication.string(), std::move(arguments), { "LANG=" + language, "LC_ALL=" + language });
    }
    // Another program of this user's, in the same environment.
    std::unique_ptr<ChildProcess> startProgram(
        const std::string& program, std::vector<std::string> arguments, std::vector<std::string> extra) const
    {
        std::string command = "exec " + shellWord(program);
        for (const auto& argument : arguments)
            command += " " + shellWord(argument);
        command += " >>" + shellWord(log().string()) + " 2>&1";
        std::vector<std::string> environment { "HOME=" + m_home.string(),
            "XDG_CONFIG_HOME=" + (m_home / ".config").string(), "QT_QPA_PLATFORM=" + platform,
            "LANGUAGE=", "PATH=/usr/bin:/bin" };
        environment.insert(environment.end(), extra.begin(), extra.end());
        // Empty counts as unset.
        environment.push_back("XDG_RUNTIME_DIR=" + m_runtime.string());
        return std::make_unique<ChildProcess>(
            ChildOptions { { "/bin/sh", "-c", command }, std::move(environment), std::nullopt, false });
    }

    // Runs the application with `arguments` to its end.
    std::optional<int> run(std::vector<std::string> arguments) const
    {
        auto child = start(std::move(arguments));
        if (!child->waitUntilExited(true, 20s))
            return std::nullopt;
        return child->exitCode();
    }

    // "xcb" without DISPLAY: a terminal without a display.
    std::string platform = "offscreen";

    fs::path log() const { return m_sandbox.root() / "application.log"; }
    std::string logText() const { return readFile(log()); }

    std::size_t versionAnswers() const
    {
        const auto text = logText();
        std::size_t count = 0;
        for (auto at = text.find("helper version = "); at != std::string::npos;
             at = text.find("helper version = ", at + 1))
            ++count;
        return count;
    }

    // The application's daemon has answered `times` times since the log began.
    bool waitUntilReady(std::size_t times = 1) const
    {
        return waitFor([&] { return versionAnswers() >= times; }, 30s);
    }

    bool helperListed() const
    {
        return shellOutput(m_sandbox.launchctl() + " list").find(kHelperLabel) != std::string::npos;
    }

private:
    static std::string jsonText(const std::string& text)
    {
        std::string quoted = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        return quoted + "\"";
    }

    const SandboxRoot& m_sandbox;
    fs::path m_home;
    fs::path m_runtime;
};

class ApplicationProcessTest : public ::testing::Test {
protected:
    SandboxRoot sandbox;
    Desktop desktop { sandbox, sandbox.root() / "run" };
};

TEST_F(ApplicationProcessTest, HelpAndVersionPrintAndExit)
{
    EXPECT_EQ(desktop.run({ "--help" }), 0);
    EXPECT_NE(desktop.logText().find("Usage: "), std::string::npos) << desktop.logText();
    EXPECT_NE(desktop.logText().find("--quit"), std::string::npos);
    // The keyboard's way to the menu.
    EXPECT_NE(
        desktop.logText().find("Started again while it runs, it shows its status menu"), std::string::npos);
    EXPECT_EQ(desktop.run({ "--version" }), 0);
    EXPECT_NE(desktop.logText().find("Orvane Tamrix "), std::string::npos);
    EXPECT_NE(desktop.logText().find("(" ORVANE_BUILD_NUMBER ")"), std::string::npos) << desktop.logText();
    EXPECT_NE(desktop.run({ "--no-such-option" }), 0);
    // Nothing was started.
    EXPECT_EQ(desktop.logText().find("helper version"), std::string::npos);
}

// A shell without a display, such as one over ssh, can ask and quit.
TEST_F(ApplicationProcessTest, OptionsWorkWithoutADisplay)
{
    auto first = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();
    Desktop terminal(sandbox, sandbox.root() / "run");
    terminal.platform = "xcb";
    EXPECT_EQ(terminal.run({ "--help" }), 0);
    EXPECT_NE(terminal.logText().find("--quit"), std::string::npos) << terminal.logText();
    EXPECT_EQ(terminal.run({ "--version" }), 0);
    EXPECT_NE(terminal.logText().find("(" ORVANE_BUILD_NUMBER ")"), std::string::npos);
    EXPECT_EQ(terminal.run({ "--no-such-option" }), 1);
    EXPECT_NE(terminal.logText().find("Unknown option 'no-such-option'"), std::string::npos);
    EXPECT_EQ(terminal.run({ "--quit" }), 0);
    EXPECT_NE(terminal.logText().find("Orvane Tamrix is quitting."), std::string::npos);
    EXPECT_TRUE(first->waitUntilExited(true, 10s));
    EXPECT_EQ(terminal.logText().find("display"), std::string::npos) << terminal.logText();
}

// A reset would otherwise leave the application running over a removed root,
// out of reach of --quit, whose instance follows the root.
TEST_F(ApplicationProcessTest, RunScriptsResetQuitsTheRunningApplicationFirst)
{
    if (fs::path(ORVANE_BIN_DIR) != fs::path(ORVANE_SOURCE_DIR) / "build/ci/bin")
        GTEST_SKIP() << "scripts/run quits through the ci build";
    auto first = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();
    // scripts/run's sandbox is this one.
    const auto data = sandbox.root() / "data";
    fs::create_directories(data / "orvane-tamrix");
    fs::create_directory_symlink(sandbox.root(), data / "orvane-tamrix/sandbox");

    auto reset = desktop.startProgram(
        ORVANE_SOURCE_DIR "/scripts/run", { "--reset" }, { "XDG_DATA_HOME=" + data.string() });
    ASSERT_TRUE(reset->waitUntilExited(true, 30s));
    EXPECT_EQ(reset->exitCode(), 0) << desktop.logText();
    EXPECT_TRUE(first->waitUntilExited(true, 10s)) << desktop.logText();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "orvane-tamrix/sandbox")));
}

// A second run while one runs says what happened, not how to reach a
// virtual screen that is already gone.
TEST_F(ApplicationProcessTest, RunScriptsSecondRunSaysTheApplicationIsAlreadyRunning)
{
    if (fs::path(ORVANE_BIN_DIR) != fs::path(ORVANE_SOURCE_DIR) / "build/ci/bin")
        GTEST_SKIP() << "scripts/run starts the ci build";
    if (runShell("command -v Xvfb trayer >/dev/null") != 0)
        GTEST_SKIP()
            << "scripts/run needs Xvfb and trayer without a display (scripts/bootstrap installs them)";
    // scripts/run's sandbox is this one.
    const auto data = sandbox.root() / "data";
    fs::create_directories(data / "orvane-tamrix");
    fs::create_directory_symlink(sandbox.root(), data / "orvane-tamrix/sandbox");
    const std::vector<std::string> environment { "XDG_DATA_HOME=" + data.string() };
    auto first = desktop.startProgram(ORVANE_SOURCE_DIR "/scripts/run", { "--yes" }, environment);
    // On every path the application quits, so the first run ends its virtual screen itself.
    struct Reset {
        std::function<void()> run;
        ~Reset() { run(); }
    } reset { [&] {
        auto quit = desktop.startProgram(ORVANE_SOURCE_DIR "/scripts/run", { "--reset" }, environment);
        EXPECT_TRUE(quit->waitUntilExited(true, 30s));
        EXPECT_TRUE(first->waitUntilExited(true, 30s));
    } };
    // Without a display of its own, the application logs beside the sandbox.
    const auto applicationLog = sandbox.root() / "orvane-tamrix.log";
    ASSERT_TRUE(
        waitFor([&] { return readFile(applicationLog).find("helper version = ") != std::string::npos; }, 60s))
        << desktop.logText() << readFile(applicationLog);
    // The first run has said all it says.
    ASSERT_TRUE(waitFor([&] { return desktop.logText().find("Ctrl-C here") != std::string::npos; }, 30s))
        << desktop.logText();
    const auto before = desktop.logText().size();
    auto second = desktop.startProgram(ORVANE_SOURCE_DIR "/scripts/run", {}, environment);
    ASSERT_TRUE(second->waitUntilExited(true, 60s)) << desktop.logText();
    EXPECT_EQ(second->exitCode(), 0) << desktop.logText();
    const auto said = desktop.logText().substr(before);
    EXPECT_NE(said.find("Orvane Tamrix is already running; its menu is shown (log: "), std::string::npos)
        << said;
    EXPECT_EQ(said.find("virtual screen"), std::string::npos) << said;
}

TEST_F(ApplicationProcessTest, RunScriptsOptionErrorsSayWhoAndWhere)
{
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>> {
             { "--plug-receiver", "r2" }, { "--screenshot" }, { "--no-such-option" } }) {
        SCOPED_TRACE(arguments.front());
        std::error_code ignored;
        fs::remove(desktop.log(), ignored);
        auto run = desktop.startProgram(ORVANE_SOURCE_DIR "/scripts/run", arguments, {});
        ASSERT_TRUE(run->waitUntilExited(true, 10s));
        EXPECT_EQ(run->exitCode(), 2);
        EXPECT_TRUE(desktop.logText().starts_with("scripts/run: ")) << desktop.logText();
        EXPECT_NE(desktop.logText().find("scripts/run --help"), std::string::npos) << desktop.logText();
    }
}

TEST_F(ApplicationProcessTest, QuitWithoutARunningInstanceSaysSo)
{
    EXPECT_EQ(desktop.run({ "--quit" }), 1);
    EXPECT_NE(desktop.logText().find("Orvane Tamrix is not running."), std::string::npos)
        << desktop.logText();
}

TEST_F(ApplicationProcessTest, SecondStartTellsTheRunningInstanceAndLeaves)
{
    auto first = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();

    EXPECT_EQ(desktop.run({}), 0);
    EXPECT_NE(desktop.logText().find("Orvane Tamrix is already running"), std::string::npos)
        << desktop.logText();
    // The second start brought up nothing of its own: no second daemon check.
    EXPECT_EQ(desktop.versionAnswers(), 1u);
    EXPECT_FALSE(first->waitUntilExited(false, 0ms));
    EXPECT_TRUE(desktop.helperListed());

    // An instance on another system root is another instance, even in the same runtime folder.
    SandboxRoot other;
    Desktop elsewhere(other, sandbox.root() / "run");
    auto second = elsewhere.start();
    ASSERT_TRUE(elsewhere.waitUntilReady()) << elsewhere.logText();
    EXPECT_EQ(elsewhere.run({ "--quit" }), 0);
    ASSERT_TRUE(second->waitUntilExited(true, 10s));

    EXPECT_FALSE(first->waitUntilExited(false, 0ms));
    EXPECT_EQ(desktop.run({ "--quit" }), 0);
    ASSERT_TRUE(first->waitUntilExited(true, 10s));
    EXPECT_EQ(first->exitCode(), 0);
}

// A start registers the rights, before its toolkit is up, in the user's language.
TEST_F(ApplicationProcessTest, TheRightsAreRegisteredInTheUsersLanguage)
{
    auto application = desktop.start({}, "de_DE.UTF-8");
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();
    const auto rights = nlohmann::json::parse(readFile(sandbox.path("/var/db/auth.json")));
    EXPECT_EQ(rights.at("rights").at("com.kestrum.mac.orvane.helper.loadAgents").at("description"),
        "OrvaneServices versucht, alle Agenten zu starten.");
    EXPECT_EQ(desktop.run({ "--quit" }), 0);
    ASSERT_TRUE(application->waitUntilExited(true, 10s));
}

// Without a runtime folder the instance lives in a private folder of the
// user's cache, where no other user can take its names first.
TEST(ApplicationInstanceTest, WithoutARuntimeFolderTheInstanceKeepsToTheUsersCache)
{
    SandboxRoot sandbox;
    Desktop desktop(sandbox, {});
    auto first = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();
    const auto folder = sandbox.root() / "home/.cache/orvane-tamrix";
    struct stat info { };
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(desktop.run({}), 0);
    EXPECT_NE(desktop.logText().find("Orvane Tamrix is already running"), std::string::npos)
        << desktop.logText();
    EXPECT_EQ(desktop.run({ "--quit" }), 0);
    ASSERT_TRUE(first->waitUntilExited(true, 10s));
    // The toolkit finds its runtime folder there too, and its lines share the log's format.
    EXPECT_EQ(desktop.logText().find("XDG_RUNTIME_DIR"), std::string::npos) << desktop.logText();
    const std::regex logLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Orvane Tamrix\[\d+\] .*)");
    std::istringstream lines(desktop.logText());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Orvane Tamrix is ")) {
            EXPECT_TRUE(std::regex_match(line, logLine)) << line;
        }
    }

    // A cache folder that others may enter is not used for it.
    ::chmod(folder.c_str(), 0755);
    auto second = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady(2)) << desktop.logText();
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(desktop.run({ "--quit" }), 0);
    ASSERT_TRUE(second->waitUntilExited(true, 10s));
}

// Whatever sits where the lock belongs, a start that asks never waits on it.
TEST_F(ApplicationProcessTest, APipeInTheLocksPlaceHoldsNoStart)
{
    auto first = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();
    fs::path lock;
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "run"))
        if (entry.path().extension() == ".lock")
            lock = entry.path();
    ASSERT_FALSE(lock.empty());
    EXPECT_EQ(desktop.run({ "--quit" }), 0);
    ASSERT_TRUE(first->waitUntilExited(true, 10s));

    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(desktop.run({ "--quit" }), 1) << desktop.logText();
}

// The lock of an instance that was killed is in nobody's way, though its file stays.
TEST_F(ApplicationProcessTest, AKilledInstanceLeavesNoLockBehind)
{
    auto killed = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    ASSERT_TRUE(killed->waitUntilExited(true));

    auto next = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady(2)) << desktop.logText();
    EXPECT_EQ(desktop.run({}), 0);
    EXPECT_NE(desktop.logText().find("Orvane Tamrix is already running"), std::string::npos)
        << desktop.logText();
    EXPECT_EQ(desktop.run({ "--quit" }), 0);
    ASSERT_TRUE(next->waitUntilExited(true, 10s));
    EXPECT_EQ(next->exitCode(), 0);
}

// What a killed application left of a firmware download is gone by the next
// start; nothing else in the temporary folder is touched, nor what a link names.
TEST_F(ApplicationProcessTest, TheNextStartRemovesAKilledOnesFirmwareFolder)
{
    const auto temporary = sandbox.path("/tmp");
    const auto left = temporary / "orvane-firmware-0123456789abcdef";
    writeFile(left / "firmware.ozf", "half an image");
    writeFile(temporary / "another/file", "kept");
    writeFile(sandbox.root() / "elsewhere/file", "kept");
    fs::create_directory_symlink(sandbox.root() / "elsewhere", temporary / "orvane-firmware-link");

    auto application = desktop.start();
    ASSERT_TRUE(desktop.waitUntilReady()) << desktop.logText();
    EXPECT_TRUE(waitFor([&] { return !fs::exists(left); }, 10s));
    EXPECT_TRUE(fs::exists(temporary / "another/file"));
    EXPECT_TRUE(fs::is_symlink(temporary / "orvane-firmware-link"));
    EXPECT_TRUE(fs::exists(sandbox.root() / "elsewhere/file"));
    EXPECT_EQ(desktop.run({ "--quit" }), 0);
    ASSERT_TRUE(application->waitUntilExited(true, 10s));
}

// Quitting must never leave the daemon loaded: start, quit, look, many times.
class QuitUnloadsTest : public ApplicationProcessTest, public ::testing::WithParamInterface<int> { };

TEST_P(QuitUnloadsTest, EveryQuitUnloadsTheDaemon)
{
    constexpr int kRuns = 25;
    for (int run = 1; run <= kRuns; ++run) {
        auto application = desktop.start();
        ASSERT_TRUE(desktop.waitUntilReady(static_cast<std::size_t>(run)))
            << desktop.logText()
            << readFile(sandbox.path("/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log"));
        ASSERT_TRUE(desktop.helperListed());
        ASSERT_EQ(desktop.run({ "--quit" }), 0) << desktop.logText();
        ASSERT_TRUE(application->waitUntilExited(true, 10s)) << "run " << run;
        ASSERT_EQ(application->exitCode(), 0) << "run " << run;
        ASSERT_FALSE(desktop.helperListed()) << "run " << run << "\n" << desktop.logText();
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, QuitUnloadsTest, ::testing::Range(1, 5),
    [](const ::testing::TestParamInfo<int>& info) { return "shard" + std::to_string(info.param); });

} // namespace
} // namespace orvane::testing
