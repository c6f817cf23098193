#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>

#include "platform/authorization/Authorization.h"
#include "shared/ErrorValue.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/DaemonFixture.h"
#include "tests/fixtures/PolkitHost.h"
#include "tests/fixtures/SystemUser.h"
#include "tests/fixtures/TempFolder.h"
#include "tests/integration/attack/HexToken.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kDaemon = fs::path(ORVANE_BIN_DIR) / "com.kestrum.mac.orvane.helper";
constexpr const char* kUser = "orvane-desktop";

std::string executableOf(pid_t pid)
{
    std::error_code ignored;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).filename().string();
}

TEST(SystemdUnits, VerifyAndStartTheInstalledDaemon)
{
    if (runShell("command -v systemd-analyze >/dev/null") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/bootstrap installs systemd)";
    TempFolder staging("orvane-units-");
    const auto prefix = staging.path() / "usr";
    ASSERT_EQ(runShell(shellWord(ORVANE_CMAKE) + " --install " + shellWord(ORVANE_BUILD_DIR) + " --prefix "
                  + shellWord(prefix.string()) + " >/dev/null"),
        0);
    const auto units = prefix / "lib/systemd/system";
    const auto service = units / "com.kestrum.mac.orvane.helper.service";
    const auto socket = units / "com.kestrum.mac.orvane.helper.socket";
    // The service names the daemon where the installation put it, beside its setting.
    const auto installed = prefix / "lib/orvane-tamrix/com.kestrum.mac.orvane.helper";
    EXPECT_NE(
        readFile(service).find("ExecStart=" + installed.string() + " --system-root /\n"), std::string::npos)
        << readFile(service);
    EXPECT_TRUE(fs::exists(installed.parent_path() / "backends.json"));
    // The daemon listens where the application connects: /var/run is /run.
    EXPECT_NE(
        readFile(socket).find("ListenStream=/run/com.kestrum.mac.orvane.helper.sock\n"), std::string::npos);
    int status = 0;
    const auto report = shellOutput("SYSTEMD_UNIT_PATH=" + shellWord(units.string())
            + ":/lib/systemd/system systemd-analyze verify " + shellWord(socket.string()) + " "
            + shellWord(service.string()) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report, "");
}

