#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <QCoreApplication>
#include <QTest>

#include "SigningAnchor.h"
#include "app/core/HelperToolClient.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "shared/ShellWords.h"
#include "tests/fixtures/DaemonFixture.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/SandboxRoot.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBundle = ORVANE_BIN_DIR;
const fs::path kOtherBundles = ORVANE_TEST_BUNDLES;
// The order matters: statuses come back by position, so { 2, 0 } means 2 for the coordinator and 0
// for the mqttmanager.
const Strings kLabels = { "com.kestrum.orvane.coordinator.agent", "com.kestrum.orvane.mqttmanager.agent" };

// Serves Qt events while it polls, so a completion queued to the main thread can run; a plain
// blocking wait would hold it up until the time ran out. Gives false if the condition is still
// unmet then.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

// What one completion was given, and where it ran.
struct Completion {
    // Counts the calls instead of flagging one, so that a test can also see that a callback ran
    // just once or not at all.
    std::atomic<int> calls { 0 };
    std::mutex mutex;
    std::optional<StatusArray> statuses;
    std::optional<std::string> output;
    OptionalError error;
    bool onMainThread = false;

    HelperToolClient::ErrorCompletion errorCompletion()
    {
        // The callback keeps a plain pointer to this Completion, which therefore has to stay alive
        // for as long as the callback may still run.
        return [this](OptionalError e) { record(std::nullopt, std::nullopt, std::move(e)); };
    }
    HelperToolClient::StatusCompletion statusCompletion()
    {
        return [this](std::optional<StatusArray> s, OptionalError e) {
            record(std::move(s), std::nullopt, std::move(e));
        };
    }
    HelperToolClient::OutputCompletion outputCompletion()
    {
        return [this](std::optional<std::string> o, OptionalError e) {
            record(std::nullopt, std::move(o), std::move(e));
        };
    }
    // Returns at the first call and does not wait for further ones; false means that none came in
    // time.
    bool wait()
    {
        return waitUntil([this] { return calls.load() > 0; });
    }

private:
    void record(std::optional<StatusArray> s, std::optional<std::string> o, OptionalError e)
    {
        {
            std::lock_guard lock(mutex);
            statuses = std::move(s);
            output = std::move(o);
            error = std::move(e);
            // Asked here because this still runs on the thread that the client chose for the
            // callback.
            onMainThread = dispatch::isMainThread();
        }
        // Raised last: whoever sees a count above zero finds the other fields filled in, which is
        // why the tests read them after wait() without taking the mutex.
        ++calls;
    }
};

class HelperToolClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripts = sandbox.root() / "Resources";
        fs::create_directories(scripts);
        // The stub starts nothing and just prints a line for the first of kLabels. That is where
        // the start command's { 2, 0 } comes from: the label printed here gives 2, the one left
        // out gives 0.
        writeFile(scripts / "loadAgents.sh",
            "#!/bin/sh\nprintf '123\\t0\\tcom.kestrum.orvane.coordinator.agent\\n'\n", true);
        writeFile(scripts / "unloadAgents.sh", "#!/bin/sh\nexit 0\n", true);
        writeFile(scripts / "Uninstall.sh", "#!/bin/sh\nexit 0\n", true);
    }
    void TearDown() override
    {
        // The sandbox unloads whatever still runs.
        client.reset();
    }

    std::unique_ptr<HelperToolClient> makeClient(
        const fs::path& bundle = kBundle, std::optional<uid_t> rootOwner = std::nullopt)
    {
        HelperToolClient::Environment environment { SystemRoot(sandbox.root(), rootOwner), bundle,
            ORVANE_BUILD_NUMBER, ::getuid(),
            { std::vector<std::uint8_t>(std::begin(kSigningAnchorKey), std::end(kSigningAnchorKey)),
                "com.kestrum.mac.orvane.helper", ORVANE_TEAM_IDENTIFIER } };
        return std::make_unique<HelperToolClient>(std::move(environment));
    }

    // Installs the daemon of `bundle` with the real installer.
    void install(const fs::path& bundle)
    {
        // A separate client, gone when this returns, so the client under test starts without a
        // connection or a remembered version.
        auto installer = makeClient(bundle);
        Completion done;
        installer->installHelper(done.errorCompletion());
        ASSERT_TRUE(done.wait());
        ASSERT_FALSE(done.error) << describe(done.error);
    }

    void denyEveryRight()
    {
        // Changes the rules in place while the daemon is already running. It is not restarted, so
        // the test that uses this also relies on new rules taking effect without that.
        const auto database = sandbox.path("/var/db/auth.json");
        auto document = nlohmann::json::parse(readFile(database));
        for (auto& [name, right] : document["rights"].items())
            right["rule"] = "deny";
        writeFile(database, document.dump());
    }

    SandboxRoot sandbox;
    LogCapture logs;
    fs::path scripts;
    std::unique_ptr<HelperToolClient> client;
};

