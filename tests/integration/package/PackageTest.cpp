#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

#include "platform/authorization/Authorization.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"
#include "tests/integration/attack/HexToken.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBase = fs::path(ORVANE_BUILD_DIR) / "nspawn-base";

// The first `count` lines of `text`, without their last line end: what a
// client printed before it was ended.
std::string firstLines(const std::string& text, int count)
{
    std::size_t end = 0;
    for (int line = 0; line < count && end != std::string::npos; ++line)
        end = text.find('\n', end == 0 && line == 0 ? 0 : end + 1);
    return text.substr(0, end);
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The package of this build, made once for the whole program by CPack from
// the build tree, as scripts/package makes it.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        output = std::make_unique<TempFolder>("orvane-package-");
        int status = 0;
        const auto report = shellOutput("umask 022; " + shellWord(ORVANE_CPACK) + " -G DEB --config "
                + shellWord(std::string(ORVANE_BUILD_DIR) + "/CPackConfig.cmake") + " -B "
                + shellWord(output->path().string()) + " 2>&1",
            &status);
        for (const auto& entry : fs::directory_iterator(output->path()))
            if (entry.path().extension() == ".deb")
                package = entry.path();
        if (status != 0 || package.empty())
            failure = "cpack failed: " + report;
    }
    static void TearDownTestSuite() { output.reset(); }

    void SetUp() override { ASSERT_TRUE(failure.empty()) << failure; }

    static inline std::unique_ptr<TempFolder> output;
    static inline fs::path package;
    static inline std::string failure;
};

TEST_F(PackageTest, IsNamedForItsVersionAndLintianFindsNoError)
{
    EXPECT_EQ(package.filename().string(), "orvane-tamrix_6.4.0-" ORVANE_BUILD_NUMBER "_amd64.deb");
    if (runShell("command -v lintian >/dev/null") != 0)
        GTEST_SKIP() << "lintian is not installed (scripts/bootstrap installs it)";
    int status = 0;
    const auto report
        = shellOutput("lintian --fail-on error " + shellWord(package.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("E: "), std::string::npos) << report;
}

// A minimal Debian with systemd, dbus and the package's dependencies, made
// once by debootstrap (from Debian's mirror) and copied for each boot.
bool makeBase(std::string& why)
{
    // Made again when the list of its packages changes.
    const auto made = kBase / ".orvane-base-3";
    if (fs::exists(made))
        return true;
    fs::remove_all(kBase);
    const char* mirror = std::getenv("ORVANE_DEBIAN_MIRROR");
    const auto folder = kBase.string() + ".new";
    fs::remove_all(folder);
    int status = 0;
    why = shellOutput("debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,polkitd,adduser,"
                      "libpam-systemd,libqt6widgets6,libqt6network6,libqt6gui6,libarchive13 bookworm "
            + shellWord(folder) + " " + (mirror ? mirror : "http://deb.debian.org/debian")
            + " 2>&1 | tail -n 20",
        &status);
    if (status != 0 || !fs::exists(folder + "/usr/lib/polkit-1/polkitd"))
        return false;
    fs::rename(folder, kBase);
    writeFile(made, "");
    return true;
}

// What the booted system does, in order, each step's outcome in /results.
constexpr const char* kCheck = R"sh(#!/bin/sh
exec >/results/check.log 2>&1
# What debootstrap could not configure without a running system.
dpkg --configure -a
dpkg -i /package/orvane-tamrix.deb; echo $? >/results/installed
systemctl is-enabled com.kestrum.mac.orvane.helper.socket >/results/enabled
systemctl is-active com.kestrum.mac.orvane.helper.socket >/results/listening
systemctl is-active com.kestrum.mac.orvane.helper.service >/results/daemon-before
stat -c '%U %G %a' /run/com.kestrum.mac.orvane.helper.sock >/results/socket
useradd -M -G orvane-tamrix desktop
useradd -M -G orvane-tamrix outsider
useradd -M stranger
for user in desktop outsider stranger; do
    runuser -u $user -- /opt/orvane-check/orvane-tamrix /var/run/com.kestrum.mac.orvane.helper.sock "$(cat /opt/orvane-check/token)" "echo served" >/results/$user.out 2>&1 &
    echo $! >/results/$user.pid
done
for i in $(seq 300); do
    done=0
    for user in desktop outsider; do [ "$(cat /results/$user.out 2>/dev/null | wc -l)" -ge 2 ] && done=$((done + 1)); done
    grep -q . /results/stranger.out && done=$((done + 1))
    [ $done -eq 3 ] && break
    sleep 0.1
done
systemctl is-active com.kestrum.mac.orvane.helper.service >/results/daemon-after
for user in desktop outsider stranger; do kill "$(cat /results/$user.pid)"; done
dpkg -r orvane-tamrix; echo $? >/results/removed
systemctl is-active com.kestrum.mac.orvane.helper.socket >/results/listening-after
test -e /run/com.kestrum.mac.orvane.helper.sock && echo present >/results/socket-after || echo gone >/results/socket-after
systemctl poweroff
)sh";