// The daemon started by systemd's own socket activation, on a socket bound at
// its path and at a path that names the same file through a link, as /run
// and /var/run do.
TEST(SocketActivation, TheDaemonStartsWithItsFirstClientAndServesIt)
{
    if (runShell("command -v systemd-socket-activate >/dev/null") != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed (scripts/bootstrap installs systemd)";
    for (bool throughLink : { false, true }) {
        SCOPED_TRACE(throughLink ? "bound at /run, expected at /var/run" : "bound at its own path");
        SandboxRoot sandbox;
        auto listening = socketPath(sandbox);
        if (throughLink) {
            fs::remove_all(sandbox.path("/var/run"));
            fs::create_directories(sandbox.path("/run"));
            fs::create_directory_symlink("../run", sandbox.path("/var/run"));
            listening = sandbox.path("/run/com.kestrum.mac.orvane.helper.sock");
        }
        fs::create_directories(sandbox.path("/var/run"));
        const auto log = sandbox.root() / "daemon.log";
        ChildProcess activation(
            { { "/bin/sh", "-c",
                  "exec systemd-socket-activate -l " + shellWord(listening.string()) + " "
                      + shellWord(kDaemon.string()) + " --system-root " + shellWord(sandbox.root().string())
                      + " --client-uid " + std::to_string(::getuid()) + " >" + shellWord(log.string())
                      + " 2>&1" },
                {}, std::nullopt, false });
        // Bound, but not connected to: a connection would start the daemon.
        ASSERT_TRUE(waitFor([&] {
            std::error_code ignored;
            return fs::is_socket(fs::status(socketPath(sandbox), ignored));
        }));
        // Nothing runs the daemon before a client comes.
        EXPECT_EQ(executableOf(activation.pid()), "systemd-socket-activate");

        // Unlike the unit's PassCredentials=, the tool does not ask for the
        // senders before it listens, so a connection made before the daemon
        // took the socket over sends frames without a sender, which the daemon
        // refuses unanswered; the client then connects again, as the
        // application does.
        std::unique_ptr<SyncClient> client;
        SyncClient::Result<std::string> version;
        waitFor([&] {
            client = std::make_unique<SyncClient>(socketPath(sandbox));
            version = client->version();
            return version.value.has_value();
        });
        ASSERT_TRUE(version.value) << readFile(log);
        EXPECT_EQ(*version.value, ORVANE_BUILD_NUMBER);
        EXPECT_EQ(executableOf(activation.pid()), "com.kestrum.mac.orvane.helper");
        auto statuses = client->status({ "com.kestrum.orvane.coordinator.agent" }, makeToken(sandbox));
        EXPECT_FALSE(statuses.error) << readFile(log);
        EXPECT_TRUE(statuses.value);
        EXPECT_EQ(readFile(log).find("Refusing the passed socket"), std::string::npos) << readFile(log);
    }
}

std::optional<uid_t> desktopUser()
{
    return systemUser(kUser);
}

// A rules file that answers `result` for every right of the daemon's.
std::string everyRight(const std::string& result)
{
    return "polkit.addRule(function(action, subject) {\n"
           "    if (action.id.indexOf(\"com.kestrum.mac.orvane.helper.\") == 0)\n"
           "        "
        + result + ";\n});\n";
}

const std::string kSessionRefusal = std::string("error -60005\n") + kRefusedOutsideActiveSession + "\n";

// The daemon of a tree whose setting says host, asking the polkit of
// `polkit`, and the application as the package installs it (root's, beside
// its signature), run as the desktop user (polkit grants root everything).
class HostDaemon {
public:
    HostDaemon(const PolkitHost& polkit, uid_t user)
        : m_user(user)
    {
        ::chmod(sandbox.root().c_str(), 0755);
        installHostDaemon(sandbox, kDaemon, std::to_string(user), polkit.address);
        ::chmod(m_application.path().c_str(), 0755);
        fs::copy_file(GENUINE_CLIENT, client);
        fs::copy_file(std::string(GENUINE_CLIENT) + ".sig", client.string() + ".sig");
    }

    bool answers() const
    {
        return waitFor([&] { return socketAnswers(sandbox); });
    }

    // The client asks for its version and then for `request`: a shell
    // command, or --every-right; it starts once `go` exists, if given, so
    // that its pid is known before it asks. It writes to `written`, or to
    // `output`.
    std::unique_ptr<ChildProcess> startClient(
        const std::string& request, const fs::path& go = {}, fs::path written = {})
    {
        if (written.empty())
            written = output;
        writeFile(written, "");
        [[maybe_unused]] int owned = ::chown(written.c_str(), m_user, m_user);
        const std::string wait
            = go.empty() ? "" : "until [ -e " + shellWord(go.string()) + " ]; do sleep 0.05; done; ";
        return std::make_unique<ChildProcess>(ChildOptions {
            { "/bin/sh", "-c",
                wait + "exec " + shellWord(client.string()) + " " + shellWord(socketPath(sandbox).string())
                    + " " + tokenToHex(makeToken(sandbox)) + " " + shellWord(request) + " >"
                    + shellWord(written.string()) + " 2>&1" },
            {}, m_user, false });
    }

    // The client's output after its version line, once it has `lines` lines.
    std::string reply(std::size_t lines) const
    {
        waitFor([&] { return std::ranges::count(readFile(output), '\n') >= std::ptrdiff_t(lines + 1); },
            std::chrono::seconds(60));
        const auto text = readFile(output);
        const auto version = "version " ORVANE_BUILD_NUMBER "\n";
        EXPECT_TRUE(text.starts_with(version)) << text;
        return text.starts_with(version) ? text.substr(std::strlen(version)) : text;
    }

    SandboxRoot sandbox;
    const fs::path ran = sandbox.root() / "ran";

private:
    uid_t m_user;
    TempFolder m_application { "orvane-app-", "/tmp" };

public:
    const fs::path client = m_application.path() / "orvane-tamrix";
    const fs::path output = sandbox.root() / "client.out";
};

std::optional<uid_t> polkitUser()
{
    auto user = desktopUser();
    if (user && canRunPolkitHost() && runShell("command -v pkttyagent script >/dev/null") == 0)
        return user;
    return std::nullopt;
}

// The real polkitd with `rules`, and the daemon of a host tree asking it.
struct PolkitSetup {
    PolkitSetup(std::string rules, uid_t user)
        : polkit(std::move(rules), POLKIT_POLICY)
        , daemon(polkit, user)
    {
    }
    PolkitHost polkit;
    HostDaemon daemon;
};

class Polkit : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = polkitUser();
        if (!user)
            GTEST_SKIP()
                << "needs root (for a mount namespace in which the test's polkit files stand, and to "
                   "run the client as the unprivileged user "
                << kUser
                << ") and unshare -m, polkitd, dbus-daemon, busctl, pkttyagent and script "
                   "(scripts/bootstrap installs them)";
    }

    // Polkit and the daemon, both answering.
    void start(std::string rules)
    {
        setup.reset();
        setup = std::make_unique<PolkitSetup>(std::move(rules), *user);
        ASSERT_TRUE(setup->polkit.ready);
        ASSERT_TRUE(setup->daemon.answers()) << helperLog(setup->daemon.sandbox);
    }

    std::optional<uid_t> user;
    std::unique_ptr<PolkitSetup> setup;
};