// The log lines trace the path: the version query finds no daemon, the installation follows, and
// the version is then read from the new daemon.
TEST_F(HelperToolClientTest, InstallsAMissingDaemonAfterOneSecond)
{
    client = makeClient();
    Completion done;
    const auto start = std::chrono::steady_clock::now();
    client->installHelperIfNecessary(scripts.string(), done.errorCompletion());
    ASSERT_TRUE(done.wait());
    // Just a lower bound, since the installation itself takes time on top of the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(done.error) << describe(done.error);
    EXPECT_TRUE(logs.has("helper version proxy failed, "));
    EXPECT_TRUE(logs.has("helper install success\n"));
    EXPECT_TRUE(logs.has("helper version = " ORVANE_BUILD_NUMBER "\n"));
    EXPECT_EQ(client->helperVersion(), ORVANE_BUILD_NUMBER);
    EXPECT_FALSE(client->needsInstallHelper());
}

TEST_F(HelperToolClientTest, CurrentDaemonIsKeptAndCompletesOnTheMainQueue)
{
    install(kBundle);
    client = makeClient();
    // Drops the lines of install() above, whose own "helper install success" would fail the last
    // check.
    logs.clear();
    Completion done;
    client->installHelperIfNecessary(scripts.string(), done.errorCompletion());
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.error);
    EXPECT_TRUE(done.onMainThread);
    EXPECT_FALSE(logs.has("helper install"));
}

TEST_F(HelperToolClientTest, DaemonOfAnotherBuildIsReplaced)
{
    // 1439 and 1441 lie on either side of 1440 and the third name begins with it; a daemon of any
    // of the three has to be replaced.
    for (const char* other : { "1439", "1441", "1440-space" }) {
        SCOPED_TRACE(other);
        install(kOtherBundles / other);
        client = makeClient();
        logs.clear();
        Completion done;
        // The suite's real Uninstall.sh removes the old daemon.
        client->installHelperIfNecessary(ORVANE_SOURCE_DIR "/sandbox/suite", done.errorCompletion());
        ASSERT_TRUE(done.wait());
        EXPECT_FALSE(done.error) << describe(done.error);
        EXPECT_TRUE(logs.has("uninstall helper success\n"));
        EXPECT_TRUE(logs.has("helper will be invalidated\n"));
        EXPECT_TRUE(logs.has("helper install success\n"));
        EXPECT_EQ(client->helperVersion(), ORVANE_BUILD_NUMBER);
        // Asks the daemon over a connection of its own, since the client's remembered version
        // alone would not show what is really running.
        SyncClient direct(socketPath(sandbox));
        EXPECT_EQ(direct.version().value, ORVANE_BUILD_NUMBER);
        // Ends this round's client before the next round installs another daemon over the current
        // one.
        client.reset();
    }
}

TEST_F(HelperToolClientTest, FailedUninstallStopsTheUpdate)
{
    install(kOtherBundles / "1439");
    // Replaces the fixture's stub, which reports success.
    writeFile(scripts / "Uninstall.sh", "#!/bin/sh\nexit 1\n", true);
    client = makeClient();
    logs.clear();
    Completion done;
    client->installHelperIfNecessary(scripts.string(), done.errorCompletion());
    // The log line is the sign to wait for, because a stopped update never calls its completion.
    ASSERT_TRUE(waitUntil([&] { return logs.has("uninstall helper failed, "); }));
    // A continued update would install after its one-second delay; over twice that, nothing may come.
    EXPECT_FALSE(waitUntil([&] { return done.calls.load() > 0 || logs.has("helper install"); }, 2500));
    EXPECT_EQ(done.calls.load(), 0);
    EXPECT_FALSE(logs.has("helper install"));
    EXPECT_EQ(client->helperVersion(), "1439");
}

