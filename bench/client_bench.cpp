// A status query from the application's main thread to its completion there,
// over the real daemon in a sandbox, beside the daemon-side work alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include <QCoreApplication>
#include <QEventLoop>

#include "SigningAnchor.h"
#include "app/core/HelperToolClient.h"
#include "bench/RatioReporter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/Process.h"
#include "tests/fixtures/SandboxRoot.h"

namespace {

using namespace orvane;
using namespace orvane::testing;

// Times a status query that leaves the main thread, reaches the daemon and comes back, and divides
// it by the time of a plain shell listing. main() builds a sandbox, installs the daemon through
// the same client that is measured, loads three agents and then runs both benchmarks. Callbacks
// finish by posting to the main queue, and runUntil() turns the event loop until that post has
// run. The benchmark functions reach the client through a global pointer that must be set before
// they run.
const Strings kLabels
    = { "com.kestrum.orvane.controlmanager.agent", "com.kestrum.orvane.triggermanager.agent",
          "com.kestrum.orvane.actionmanager.agent", "com.kestrum.orvane.serialportmanager.agent",
          "com.kestrum.orvane.bluetooth.agent", "com.kestrum.orvane.videomanager.agent",
          "com.kestrum.orvane.imageprocessingmanager.agent", "com.kestrum.orvane.mqttmanager.agent",
          "com.kestrum.orvane.appservice.agent", "com.kestrum.orvane.coordinator.agent",
          "com.kestrum.orvane.mcpserver.agent", "com.kestrum.orvane.logsmanager.agent" };

// Benchmarks are registered as plain function pointers and can capture nothing. The object belongs
// to main() and outlives the runs.
HelperToolClient* client = nullptr;

// Runs the main event loop until `done` is set from the main queue.
void runUntil(bool& done)
{
    // WaitForMoreEvents sleeps until an event arrives, so the flag has to be set by an event on
    // this thread. Setting it directly from another thread would neither wake the loop nor be free
    // of a data race.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void statusQuery(benchmark::State& state)
{
    for (auto _ : state) {
        bool done = false;
        // The callback refers to a local flag, which is sound because runUntil() does not return
        // before the posted lambda has set it. The posting is part of the measured time: the query
        // counts as complete only when the main thread knows.
        client->checkAgentStatusWithNames(
            kLabels, [&done](std::optional<StatusArray> statuses, OptionalError) {
                benchmark::DoNotOptimize(statuses);
                dispatch::mainAsync([&done] { done = true; });
            });
        runUntil(done);
    }
}

void shellListing(benchmark::State& state)
{
    // The shell finds launchctl through PATH, which main() points at the sandbox before the runs.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            process::run("/bin/sh", { "-c", "launchctl list | grep com.kestrum.orvane." }));
}

} // namespace

int main(int argc, char** argv)
{
    // Has to exist before the first runUntil(), as the installation below already needs the event
    // loop.
    QCoreApplication app(argc, argv);
    SandboxRoot sandbox;
    HelperToolClient::Environment environment { SystemRoot(sandbox.root()), ORVANE_BIN_DIR,
        ORVANE_BUILD_NUMBER, ::getuid(),
        { std::vector<std::uint8_t>(std::begin(kSigningAnchorKey), std::end(kSigningAnchorKey)),
            "com.kestrum.mac.orvane.helper", ORVANE_TEAM_IDENTIFIER } };
    HelperToolClient helperClient(std::move(environment));
    client = &helperClient;

    bool installed = false;
    OptionalError failure;
    // The error is stored before the flag is posted, so it is in place when runUntil() returns and
    // the check below reads it.
    helperClient.installHelper([&](OptionalError error) {
        failure = error;
        dispatch::mainAsync([&installed] { installed = true; });
    });
    runUntil(installed);
    if (failure) {
        std::fprintf(stderr, "installation failed: %s\n", describe(failure).c_str());
        return 1;
    }
    // Three agents running, as the daemon would list them.
    for (const char* name : { "coordinator", "mqttmanager", "serialportmanager" })
        runShell(sandbox.launchctl() + " load "
            + shellWord(
                sandbox
                    .path("/Library/LaunchDaemons/com.kestrum.orvane." + std::string(name) + ".agent.plist")
                    .string()));
    // The shell alone sees the same launchctl as the daemon does.
    ::setenv("PATH", sandbox.jobPath().c_str(), 1);

    // Short repetitions in random order, compared by their medians.
    for (auto [name, function] :
        { std::pair<const char*, void (*)(benchmark::State&)> { "status_query", statusQuery },
            { "shell_listing", shellListing } })
        benchmark::RegisterBenchmark(name, function)
            ->Repetitions(9)
            ->MinTime(0.2)
            ->ReportAggregatesOnly(true);
    // The program's name always remains, so a size of 1 means that the library knew all the
    // options; a greater one means that something was left over.
    if (bench::initializeInterleaved(argc, argv).size() > 1) {
        std::fprintf(stderr, "usage: client_bench [benchmark options]\n");
        return 2;
    }
    bench::RatioReporter collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Both medians use the same default unit, so it cancels out: 300 against 1500 prints 0.200,
    // and below 1 the query beats the shell.
    bench::printRatio("status_vs_shell", collector.times["status_query"] / collector.times["shell_listing"]);
    // Unloaded while the sandbox still exists, since the locals are destroyed only after this.
    helperClient.unloadHelper();
    return 0;
}
