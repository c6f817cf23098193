// The daemon's costs beside the plain system operations they wrap, over the
// real daemon in a sandbox. Prints one "ratio <name> <value>" line per goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "bench/MachineLoad.h"
#include "bench/RatioReporter.h"
#include "platform/authorization/Authorization.h"
#include "platform/process/Process.h"
#include "shared/WireCodec.h"
#include "tests/fixtures/DaemonFixture.h"
#include "tests/fixtures/PolkitHost.h"

namespace {

using namespace orvane;
using namespace orvane::testing;

struct Sandbox {
    SandboxRoot root;
    Bytes token;
    std::unique_ptr<SyncClient> client;
    pid_t daemon = -1;
};
// Set at the start of main(), before any benchmark can run; the object is a local of main() and is
// not owned here.
Sandbox* sandbox = nullptr;

// Counts the sleeps of each side over a benchmark's iterations.
class WakeUpCount {
public:
    explicit WakeUpCount(benchmark::State& state, bool daemon = true)
        : m_state(state)
        , m_daemon(daemon ? sandbox->daemon : -1)
        , m_clientBefore(bench::wakeUps(::getpid()))
        , m_daemonBefore(daemon ? bench::wakeUps(m_daemon) : 0)
    {
    }
    ~WakeUpCount()
    {
        const auto perCall = [](long long count) {
            return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
        };
        m_state.counters["client_wakeups"] = perCall(bench::wakeUps(::getpid()) - m_clientBefore);
        if (m_daemon > 0)
            m_state.counters["daemon_wakeups"] = perCall(bench::wakeUps(m_daemon) - m_daemonBefore);
    }

private:
    benchmark::State& m_state;
    pid_t m_daemon;
    long long m_clientBefore;
    long long m_daemonBefore;
};

void version(benchmark::State& state)
{
    WakeUpCount count(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(sandbox->client->version());
}

// A raw ping-pong of the version call's frame sizes on a socket pair.
void socketPingPong(benchmark::State& state)
{
    wire::Request request { 1, wire::GetVersionArgs {} };
    const Bytes ask = wire::frame(wire::encodeRequest(request));
    const Bytes answer = wire::frame(wire::encodeReply({ 1, { std::string(ORVANE_BUILD_NUMBER_TEXT) }, {} }));
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([&] {
        std::vector<std::uint8_t> buffer(ask.size());
        while (
            ::recv(fds[1], buffer.data(), buffer.size(), MSG_WAITALL) == static_cast<ssize_t>(buffer.size()))
            ::send(fds[1], answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    std::vector<std::uint8_t> buffer(answer.size());
    {
        // Both threads are the client's here.
        WakeUpCount count(state, false);
        for (auto _ : state) {
            ::send(fds[0], ask.data(), ask.size(), MSG_NOSIGNAL);
            ::recv(fds[0], buffer.data(), buffer.size(), MSG_WAITALL);
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

void execTrue(benchmark::State& state)
{
    WakeUpCount count(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(sandbox->client->execWaiting("true", sandbox->token));
}

// The daemon of a tree whose setting says host, asking the real polkitd on a
// bus of its own (which answers root without its rules, but over the bus
// for every check all the same).
struct HostSandbox {
    PolkitHost polkit { "polkit.addRule(function(action, subject) { return polkit.Result.YES; });\n",
        POLKIT_POLICY };
    SandboxRoot root;
    std::unique_ptr<SyncClient> client;
};
HostSandbox* host = nullptr;

void execTrueOnHost(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(host->client->execWaiting("true", sandbox->token));
}

// The host daemon answering a privileged command, or why not.
std::string startHost(HostSandbox& environment)
{
    if (!environment.polkit.ready)
        return "polkitd did not start";
    installHostDaemon(environment.root,
        std::filesystem::path(ORVANE_BIN_DIR) / "com.kestrum.mac.orvane.helper", std::to_string(::getuid()),
        environment.polkit.address);
    if (!waitFor([&] { return socketAnswers(environment.root); }))
        return "the daemon did not start: " + helperLog(environment.root);
    environment.client = std::make_unique<SyncClient>(socketPath(environment.root));
    const auto answer = environment.client->execWaiting("true", sandbox->token);
    if (answer.error)
        return describe(answer.error) + "\n" + helperLog(environment.root);
    return {};
}

// The counterpart of execTrue(): the same command, started directly by this process.
void spawnTrue(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(process::run("/bin/sh", { "-c", "true" }));
}

void sudoTrue(benchmark::State& state)
{
    // With -n, sudo fails instead of asking for a password, so the run cannot hang at a prompt.
    for (auto _ : state)
        benchmark::DoNotOptimize(process::run("/usr/bin/sudo", { "-n", "/bin/sh", "-c", "true" }));
}

// With an odd number the median is a single measured repetition, the fifth of nine in order of
// size.
constexpr int kRepetitions = 9;

// 67108864 bytes are 64 * 1024 * 1024, or 64 MiB. Both large-output benchmarks use this one
// string, so they move the same amount.
const std::string kLargeOutput = "head -c 67108864 /dev/zero";

void execLargeOutput(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(sandbox->client->execWaiting(kLargeOutput, sandbox->token));
}

void pipeLargeOutput(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(process::run("/bin/sh", { "-c", kLargeOutput }));
}

// Returns the resident size in KiB, or -1 if the status text has no VmRSS line.
long residentKiB(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The label takes six characters. From "VmRSS:   5120 kB" stol() gets "   5120 kB", skips
        // the blanks and stops after the digits, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// RSS of the smallest accept() server with one connection open.
long baselineResidentKiB(const SandboxRoot& root)
{
    const std::string socket = (root.root() / "baseline.sock").string();
    // The child either becomes the server or leaves through _exit(), which skips the exit handlers
    // and stream buffers copied from the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(ACCEPT_BASELINE, ACCEPT_BASELINE, socket.c_str(), nullptr);
        ::_exit(127);
    }
    // The server creates this file when it binds, and there is nothing to connect to before that.
    waitFor([&] { return std::filesystem::exists(socket); });
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::copy(socket.begin(), socket.end(), address.sun_path);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Gives the server time to accept the connection and block again, the same pause the daemon
    // gets in main().
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Read while the descriptor is still open, so that the server holds its connection as the
    // daemon holds the client's. Only then is it ended and reaped.
    long rss = residentKiB(pid);
    ::close(fd);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return rss;
}

} // namespace

int main(int argc, char** argv)
{
    bench::BackgroundLoad load(bench::takeLoadOption(argc, argv));
    Sandbox environment;
    sandbox = &environment;
    installDaemon(environment.root, std::filesystem::path(ORVANE_BIN_DIR) / "com.kestrum.mac.orvane.helper");
    if (!waitFor([&] { return socketAnswers(environment.root); })) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", helperLog(environment.root).c_str());
        return 1;
    }
    authorization::AuthorizationServices services { SystemRoot(environment.root.root()) };
    authorization::AuthorizationRef reference = nullptr;
    authorization::AuthorizationExternalForm form;
    services.create(&reference);
    services.makeExternalForm(reference, &form);
    environment.token.assign(form.bytes.begin(), form.bytes.end());
    environment.client = std::make_unique<SyncClient>(socketPath(environment.root));

    // Idle memory first: one connection open, one version query served.
    environment.client->version();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    environment.daemon = daemonPid(environment.root);
    const long daemonRss = residentKiB(environment.daemon);
    const long baselineRss = baselineResidentKiB(environment.root);

    // The host's backends where a private polkitd can run.
    std::unique_ptr<HostSandbox> hostEnvironment;
    std::string noHost = "needs root, unshare -m, polkitd, dbus-daemon and busctl";
    if (canRunPolkitHost()) {
        hostEnvironment = std::make_unique<HostSandbox>();
        noHost = startHost(*hostEnvironment);
        if (noHost.empty())
            host = hostEnvironment.get();
    }

    const bool haveSudo = std::filesystem::exists("/usr/bin/sudo");
    // Many short repetitions in random order: each ratio compares medians
    // taken over the same stretch of the shared machine's load.
    auto repeated = [](benchmark::internal::Benchmark* benchmark) {
        return benchmark->Repetitions(kRepetitions)->MinTime(0.1)->ReportAggregatesOnly(true);
    };
    repeated(benchmark::RegisterBenchmark("version", version));
    repeated(benchmark::RegisterBenchmark("socket_pingpong", socketPingPong));
    repeated(benchmark::RegisterBenchmark("exec_true", execTrue));
    repeated(benchmark::RegisterBenchmark("spawn_true", spawnTrue));
    if (host)
        repeated(benchmark::RegisterBenchmark("exec_true_host", execTrueOnHost));
    if (haveSudo)
        repeated(benchmark::RegisterBenchmark("sudo_true", sudoTrue));
    for (auto [name, function] :
        { std::pair<const char*, void (*)(benchmark::State&)> { "exec_64MiB", execLargeOutput },
            { "pipe_64MiB", pipeLargeOutput } })
        benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
    auto arguments = bench::initializeInterleaved(argc, argv);
    if (arguments.size() > 1) {
        std::fprintf(stderr, "usage: helper_bench [--load] [benchmark options]\n");
        return 2;
    }
    bench::RatioReporter collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    auto& t = collector.times;
    bench::printRatio("version_vs_socket", t["version"] / t["socket_pingpong"]);
    bench::printRatio("exec_vs_spawn", t["exec_true"] / t["spawn_true"]);
    if (haveSudo)
        bench::printRatio("exec_vs_sudo", t["exec_true"] / t["sudo_true"]);
    else
        std::printf("ratio exec_vs_sudo n/a (sudo is not installed)\n");
    if (host) {
        bench::printRatio("host_exec_vs_exec", t["exec_true_host"] / t["exec_true"]);
        std::printf("exec_true %.1f us on the stand-ins, %.1f us on the host's backends (polkit); "
                    "rss host daemon %ld KiB after its checks\n",
            t["exec_true"] / 1e3, t["exec_true_host"] / 1e3, residentKiB(daemonPid(host->root)));
    } else {
        std::printf("ratio host_exec_vs_exec n/a (%s)\n", noHost.c_str());
    }
    // Throughput: at least 1 means as fast as reading the pipe directly.
    bench::printRatio("output_vs_pipe", t["pipe_64MiB"] / t["exec_64MiB"]);
    bench::printRatio("rss_vs_accept", static_cast<double>(daemonRss) / static_cast<double>(baselineRss));
    std::printf("rss daemon %ld KiB, accept() baseline %ld KiB\n", daemonRss, baselineRss);
    bench::printMachine(load.threads());
    std::printf("baseline socket_pingpong %.1f us, spawn_true %.1f us, pipe_64MiB %.1f ms\n",
        t["socket_pingpong"] / 1e3, t["spawn_true"] / 1e3, t["pipe_64MiB"]);
    auto& c = collector.counters;
    std::printf("wakeups per call: version client %.2f daemon %.2f, socket_pingpong %.2f, "
                "exec_true client %.2f daemon %.2f\n",
        c["version"]["client_wakeups"], c["version"]["daemon_wakeups"],
        c["socket_pingpong"]["client_wakeups"], c["exec_true"]["client_wakeups"],
        c["exec_true"]["daemon_wakeups"]);
    return 0;
}