// The daemon asks polkit for the right of each privileged command, and the
// client learns why a right was refused.
TEST_F(Polkit, DecidesEachPrivilegedCommand)
{

    const std::string shellCommand = "touch ran; echo served";
    std::string everyRefusal;
    for (const char* command : { "loadAgents", "unloadAgents", "uninstall", "checkAgentStatus",
             "setUseClientCertificates", "execShellCommand" })
        everyRefusal += std::string(command) + " error -60005: " + kRefusedOutsideActiveSession + "\n";
    struct Case {
        const char* name;
        std::string rules;
        bool polkitAnswers;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        { "an allowed right runs", everyRight("return polkit.Result.YES"), true, shellCommand,
            "output served\n\n" },
        // The test's client runs in no session of a seat.
        { "a denied right says the client is outside an active session",
            everyRight("return polkit.Result.NO"), true, shellCommand, kSessionRefusal },
        { "every command's refusal carries its cause", everyRight("return polkit.Result.NO"), true,
            "--every-right", everyRefusal },
        { "a right that needs a question nobody can ask", everyRight("return polkit.Result.AUTH_ADMIN"), true,
            shellCommand, "error -60007\nThe operation couldn’t be completed. (OSStatus error -60007.)\n" },
        // The rule README gives an administrator who wants a password asked for.
        { "a password asked for and kept a while, nobody to give it",
            everyRight("return polkit.Result.AUTH_ADMIN_KEEP"), true, shellCommand,
            "error -60007\nThe operation couldn’t be completed. (OSStatus error -60007.)\n" },
        { "polkit not answering refuses", everyRight("return polkit.Result.YES"), false, shellCommand,
            "error -60005\nThe operation couldn’t be completed. (OSStatus error -60005.)\n" },
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_NO_FATAL_FAILURE(start(each.rules));
        auto& [polkit, daemon] = *setup;
        if (!each.polkitAnswers)
            polkit.stopPolkit();
        const auto client = daemon.startClient(each.request == shellCommand
                ? "cd " + shellWord(daemon.sandbox.root().string()) + "; " + shellCommand
                : each.request);
        EXPECT_EQ(daemon.reply(static_cast<std::size_t>(std::ranges::count(each.reply, '\n'))), each.reply)
            << helperLog(daemon.sandbox);
        EXPECT_EQ(fs::exists(daemon.ran), each.reply.starts_with("output"));
    }
}

// The daemon's connections to the bus, by the bus's own count.
int connectionsOf(pid_t pid, const std::string& address)
{
    std::istringstream names(shellOutput(
        "busctl --address=" + shellWord(address) + " list --unique --no-legend --no-pager 2>/dev/null"));
    int count = 0;
    for (std::string line; std::getline(names, line);) {
        std::istringstream fields(line);
        std::string name;
        std::string owner;
        fields >> name >> owner;
        count += owner == std::to_string(pid);
    }
    return count;
}