TEST_F(HelperToolClientTest, FailedInstallationCompletesWithItsError)
{
    const fs::path unsignedBundle = sandbox.root() / "unsigned bundle";
    fs::create_directories(unsignedBundle);
    // Copies the executable alone; nothing that lies beside it in the bundle comes along, and the
    // installation has to fail for it.
    fs::copy_file(
        kBundle / "com.kestrum.mac.orvane.helper", unsignedBundle / "com.kestrum.mac.orvane.helper");
    client = makeClient(unsignedBundle);
    Completion done;
    client->installHelperIfNecessary(scripts.string(), done.errorCompletion());
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(done.error);
    EXPECT_TRUE(done.onMainThread);
    EXPECT_TRUE(logs.has("helper install failed, " + done.error->localizedDescription));
    // A failed installation must leave no daemon at the installed path.
    EXPECT_FALSE(fs::exists(sandbox.path("/Library/PrivilegedHelperTools/com.kestrum.mac.orvane.helper")));
}

// The package's application leaves the daemon to the package: one of another
// build is neither uninstalled nor replaced, and a missing one is not
// installed; either is said.
TEST_F(HelperToolClientTest, PackagedApplicationNeverInstallsADaemon)
{
    const fs::path packaged = sandbox.root() / "packaged bundle";
    fs::create_directories(packaged);
    for (const char* program : { "com.kestrum.mac.orvane.helper", "com.kestrum.mac.orvane.helper.sig" })
        fs::copy_file(kBundle / program, packaged / program);
    writeFile(packaged / "backends.json", "{\"Backends\": \"host\"}\n");
    const auto installed = sandbox.path("/Library/PrivilegedHelperTools/com.kestrum.mac.orvane.helper");
    for (bool running : { true, false }) {
        SCOPED_TRACE(running ? "a daemon of another build runs" : "no daemon");
        if (running)
            install(kOtherBundles / "1439");
        client = makeClient(packaged);
        logs.clear();
        Completion done;
        client->installHelperIfNecessary(scripts.string(), done.errorCompletion());
        ASSERT_TRUE(done.wait());
        ASSERT_TRUE(done.error);
        EXPECT_EQ(done.error->code, servicemanagement::kErrorPackagedHelper);
        EXPECT_TRUE(done.error->localizedDescription.starts_with(running
                ? "The helper tool installed by the package is another version: 1439, "
                  "not " ORVANE_BUILD_NUMBER
                : "The helper tool installed by the package does not answer on its socket"))
            << done.error->localizedDescription;
        EXPECT_FALSE(logs.has("uninstall helper"));
        EXPECT_FALSE(logs.has("helper install success"));
        if (running) {
            EXPECT_EQ(client->helperVersion(), "1439");
            EXPECT_EQ(SyncClient(socketPath(sandbox)).version().value, "1439");
            client.reset();
            runShell(sandbox.launchctl() + " unload "
                + shellWord(
                    sandbox.path("/Library/LaunchDaemons/com.kestrum.mac.orvane.helper.plist").string()));
            fs::remove(installed);
        } else {
            EXPECT_FALSE(fs::exists(installed));
        }
    }
}