constexpr const char* kCheckUnit = R"([Unit]
Description=Installs and uses the package
After=multi-user.target dbus.service

[Service]
Type=oneshot
ExecStart=/bin/sh /root/check.sh

[Install]
WantedBy=multi-user.target
)";

// polkit grants the right to the one user; the other member of the group is
// in no active session, so the package's defaults refuse it.
constexpr const char* kRule = R"(polkit.addRule(function(action, subject) {
    if (action.id == "com.kestrum.mac.orvane.helper.execshellcommand" && subject.user == "desktop")
        return polkit.Result.YES;
});
)";

TEST_F(PackageTest, InstallsStartsItsDaemonThroughAClientAndIsRemovedInABootedDebian)
{
    if (::geteuid() != 0 || runShell("command -v systemd-nspawn debootstrap >/dev/null") != 0)
        GTEST_SKIP() << "needs root, systemd-nspawn (systemd-container) and debootstrap";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized build's package needs the sanitizer's runtime, which a plain Debian lacks";
#endif
    std::string why;
    ASSERT_TRUE(makeBase(why)) << "debootstrap failed: " << why;

    TempFolder work("orvane-nspawn-", ORVANE_BUILD_DIR);
    const auto tree = work.path() / "tree";
    ASSERT_EQ(runShell("cp -a " + shellWord(kBase.string()) + " " + shellWord(tree.string())), 0);
    const auto results = work.path() / "results";
    const auto packageFolder = work.path() / "package";
    fs::create_directories(results);
    fs::create_directories(packageFolder);
    fs::copy_file(package, packageFolder / "orvane-tamrix.deb");

    // The application as a package would have it: root's, in a folder only root may change.
    const auto client = tree / "opt/orvane-check/orvane-tamrix";
    fs::create_directories(client.parent_path());
    fs::copy_file(GENUINE_CLIENT, client);
    fs::copy_file(std::string(GENUINE_CLIENT) + ".sig", client.string() + ".sig");
    authorization::AuthorizationServices services { SystemRoot("/") };
    authorization::AuthorizationRef reference = nullptr;
    ASSERT_EQ(services.create(&reference), 0);
    authorization::AuthorizationExternalForm form;
    ASSERT_EQ(services.makeExternalForm(reference, &form), 0);
    services.free(reference, 0);
    writeFile(client.parent_path() / "token", tokenToHex(Bytes(form.bytes.begin(), form.bytes.end())));
    writeFile(tree / "root/check.sh", kCheck);
    writeFile(tree / "etc/systemd/system/orvane-check.service", kCheckUnit);
    fs::create_directories(tree / "etc/systemd/system/multi-user.target.wants");
    fs::create_symlink(
        "../orvane-check.service", tree / "etc/systemd/system/multi-user.target.wants/orvane-check.service");
    writeFile(tree / "etc/polkit-1/rules.d/50-orvane-check.rules", kRule);

    ChildProcess container(
        { { "/bin/sh", "-c",
              "exec systemd-nspawn -q --register=no --keep-unit --boot -D " + shellWord(tree.string())
                  + " --bind-ro=" + shellWord(packageFolder.string() + ":/package")
                  + " --bind=" + shellWord(results.string() + ":/results") + " >"
                  + shellWord((work.path() / "console.log").string()) + " 2>&1 </dev/null" },
            {}, std::nullopt, false });
    if (!container.waitUntilExited(true, std::chrono::minutes(5))) {
        ::kill(container.pid(), SIGTERM);
        container.waitUntilExited(true, std::chrono::seconds(30));
        FAIL() << "the container did not power off: " << readFile(results / "check.log")
               << readFile(work.path() / "console.log");
    }
    const auto result = [&](const char* name) { return trimmed(readFile(results / name)); };
    const std::string log = readFile(results / "check.log");
    EXPECT_EQ(result("installed"), "0") << log;
    EXPECT_EQ(result("enabled"), "enabled") << log;
    EXPECT_EQ(result("listening"), "active") << log;
    // The socket waits; nothing runs the daemon before a client comes.
    EXPECT_EQ(result("daemon-before"), "inactive") << log;
    EXPECT_EQ(result("socket"), "root orvane-tamrix 660") << log;
    // A member of the group that polkit allows is served; one it does not
    // allow is refused; a user outside the group cannot even connect.
    EXPECT_EQ(firstLines(result("desktop.out"), 2), "version " ORVANE_BUILD_NUMBER "\noutput served") << log;
    EXPECT_EQ(firstLines(result("outsider.out"), 2), "version " ORVANE_BUILD_NUMBER "\nerror -60005") << log;
    EXPECT_EQ(firstLines(result("stranger.out"), 1), "refused") << log;
    EXPECT_EQ(result("daemon-after"), "active") << log;
    EXPECT_EQ(result("removed"), "0") << log;
    EXPECT_EQ(result("listening-after"), "inactive") << log;
    EXPECT_EQ(result("socket-after"), "gone") << log;
}

} // namespace
} // namespace orvane::testing
