#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <pwd.h>
#include <sys/stat.h>

#include "platform/authorization/Authorization.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/DaemonFixture.h"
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

// The real polkitd on a bus of its own, judging by the package's actions and
// one rules file of the test's, which stand in its folders in a mount
// namespace of its own.
class PolkitHost {
public:
    explicit PolkitHost(const std::string& rules)
    {
        fs::create_directories(m_folder.path() / "actions");
        fs::create_directories(m_folder.path() / "rules");
        fs::create_directories(m_folder.path() / "none");
        fs::copy_file(POLKIT_POLICY, m_folder.path() / "actions/com.kestrum.mac.orvane.helper.policy");
        writeFile(m_folder.path() / "rules/10-test.rules", rules);
        ::chmod(m_folder.path().c_str(), 0755);
        const auto bus = m_folder.path() / "bus";
        address = "unix:path=" + bus.string();
        writeFile(m_folder.path() / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>"
                + address
                + "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        m_bus = std::make_unique<ChildProcess>(
            ChildOptions { { "/bin/sh", "-c",
                               "exec dbus-daemon --nofork --nosyslog --config-file="
                                   + shellWord((m_folder.path() / "bus.conf").string()) + " 2>/dev/null" },
                {}, std::nullopt, false });
        if (!waitFor([&] { return fs::exists(bus); }))
            return;
        const auto in = [&](const char* name) { return shellWord((m_folder.path() / name).string()); };
        m_polkit = std::make_unique<ChildProcess>(ChildOptions {
            { "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind " + in("actions") + " /usr/share/polkit-1/actions && mount --bind "
                    + in("rules") + " /etc/polkit-1/rules.d && mount --bind " + in("none")
                    + " /usr/share/polkit-1/rules.d && exec /usr/lib/polkit-1/polkitd --no-debug >"
                    + in("polkitd.log") + " 2>&1" },
            { "DBUS_SYSTEM_BUS_ADDRESS=" + address }, std::nullopt, false });
        ready = waitFor([&] {
            return runShell("busctl --address=" + shellWord(address)
                       + " status org.freedesktop.PolicyKit1 >/dev/null 2>&1")
                == 0;
        });
    }

    // Polkit gone from the bus: nobody answers its name.
    void stopPolkit()
    {
        ::kill(m_polkit->pid(), SIGKILL);
        m_polkit->waitUntilExited(true);
    }

    std::string address;
    bool ready = false;

private:
    TempFolder m_folder { "orvane-polkit-", "/tmp" };
    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<ChildProcess> m_polkit;
};

// The daemon of a tree whose setting says host asks polkit for the right of
// each privileged command of a client that another user runs (polkit grants
// root everything, so the client is not root).
TEST(Polkit, DecidesEachPrivilegedCommand)
{
    auto user = desktopUser();
    if (!user)
        GTEST_SKIP()
            << "needs root: for a mount namespace in which the test's polkit files stand, and to run "
               "the client as the unprivileged user "
            << kUser;
    if (runShell("unshare -m true 2>/dev/null") != 0 || !fs::exists("/usr/lib/polkit-1/polkitd")
        || runShell("command -v dbus-daemon busctl >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare -m, polkitd, dbus-daemon and busctl (scripts/bootstrap installs them)";

    const std::string allow = "polkit.addRule(function(action, subject) {\n"
                              "    if (action.id == \"com.kestrum.mac.orvane.helper.execshellcommand\")\n"
                              "        return polkit.Result.YES;\n"
                              "});\n";
    const std::string deny = "polkit.addRule(function(action, subject) {\n"
                             "    if (action.id == \"com.kestrum.mac.orvane.helper.execshellcommand\")\n"
                             "        return polkit.Result.NO;\n"
                             "});\n";
    struct Case {
        const char* name;
        std::string rules;
        bool polkitAnswers;
        std::string reply;
    };
    const Case cases[] = {
        { "an allowed right runs", allow, true, "output served\n" },
        { "a denied right is refused", deny, true, "error -60005" },
        { "polkit not answering refuses", allow, false, "error -60005" },
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        PolkitHost polkit(each.rules);
        ASSERT_TRUE(polkit.ready);
        if (!each.polkitAnswers)
            polkit.stopPolkit();

        SandboxRoot sandbox;
        ::chmod(sandbox.root().c_str(), 0755);
        installDaemon(
            sandbox, kDaemon, std::to_string(*user), { { "DBUS_SYSTEM_BUS_ADDRESS", polkit.address } });
        writeFile(sandbox.path("/Library/PrivilegedHelperTools/backends.json"), "{\"Backends\": \"host\"}\n");
        ASSERT_TRUE(waitFor([&] { return socketAnswers(sandbox); })) << helperLog(sandbox);

        // The application as the package installs it: root's, beside its signature.
        TempFolder application("orvane-app-", "/tmp");
        ::chmod(application.path().c_str(), 0755);
        const auto client = application.path() / "orvane-tamrix";
        fs::copy_file(GENUINE_CLIENT, client);
        fs::copy_file(std::string(GENUINE_CLIENT) + ".sig", client.string() + ".sig");
        const auto ran = sandbox.root() / "ran";
        const auto output = sandbox.root() / "client.out";
        writeFile(output, "");
        [[maybe_unused]] int owned = ::chown(output.c_str(), *user, *user);
        ChildProcess running(
            { { "/bin/sh", "-c",
                  "exec " + shellWord(client.string()) + " " + shellWord(socketPath(sandbox).string()) + " "
                      + tokenToHex(makeToken(sandbox)) + " "
                      + shellWord("touch " + shellWord(ran.string()) + "; echo served") + " >"
                      + shellWord(output.string()) + " 2>&1" },
                {}, *user, false });
        EXPECT_TRUE(waitFor(
            [&] {
                const auto text = readFile(output);
                return text.find("output ") != std::string::npos || text.find("error ") != std::string::npos
                    || text.find("no answer") != std::string::npos;
            },
            std::chrono::seconds(60)));
        const auto text = readFile(output);
        EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "version " ORVANE_BUILD_NUMBER "\n" + each.reply + (each.reply.ends_with('\n') ? "" : "\n"))
            << text << helperLog(sandbox);
        EXPECT_EQ(fs::exists(ran), each.reply.starts_with("output"));
    }
}

} // namespace
} // namespace orvane::testing