// The first status query rides behind the version answer: sent only once the
// version is known, answered after it, and dropped unsent without a daemon.
TEST_F(HelperToolClientTest, StatusBehindTheVersionAnswer)
{
    // The round without a daemon has to come first: both share one sandbox, and a daemon once
    // installed would still be there.
    for (const bool daemon : { false, true }) {
        SCOPED_TRACE(daemon ? "daemon installed" : "no daemon");
        if (daemon)
            install(kBundle);
        logs.clear();
        std::vector<std::string> order;
        // Written out instead of calling makeClient(), because this environment has one more
        // member, the result of connectAhead(), which is made before the client exists.
        HelperToolClient::Environment environment { SystemRoot(sandbox.root()), kBundle, ORVANE_BUILD_NUMBER,
            ::getuid(),
            { std::vector<std::uint8_t>(std::begin(kSigningAnchorKey), std::end(kSigningAnchorKey)),
                "com.kestrum.mac.orvane.helper", ORVANE_TEAM_IDENTIFIER },
            HelperToolClient::connectAhead(SystemRoot(sandbox.root())) };
        client = std::make_unique<HelperToolClient>(std::move(environment));
        std::mutex mutex;
        // A direct connection runs the slot at once on the thread that emits the signal. A queued
        // one could note "version" after "status" although the version came first.
        QObject::connect(
            client.get(), &HelperToolClient::helperVersionChanged, client.get(),
            [&] {
                std::lock_guard lock(mutex);
                order.push_back("version");
            },
            Qt::DirectConnection);
        Completion status;
        // Handed over before the version is asked for; the query waits until updateHelperVersion()
        // below brings an answer.
        client->checkAgentStatusBehindVersion(kLabels, [&](std::optional<StatusArray> s, OptionalError e) {
            {
                std::lock_guard lock(mutex);
                order.push_back("status");
            }
            // Comes after the push, because it raises the counter that the test waits for; the
            // other way round, the order could be compared before "status" was in it.
            status.statusCompletion()(std::move(s), std::move(e));
        });
        Completion version;
        client->updateHelperVersion(version.errorCompletion());
        ASSERT_TRUE(version.wait());
        ASSERT_TRUE(status.wait());
        EXPECT_EQ(order, (std::vector<std::string> { "version", "status" }));
        // Without a daemon the dropped query still completes, with an error, so its caller is not
        // left waiting.
        EXPECT_EQ(bool(status.error), !daemon);
        if (daemon) {
            EXPECT_EQ(status.statuses, (StatusArray { 0, 0 }));
            EXPECT_EQ(logs.count("Status helper success\n"), 1);
        } else {
            EXPECT_EQ(logs.count("Status helper"), 0);
        }
        // Taken once: the next version answer brings no status.
        Completion again;
        client->updateHelperVersion(again.errorCompletion());
        ASSERT_TRUE(again.wait());
        // Lets anything queued for the main thread run first, so that a second status completion
        // would be counted below.
        QCoreApplication::processEvents();
        EXPECT_EQ(status.calls.load(), 1);
        client.reset();
    }
}

// One row per command method: how to call it and what it logs.
struct CommandCase {
    const char* name;
    std::function<void(HelperToolClient&, Completion&, const std::string& scripts)> call;
    const char* success;
    // The start of a line that goes on with the error's description; it is expected when the
    // daemon answers but refuses, while the next one is for a daemon that cannot be reached.
    const char* failed;
    const char* proxyFailed;
};

// Several rows share the "Status helper" texts, so the logs must be cleared between rows.
// Uninstall stays last because it makes the client forget its version, and its text for an
// unreachable daemon is the success line, as there is nothing left to remove.
const CommandCase kCommands[] = {
    { "start",
        [](HelperToolClient& c, Completion& d, const std::string& s) {
            c.startServiceWithPath(s, kLabels, { "true", "true" }, d.statusCompletion());
        },
        "Start helper success\n", "Start helper failed, ", "Start helper proxy failed, " },
    { "stop",
        [](HelperToolClient& c, Completion& d, const std::string& s) {
            c.stopServiceWithPath(s, d.errorCompletion());
        },
        "Stop helper success\n", "Stop helper failed, ", "Stop helper proxy failed, " },
    { "status",
        [](HelperToolClient& c, Completion& d, const std::string&) {
            c.checkAgentStatusWithNames(kLabels, d.statusCompletion());
        },
        "Status helper success\n", "Status helper failed, ", "Status helper proxy failed, " },
    { "certificates",
        [](HelperToolClient& c, Completion& d, const std::string&) {
            c.setUseClientCertificates(true, d.errorCompletion());
        },
        "Status helper success\n", "Status helper failed, ", "Status helper proxy failed, " },
    { "exec",
        [](HelperToolClient& c, Completion& d, const std::string&) {
            c.execShellCommand("echo hello", d.outputCompletion());
        },
        "Status helper success\n", "Status helper failed, ", "Status helper proxy failed, " },
    { "uninstall",
        [](HelperToolClient& c, Completion& d, const std::string& s) {
            c.uninstallHelper(s, d.errorCompletion());
        },
        "uninstall helper success\n", "uninstall helper failed, ", "uninstall helper success\n" },
};