// Checks of several clients at once share one connection, which stays open
// between checks and is made again once the bus it went to is gone.
TEST_F(Polkit, OneKeptConnectionServesEveryCheck)
{
    ASSERT_NO_FATAL_FAILURE(start(everyRight("return polkit.Result.YES")));
    auto& [polkit, daemon] = *setup;

    const auto served = [&](const std::string& step) {
        SCOPED_TRACE(step);
        std::vector<std::unique_ptr<ChildProcess>> clients;
        std::vector<fs::path> outputs;
        for (int i = 0; i < 4; ++i) {
            outputs.push_back(daemon.sandbox.root() / ("client" + std::to_string(i) + ".out"));
            clients.push_back(daemon.startClient("echo served", {}, outputs.back()));
        }
        for (const auto& output : outputs)
            EXPECT_TRUE(waitFor([&] { return readFile(output).find("output served") != std::string::npos; },
                std::chrono::seconds(60)))
                << readFile(output) << helperLog(daemon.sandbox);
    };
    served("a first round");
    // The socket answers before the daemon runs: it starts with its first client.
    const pid_t pid = daemonPid(daemon.sandbox);
    EXPECT_EQ(connectionsOf(pid, polkit.address), 1);
    served("a second round");
    EXPECT_EQ(connectionsOf(pid, polkit.address), 1);

    polkit.restart();
    ASSERT_TRUE(polkit.ready);
    served("after the bus was started again");
    EXPECT_EQ(connectionsOf(pid, polkit.address), 1);
}

// With an authentication agent for the client, polkit asks it: the daemon
// lets polkit ask. The agent's question is broken off, so the right is
// refused as polkit's no.
TEST_F(Polkit, AnAuthenticationAgentIsAsked)
{
    ASSERT_NO_FATAL_FAILURE(start(everyRight("return polkit.Result.AUTH_ADMIN")));
    auto& [polkit, daemon] = *setup;

    const auto go = polkit.marks / "go";
    const auto registered = polkit.marks / "registered";
    const auto question = polkit.marks / "agent.out";
    const auto client = daemon.startClient("touch " + shellWord(daemon.ran.string()), go);
    // polkit's own agent, on a terminal of its own, for the client's process;
    // it is ended once it asks for the password.
    const auto in = [&](const char* name) { return shellWord((polkit.marks / name).string()); };
    const std::string agentScript = "mkfifo " + in("notify") + " && { pkttyagent --process "
        + std::to_string(client->pid()) + " --notify-fd 3 3>" + in("notify") + " & agent=$!; cat "
        + in("notify") + " >/dev/null; touch " + in("registered") + "; until grep -q Password: "
        + in("agent.out") + "; do sleep 0.05; done; kill $agent; wait $agent; }";
    ChildProcess agent({ { "/bin/sh", "-c",
                             "exec script -qec " + shellWord(agentScript) + " /dev/null </dev/null >"
                                 + in("agent.out") + " 2>&1" },
        { "DBUS_SYSTEM_BUS_ADDRESS=" + polkit.address }, std::nullopt, false });
    ASSERT_TRUE(waitFor([&] { return fs::exists(registered); })) << readFile(question);
    writeFile(go, "");

    EXPECT_EQ(daemon.reply(2), kSessionRefusal) << readFile(question) << helperLog(daemon.sandbox);
    EXPECT_NE(readFile(question).find("AUTHENTICATING FOR com.kestrum.mac.orvane.helper.execshellcommand"),
        std::string::npos)
        << readFile(question);
    EXPECT_FALSE(fs::exists(daemon.ran));
}

// A client that ends while polkit decides gets nothing, though polkit says
// yes: its pid may already name another process.
TEST_F(Polkit, AClientGoneBeforeTheAnswerIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(
        start("polkit.addRule(function(action, subject) {\n"
              "    if (action.id.indexOf(\"com.kestrum.mac.orvane.helper.\") != 0)\n"
              "        return;\n"
              "    polkit.spawn([\"/bin/sh\", \"-c\", \"touch @MARKS@/asked; while test -d /proc/\"\n"
              "        + subject.pid + \"; do sleep 0.05; done\"]);\n"
              "    return polkit.Result.YES;\n"
              "});\n"));
    auto& [polkit, daemon] = *setup;
    const auto mark = polkit.marks / "asked";

    auto client = daemon.startClient("touch " + shellWord(daemon.ran.string()));
    ASSERT_TRUE(waitFor([&] { return fs::exists(mark); }, std::chrono::seconds(30)))
        << readFile(daemon.output) << helperLog(daemon.sandbox);
    ::kill(client->pid(), SIGKILL);
    client->waitUntilExited(true);

    EXPECT_TRUE(waitFor([&] { return helperLog(daemon.sandbox).find("refused") != std::string::npos; },
        std::chrono::seconds(30)))
        << helperLog(daemon.sandbox);
    EXPECT_FALSE(fs::exists(daemon.ran));
}

} // namespace
} // namespace orvane::testing
