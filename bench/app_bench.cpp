// The application's start-up and idle memory on the sandbox, beside a minimal
// tray application with the same menu, both on one virtual screen in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/LaunchedProgram.h"
#include "bench/RatioReporter.h"
#include "tests/fixtures/SandboxRoot.h"

// Launches the application and a minimal tray program in turn and prints the ratios of their
// median start-up times and idle memory. measure() prepares preferences, a sandbox and a screen,
// stores the resulting variables in programEnvironment, and makes unmeasured launches before it
// registers the benchmarks. launchUntilReady() is the one way a measured program is started: it
// waits for a log line and hands back the running program with that line's arrival time. startUp()
// and idleMemory() turn this into iteration times and counters, which the RatioReporter collects
// for the final division. A signal sets a shared flag, after which no ratio is printed.
extern char** environ;

namespace {

using namespace orvane;
using namespace orvane::bench;
using namespace std::chrono_literals;

// These become repetitions of one launch each, so the median is taken over 10 start-ups and over 5
// memory readings.
constexpr int kStartLaunches = 10;
constexpr int kMemoryLaunches = 5;
constexpr auto kIdleTime = 2s;
constexpr auto kReadyLimit = 30s;
constexpr auto kInstallLimit = 60s;
constexpr auto kScreenLimit = 10s;

// Serves twice: as the ready line of the installing launch, and as the version_ms milestone of the
// measured ones.
constexpr std::string_view kHelperAnswered = "helper version = ";

// What one measured program is, and how it tells that its menu is ready.
struct Subject {
    std::string name;
    std::string program;
    // The first line with this text marks the menu as ready.
    std::string readyLine;
    // Lines that show how far the start-up had got, as counters in ms.
    std::vector<std::pair<std::string, std::string>> milestones;
    // Lines that must not come before the menu is ready: the run would not be a start-up.
    std::vector<std::string> forbiddenLines;
};

double milliseconds(Clock::duration duration)
{
    // The floating-point duration keeps fractions that a cast to whole milliseconds would drop:
    // 1500 microseconds give 1.5.
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The caller's environment without what would point a program elsewhere:
// another display or bus, other preferences, or a preloaded library that the
// daemon's peer check refuses.
std::vector<std::string> inheritedEnvironment()
{
    // These are compared as whole names, so DISPLAY does not also remove a variable that merely
    // starts with it. Several of them are set anew later; dropping the inherited entry first keeps
    // one name from appearing twice with different values.
    static const std::vector<std::string_view> dropped = { "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
        "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER", "XDG_CONFIG_HOME",
        "XDG_RUNTIME_DIR", "QT_LOGGING_RULES", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT" };
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        // For "DISPLAY=:0" the name is "DISPLAY". An entry without '=' makes find() return npos,
        // and substr() then takes the whole text as the name.
        const auto name = text.substr(0, text.find('='));
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end())
            result.emplace_back(text);
    }
    return result;
}

std::vector<std::string> with(std::vector<std::string> environment, const std::vector<std::string>& extra)
{
    // The environment came in by value, so the caller's list stays as it was. measure() and
    // VirtualScreen::start() both extend the same inherited list and rely on that.
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

// Xvfb on a display number it picks itself, with a tray host on it; Qt's
// offscreen platform where Xvfb cannot be started. Stops both when it goes.
class VirtualScreen {
public:
    // Leaves m_settings and m_description filled on every return path, so the caller needs no
    // error check: a missing Xvfb or tray host changes the description, not the control flow.
    void start(const std::vector<std::string>& environment)
    {
        // With -displayfd, Xvfb chooses a free display and writes its number to descriptor 3 once
        // it accepts connections. Descriptor 3 is therefore the one read here, which keeps the
        // server's messages on the standard streams apart from the number.
        auto server = LaunchedProgram::start(
            { { "Xvfb", "-displayfd", "3", "-screen", "0", "1024x640x24", "-nolisten", "tcp" }, environment,
                { 3 } });
        std::optional<LaunchedProgram::Line> number;
        if (server)
            number = (*server)->waitForLine("", Clock::now() + kScreenLimit);
        // Only a line made entirely of digits counts as a display number: "99" is taken, while an
        // error text or an empty line leads to the offscreen platform.
        if (!number || number->text.empty()
            || number->text.find_first_not_of("0123456789") != std::string::npos) {
            m_settings = { "QT_QPA_PLATFORM=offscreen" };
            m_description = "offscreen (Xvfb could not be started: "
                + (server ? std::string("no display number") : server.error()) + ")";
            return;
        }
        // Moving the server into the member keeps it running after this function. On the earlier
        // return it is still a local and goes with it.
        m_server = std::move(*server);
        const std::string display = "DISPLAY=:" + number->text;
        // Set before the tray host is tried, because a screen without a tray host is still used:
        // the return below must leave valid settings behind.
        m_settings = { display, "QT_QPA_PLATFORM=xcb" };
        m_description = "xcb on :" + number->text;

        const auto screenEnvironment = with(environment, { display });
        auto trayHost
            = LaunchedProgram::start({ { "trayer", "--edge", "top", "--align", "right", "--widthtype",
                                           "request", "--height", "28", "--SetDockType", "true" },
                screenEnvironment, {} });
        if (!trayHost) {
            m_description += " without a tray host (" + trayHost.error() + ")";
            return;
        }
        m_trayHost = std::move(*trayHost);
        // Started is not the same as visible, so the window is searched for until it exists. An
        // interruption also ends the wait by returning true, which is why the flag is tested again
        // afterwards: otherwise an interrupted wait would be described as a tray host that showed.
        const bool shown
            = testing::waitFor(
                  [&] {
                      return interrupted
                          || runQuietly(
                              { { "xdotool", "search", "--class", "trayer" }, screenEnvironment, {} }, 2s);
                  },
                  kScreenLimit)
            && !interrupted;
        m_description += shown ? " with a tray host" : " (the tray host did not show in time)";
    }
    ~VirtualScreen()
    {
        // The tray host is a client of the X server, so it goes first. The members' own reverse
        // order of destruction would end it first too; the explicit calls keep that independent of
        // how the members are declared.
        m_trayHost.reset();
        m_server.reset();
    }

    // The variables that put a Qt program on this screen.
    const std::vector<std::string>& settings() const { return m_settings; }
    const std::string& description() const { return m_description; }

private:
    std::unique_ptr<LaunchedProgram> m_server;
    std::unique_ptr<LaunchedProgram> m_trayHost;
    std::vector<std::string> m_settings;
    std::string m_description;
};

// A private folder for the preferences and the runtime folder, removed at the end.
class WorkFolder {
public:
    WorkFolder()
    {
        // mkdtemp() replaces the six X characters in place, so it needs a writable string of its
        // own. On failure m_path stays empty, which measure() checks and the destructor respects.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane app bench XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~WorkFolder()
    {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the process.
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would name the same folder, and the first of the two to be destroyed would remove it
    // under the other.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Filled by measure() once the screen is known and read by each launchUntilReady(). It must be
// complete before the first launch, and stays unchanged afterwards so that both programs run under
// equal conditions.
std::vector<std::string> programEnvironment;

// Owns the running program together with the moment its ready line arrived. Letting a Ready go out
// of scope ends the program, which the unmeasured launches use instead of calling stop().
struct Ready {
    std::unique_ptr<LaunchedProgram> program;
    Clock::time_point at;
};

// Fails with a readable text when the program cannot be started, when the ready line does not come
// within the limit, or when a forbidden line came first. On failure the program is still owned by
// the local and does not outlive the call.
Expected<Ready> launchUntilReady(const Subject& subject, Clock::duration limit = kReadyLimit)
{
    auto program = LaunchedProgram::start({ { subject.program }, programEnvironment, { 1, 2 } });
    if (!program)
        return Expected<Ready>::failure(subject.name + " could not be started: " + program.error());
    // Refers to the object behind the pointer, so it stays valid for the checks below while the
    // pointer itself is moved only in the return.
    auto& launched = **program;
    auto line = launched.waitForLine(subject.readyLine, Clock::now() + limit);
    if (!line)
        return Expected<Ready>::failure(subject.name + " did not log \"" + subject.readyLine
            + "\" in time; it logged:\n" + launched.output());
    // Arrival times decide, not mere presence. With the menu ready at 800 ms, a forbidden line at
    // 300 ms fails the launch and one at 900 ms does not; an equal time counts as too early.
    for (const auto& forbidden : subject.forbiddenLines) {
        if (auto early = launched.firstLine(forbidden); early && early->arrived <= line->arrived)
            return Expected<Ready>::failure(
                subject.name + " logged \"" + early->text + "\" before its menu was ready");
    }
    return Ready { std::move(*program), line->arrived };
}

// Measures from the program's start to the arrival of its ready line. The time is set by hand, so
// stopping the program and looking up milestones cost nothing in the result.
void startUp(benchmark::State& state, const Subject& subject)
{
    for (auto _ : state) {
        auto ready = launchUntilReady(subject);
        if (!ready) {
            // SkipWithError() does not leave a range-based loop by itself, hence the break. The
            // reporter then files the benchmark under failed.
            state.SkipWithError(ready.error().c_str());
            break;
        }
        const auto started = ready->program->startedAt();
        // Manual times are given in seconds: a launch ready after 850 ms sets 0.85, which the
        // millisecond unit chosen at registration turns back into 850.
        state.SetIterationTime(std::chrono::duration<double>(ready->at - started).count());
        for (const auto& [counter, text] : subject.milestones) {
            // A milestone that was not logged leaves its counter unset rather than failing the
            // launch, as only the ready line is required.
            if (auto line = ready->program->firstLine(text))
                state.counters[counter] = milliseconds(line->arrived - started);
        }
        ready->program->stop();
    }
}

// Reads the memory figures from a program left alone for kIdleTime after its menu was ready. The
// figures travel as counters, since a benchmark's time cannot carry them.
void idleMemory(benchmark::State& state, const Subject& subject)
{
    for (auto _ : state) {
        auto ready = launchUntilReady(subject);
        if (!ready) {
            state.SkipWithError(ready.error().c_str());
            break;
        }
        auto& program = *ready->program;
        // Manual timing needs a time for the iteration, so the start-up is given. It plays no part
        // in the memory ratio.
        state.SetIterationTime(std::chrono::duration<double>(ready->at - program.startedAt()).count());
        // Waiting by reading keeps the output pipe drained; a program blocked on a full pipe would
        // not be idling. The two seconds count from the ready line, not from the moment this line
        // is reached.
        program.readUntil(ready->at + kIdleTime);
        const auto rss = statusKiB(program.pid(), "VmRSS");
        const auto anonymous = statusKiB(program.pid(), "RssAnon");
        const auto files = statusKiB(program.pid(), "RssFile");
        // running() is asked after the figures were read, so a program that ended during the
        // readings is rejected too.
        if (interrupted || !rss || !anonymous || !files || !program.running()) {
            state.SkipWithError(
                (subject.name + ": no memory figures (it ended, or the run was interrupted)").c_str());
            break;
        }
        state.counters["rss_kib"] = static_cast<double>(*rss);
        state.counters["anon_kib"] = static_cast<double>(*anonymous);
        state.counters["file_kib"] = static_cast<double>(*files);
        program.stop();
    }
}

void onSignal(int)
{
    // A handler may do very little, so it only sets the flag. The waits and the checks after them
    // act on it, and the normal return path then cleans up.
    interrupted = true;
}

// The error code from creating the folder is not examined: without the folder no file can appear,
// and the final check reports that as false.
bool writeJson(const std::filesystem::path& file, const nlohmann::json& value)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    testing::writeFile(file, value.dump(4) + "\n");
    return std::filesystem::is_regular_file(file, error);
}

// Returns the exit status. The locals are destroyed in reverse order, so the screen goes before
// the sandbox and the private folder last, after the programs that used it.
int measure(const std::string& applicationProgram)
{
    WorkFolder work;
    if (work.path().empty()) {
        std::fprintf(stderr, "app_bench: no private folder\n");
        return 1;
    }
    testing::SandboxRoot sandbox;
    const auto config = work.path() / "config";
    const auto runtime = work.path() / "runtime";
    std::error_code error;
    std::filesystem::create_directories(runtime, error);
    // Qt and other users of XDG_RUNTIME_DIR expect a folder that its owner alone can enter.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, error);
    // No modal question on start: it would hold up the launch being measured.
    if (!writeJson(
            config / "orvane-tamrix" / "deployment.json", { { "SystemRoot", sandbox.root().string() } })
        || !writeJson(
            config / "orvane-tamrix" / "defaults.json", { { "NotRunningWarningEnabled", false } })) {
        std::fprintf(stderr, "app_bench: the preferences could not be written under %s\n", config.c_str());
        return 1;
    }

    const auto inherited = inheritedEnvironment();
    VirtualScreen screen;
    screen.start(inherited);
    std::printf("platform: %s; sandbox: %s\n", screen.description().c_str(), sandbox.root().c_str());
    programEnvironment = with(inherited, screen.settings());
    programEnvironment.push_back("XDG_CONFIG_HOME=" + config.string());
    programEnvironment.push_back("XDG_RUNTIME_DIR=" + runtime.string());

    // Ready once its main thread has put the daemon's first status answer into the menu.
    programEnvironment.push_back("QT_LOGGING_RULES=orvane.milestones.info=true");
    // The milestones split the start-up at two daemon answers. The forbidden lines reject a launch
    // that had to install the daemon or whose version query failed, since its time would include
    // more than a start-up.
    const Subject application { "the application", applicationProgram, "service status applied",
        { { "version_ms", std::string(kHelperAnswered) }, { "status_ms", "Status helper success" } },
        { "helper install", "helper version proxy failed" } };
    const Subject minimal { "the minimal tray application", MINIMAL_TRAY, "menu ready", {}, {} };

    // The first launch installs the daemon; the measured ones find it current.
    {
        // Installation is expected here, so nothing is forbidden and the limit is kInstallLimit.
        // The surrounding block ends this launch before the next one starts.
        const Subject installing { "the application", applicationProgram, std::string(kHelperAnswered), {},
            {} };
        auto installed = launchUntilReady(installing, kInstallLimit);
        if (!installed) {
            std::fprintf(stderr, "app_bench: the daemon was not installed: %s\n", installed.error().c_str());
            return 1;
        }
    }
    // One unmeasured launch of each, so that both start from the same warm caches.
    for (const auto* subject : { &application, &minimal }) {
        // The result lives only as long as the if statement, so the first program has ended before
        // the second starts. For the application this is also the first launch checked against the
        // forbidden lines.
        if (auto warm = launchUntilReady(*subject); !warm) {
            std::fprintf(stderr, "app_bench: %s\n", warm.error().c_str());
            return 1;
        }
    }

    auto manual = [](benchmark::internal::Benchmark* benchmark, int launches) {
        // One launch per repetition, not many iterations in one, because whole repetitions are
        // what the random interleaving shuffles. The median over them is what the reporter keeps.
        benchmark->UseManualTime()->Iterations(1)->Repetitions(launches)->Unit(benchmark::kMillisecond);
    };
    // The lambdas hold references to the subjects, which live in this function until the
    // benchmarks have run.
    manual(benchmark::RegisterBenchmark(
               "start_app", [&](benchmark::State& state) { startUp(state, application); }),
        kStartLaunches);
    manual(benchmark::RegisterBenchmark(
               "start_minimal", [&](benchmark::State& state) { startUp(state, minimal); }),
        kStartLaunches);
    manual(benchmark::RegisterBenchmark(
               "idle_rss_app", [&](benchmark::State& state) { idleMemory(state, application); }),
        kMemoryLaunches);
    manual(benchmark::RegisterBenchmark(
               "idle_rss_minimal", [&](benchmark::State& state) { idleMemory(state, minimal); }),
        kMemoryLaunches);
    RatioReporter collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // One failed benchmark withholds both ratios, even if the other pair finished.
    if (!collector.failed.empty() || interrupted) {
        std::fprintf(stderr, "app_bench: the measurement failed or was interrupted; no ratios\n");
        return 1;
    }
    // A filter may have left a pair out; that ratio is then not printed.
    auto& times = collector.times;
    // Indexing by a name that never ran yields an empty map, so the count() checks below work for
    // filtered benchmarks.
    auto& counters = collector.counters;
    if (times.count("start_app") && times.count("start_minimal")) {
        std::printf(
            "median start-up: application %.1f ms (daemon's version answer at %.1f ms, status answer at "
            "%.1f ms), minimal %.1f ms\n",
            times["start_app"], counters["start_app"]["version_ms"], counters["start_app"]["status_ms"],
            times["start_minimal"]);
        // Both medians are in milliseconds: 840 against 600 prints 1.400, and below 1 the
        // application starts faster.
        printRatio("start_vs_minimal", times["start_app"] / times["start_minimal"]);
    }
    if (counters["idle_rss_app"].count("rss_kib") && counters["idle_rss_minimal"].count("rss_kib")) {
        auto& app = counters["idle_rss_app"];
        auto& yardstick = counters["idle_rss_minimal"];
        std::printf("median idle VmRSS: application %.0f KiB (anonymous %.0f, files %.0f), minimal %.0f KiB "
                    "(anonymous %.0f, files %.0f)\n",
            app["rss_kib"], app["anon_kib"], app["file_kib"], yardstick["rss_kib"], yardstick["anon_kib"],
            yardstick["file_kib"]);
        printRatio("rss_vs_minimal", app["rss_kib"] / yardstick["rss_kib"]);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Launches of the two programs alternate in random order.
    auto arguments = initializeInterleaved(argc, argv);
    const int count = static_cast<int>(arguments.size());
    // Another build of the application can be measured, as long as its
    // folder holds the daemon and the suite's scripts as the build's bin does.
    std::string applicationProgram = ORVANE_APP;
    // Index 0 is the program's name. Google Benchmark has already taken out the options it knows,
    // so anything but --app= is an error.
    for (int index = 1; index < count; ++index) {
        std::string_view argument = arguments[static_cast<std::size_t>(index)];
        if (argument.rfind("--app=", 0) == 0) {
            // The prefix has six characters: "--app=/tmp/x" gives "/tmp/x". If it is given twice,
            // the last one wins.
            applicationProgram = argument.substr(6);
        } else {
            std::fprintf(stderr, "usage: app_bench [benchmark options] [--app=PATH]\n");
            return 2;
        }
    }
    struct sigaction action { };
    // The flags stay zero, so SA_RESTART is off and a blocking call can return with EINTR instead
    // of delaying the reaction to the flag.
    action.sa_handler = onSignal;
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Catching here makes sure the stack is unwound, so the screen and the private folder are
    // cleaned up; for an uncaught exception the language does not promise that.
    try {
        return measure(applicationProgram);
    } catch (const std::exception& failure) {
        // The sandbox fixture reports a failed create-root this way.
        std::fprintf(stderr, "app_bench: %s\n", failure.what());
        return 1;
    }
}