TEST_F(HelperToolClientTest, CommandsOnSuccess)
{
    install(kBundle);
    client = makeClient();
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.name);
        logs.clear();
        Completion done;
        command.call(*client, done, scripts.string());
        ASSERT_TRUE(done.wait());
        EXPECT_FALSE(done.error) << describe(done.error);
        // Unlike installHelperIfNecessary(), the single commands complete away from the main
        // thread, so their callers must not touch main-thread objects directly.
        EXPECT_FALSE(done.onMainThread);
        EXPECT_TRUE(logs.has(command.success));
        if (std::string(command.name) == "start") {
            EXPECT_EQ(done.statuses, (StatusArray { 2, 0 }));
        }
        if (std::string(command.name) == "status") {
            // Zeros although start reported 2 before, since the stub script started no agent.
            EXPECT_EQ(done.statuses, (StatusArray { 0, 0 }));
        }
        if (std::string(command.name) == "exec") {
            EXPECT_EQ(done.output, "hello\n");
        }
    }
    EXPECT_EQ(client->helperVersion(), std::nullopt) << "uninstall forgets the version";
}

// A root of the user's own making names paths of the user's choosing: its
// links may lead to the real daemon's socket, which the client then leaves
// alone, and nothing is run.
TEST_F(HelperToolClientTest, ARootOfTheUsersOwnIsServedOnlyByADaemonOfThatUser)
{
    install(kBundle);
    const auto ran = sandbox.root() / "ran";
    for (const uid_t owner : { ::geteuid() + 1, ::geteuid() }) {
        SCOPED_TRACE("root owned by uid " + std::to_string(owner));
        client = makeClient(kBundle, owner);
        Completion done;
        client->execShellCommand("touch " + shellWord(ran.string()), done.outputCompletion());
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(!done.error, owner == ::geteuid()) << describe(done.error);
        EXPECT_EQ(fs::exists(ran), owner == ::geteuid());
    }
}

TEST_F(HelperToolClientTest, CommandsWhoseRightIsDenied)
{
    install(kBundle);
    client = makeClient();
    denyEveryRight();
    // Set by hand, as no version was asked for yet; without a value the check after the loop could
    // not tell a kept version from a forgotten one.
    client->setHelperVersion("1440");
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.name);
        logs.clear();
        Completion done;
        command.call(*client, done, scripts.string());
        ASSERT_TRUE(done.wait());
        ASSERT_TRUE(done.error);
        EXPECT_EQ(done.error->code, -60005);
        EXPECT_TRUE(logs.has(command.failed + done.error->localizedDescription));
        if (std::string(command.name) == "status") {
            EXPECT_EQ(done.statuses, (StatusArray { 0, 0 })) << "zeros come with the error";
        }
    }
    EXPECT_EQ(client->helperVersion(), "1440") << "a failed uninstall keeps the version";
    // Takes no completion, so its end has to be found out through the command that follows.
    client->unloadHelper();
    // The connection's commands are served in order: once the next one answers, the unload was refused.
    Completion after;
    client->updateHelperVersion(after.errorCompletion());
    ASSERT_TRUE(after.wait());
    SyncClient direct(socketPath(sandbox));
    EXPECT_EQ(direct.version().value, ORVANE_BUILD_NUMBER) << "a refused unload does nothing";
}

TEST_F(HelperToolClientTest, CommandsWithoutADaemon)
{
    client = makeClient();
    client->setHelperVersion("1440");
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.name);
        logs.clear();
        Completion done;
        command.call(*client, done, scripts.string());
        ASSERT_TRUE(done.wait());
        EXPECT_TRUE(logs.has(command.proxyFailed));
        if (std::string(command.name) == "uninstall") {
            EXPECT_FALSE(done.error) << "uninstalling a daemon that is gone succeeds";
        } else {
            ASSERT_TRUE(done.error);
            EXPECT_EQ(done.error->domain, "OrvaneXPCErrorDomain");
            // No statuses at all here, whereas a denied right gives zeros: a caller can tell an
            // unreachable daemon from a refusing one.
            EXPECT_FALSE(done.statuses);
            EXPECT_FALSE(done.output);
        }
    }
    EXPECT_EQ(client->helperVersion(), std::nullopt);
    // The status row above logged the same text, which would satisfy the wait below before the
    // unload had failed.
    logs.clear();
    client->unloadHelper();
    EXPECT_TRUE(waitUntil([&] { return logs.has("Status helper proxy failed, "); }));
}

TEST_F(HelperToolClientTest, EveryVersionAssignmentNotifies)
{
    install(kBundle);
    client = makeClient();
    // Atomic because the direct connection may run the slot on a thread other than the test's.
    std::atomic<int> notifications { 0 };
    auto observation = QObject::connect(
        client.get(), &HelperToolClient::helperVersionChanged, client.get(), [&] { ++notifications; },
        Qt::DirectConnection);
    // Both rounds get the same version from the same daemon, so the second notification shows that
    // an unchanged value is announced too.
    for (int i = 0; i < 2; ++i) {
        Completion done;
        client->updateHelperVersion(done.errorCompletion());
        ASSERT_TRUE(done.wait());
    }
    EXPECT_EQ(notifications.load(), 2);
    // The slot refers to the local counter, and the client lives on until TearDown(), so the
    // connection must end before the counter does.
    QObject::disconnect(observation);
}

TEST_F(HelperToolClientTest, UnloadInvalidatesAndTheNextCommandFailsUntilReinstalled)
{
    install(kBundle);
    client = makeClient();
    Completion first;
    client->updateHelperVersion(first.errorCompletion());
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(client->helperToolConnection());

    client->unloadHelper();
    ASSERT_TRUE(waitUntil([&] { return logs.has("helper connection invalidated\n"); }));
    EXPECT_FALSE(client->helperToolConnection());

    // The daemon is gone, and a command does not bring it back: it fails, and the version learned
    // before is forgotten.
    Completion failing;
    client->updateHelperVersion(failing.errorCompletion());
    ASSERT_TRUE(failing.wait());
    EXPECT_TRUE(failing.error);
    EXPECT_EQ(client->helperVersion(), std::nullopt);

    // Gives the failed command's connection time to go away before the installation needs a new
    // one; the checks below decide the test, so the result is not looked at.
    waitUntil([&] { return !client->helperToolConnection(); });
    Completion reinstalled;
    client->installHelper(reinstalled.errorCompletion());
    ASSERT_TRUE(reinstalled.wait());
    EXPECT_FALSE(reinstalled.error) << describe(reinstalled.error);
    // No version query is made here after the installation, so installHelper() itself must have
    // filled this in.
    EXPECT_EQ(client->helperVersion(), ORVANE_BUILD_NUMBER);
}

TEST(HelperToolClientLocal, ConfigurationIsReadWithoutTheDaemon)
{
    SandboxRoot sandbox;
    // The last member is left empty, since nothing is installed and no daemon is spoken to in this
    // test.
    HelperToolClient::Environment environment { SystemRoot(sandbox.root()), kBundle, ORVANE_BUILD_NUMBER,
        ::getuid(), {} };
    HelperToolClient client(std::move(environment));
    const auto config = sandbox.path("/Library/Application Support/Tamrix/ctrlmgr/config/config.json");
    writeFile(config, R"({"Client":{"UseClientCertificates":true}})");
    EXPECT_TRUE(client.useClientCertificates());
    fs::remove(config);
    // The same client is asked again after the file is gone, which shows that the setting is read
    // anew and not remembered; a missing file counts as false.
    EXPECT_FALSE(client.useClientCertificates());
    EXPECT_FALSE(client.readConfig());
}

} // namespace
} // namespace orvane::testing
