#include <gtest/gtest.h>

#include "platform/authorization/Authorization.h"
#include "tests/fixtures/BootedDebian.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"
#include "tests/integration/attack/HexToken.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The first `count` lines of `text`, without their last line end: what a
// client printed before it was ended.
std::string firstLines(const std::string& text, int count)
{
    std::size_t end = 0;
    for (int line = 0; line < count && end != std::string::npos; ++line)
        end = text.find('\n', end == 0 && line == 0 ? 0 : end + 1);
    return text.substr(0, end);
}

// The packages of this build, the control centre and the demo suite, made
// once for the whole program by CPack from the build tree, as scripts/package
// makes them.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        output = std::make_unique<TempFolder>("orvane-package-");
        for (const char* config : { "CPackConfig.cmake", "CPackDemoSuiteConfig.cmake" }) {
            int status = 0;
            const auto report = shellOutput("umask 022; " + shellWord(ORVANE_CPACK) + " -G DEB --config "
                    + shellWord(std::string(ORVANE_BUILD_DIR) + "/" + config) + " -B "
                    + shellWord(output->path().string()) + " 2>&1",
                &status);
            if (status != 0)
                failure += std::string("cpack --config ") + config + " failed: " + report;
        }
        for (const auto& entry : fs::directory_iterator(output->path()))
            if (entry.path().extension() == ".deb")
                (entry.path().filename().string().starts_with("orvane-tamrix-demo-suite_") ? demoSuite
                                                                                           : package)
                    = entry.path();
        if (failure.empty() && (package.empty() || demoSuite.empty()))
            failure = "cpack made no package";
    }
    static void TearDownTestSuite() { output.reset(); }

    void SetUp() override { ASSERT_TRUE(failure.empty()) << failure; }

    static inline std::unique_ptr<TempFolder> output;
    static inline fs::path package;
    static inline fs::path demoSuite;
    static inline std::string failure;
};

TEST_F(PackageTest, AreNamedForTheirVersionAndLintianFindsNoFault)
{
    EXPECT_EQ(package.filename().string(), "orvane-tamrix_6.4.0-" ORVANE_BUILD_NUMBER "_amd64.deb");
    EXPECT_EQ(
        demoSuite.filename().string(), "orvane-tamrix-demo-suite_6.4.0-" ORVANE_BUILD_NUMBER "_amd64.deb");
    if (runShell("command -v lintian >/dev/null") != 0)
        GTEST_SKIP() << "lintian is not installed (scripts/bootstrap installs it)";
    int status = 0;
    const auto report = shellOutput("lintian -I --pedantic --fail-on error " + shellWord(package.string())
            + " " + shellWord(demoSuite.string()) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("E: "), std::string::npos) << report;
    // Faults of a package that lintian rates below an error.
    for (const char* tag :
        { "hardening-no-", "bash-term-in-posix-shell", "ored-depends-on-obsolete-package", "obsolete-package",
            "systemd-service-file-missing-documentation-key", "maintainer-script-calls-systemctl",
            "unstripped-binary-or-object", "non-standard-dir-perm", "syntax-error-in-debian-changelog" })
        EXPECT_EQ(report.find(tag), std::string::npos) << tag << "\n" << report;
}

// What a boot needs besides its script: this package at /package (copied into
// `packageFolder`, which outlives the boot), polkit's `rule`, and the
// application as a package would have it, root's, in a folder only root may
// change: /opt/orvane-check/orvane-tamrix, its token beside it.
void prepare(BootedDebian& debian, const fs::path& package, const TempFolder& packageFolder, const char* rule)
{
    fs::copy_file(package, packageFolder.path() / "orvane-tamrix.deb");
    debian.bind(packageFolder.path(), "/package");
    writeFile(debian.path("/etc/polkit-1/rules.d/50-orvane-check.rules"), rule);
    const auto client = debian.path("/opt/orvane-check/orvane-tamrix");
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
}

// What the booted system does, in order, each step's outcome in /results.
constexpr const char* kCheck = R"sh(set -x
# As a minimal Debian is: the package installs without sudo.
SUDO_FORCE_REMOVE=yes dpkg --purge sudo
dpkg -i /package/orvane-tamrix.deb; echo $? >/results/installed
systemctl is-enabled com.kestrum.mac.orvane.helper.socket >/results/enabled
systemctl is-active com.kestrum.mac.orvane.helper.socket >/results/listening
systemctl is-active com.kestrum.mac.orvane.helper.service >/results/daemon-before
stat -c '%U %G %a' /run/com.kestrum.mac.orvane.helper.sock >/results/socket
useradd -M -G orvane-tamrix desktop
useradd -M -G orvane-tamrix outsider
useradd -M stranger
# The application's root lines start with sudo, which this system lacks.
command -v sudo >/results/sudo || echo absent >/results/sudo
for user in desktop outsider stranger; do
    runuser -u $user -- /opt/orvane-check/orvane-tamrix /var/run/com.kestrum.mac.orvane.helper.sock "$(cat /opt/orvane-check/token)" "sudo echo served" >/results/$user.out 2>&1 &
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
test -e /Library && echo present >/results/library || echo absent >/results/library
systemd-analyze security --no-pager com.kestrum.mac.orvane.helper.service | sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p' >/results/exposure
for user in desktop outsider stranger; do kill "$(cat /results/$user.pid)"; done
dpkg -r orvane-tamrix; echo $? >/results/removed
systemctl is-active com.kestrum.mac.orvane.helper.socket >/results/listening-after
test -e /run/com.kestrum.mac.orvane.helper.sock && echo present >/results/socket-after || echo gone >/results/socket-after
# The autostart entry stays until purge, as every conffile, but names the program it needs.
sed -n 's/^TryExec=//p' /etc/xdg/autostart/orvane-tamrix.desktop >/results/try-exec
command -v orvane-tamrix >/dev/null && echo present >/results/program-after || echo gone >/results/program-after
dpkg -P orvane-tamrix; echo $? >/results/purged
test -e /etc/xdg/autostart/orvane-tamrix.desktop && echo present >/results/autostart-after || echo gone >/results/autostart-after
)sh";

// polkit grants the right to the one user; the other member of the group is
// in no active session, so the package's defaults refuse it.
constexpr const char* kRule = R"(polkit.addRule(function(action, subject) {
    if (action.id == "com.kestrum.mac.orvane.helper.execshellcommand" && subject.user == "desktop")
        return polkit.Result.YES;
});
)";

TEST_F(PackageTest, InstallsStartsItsDaemonThroughAClientAndIsRemovedInABootedDebian)
{
    if (const auto why = BootedDebian::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    BootedDebian debian;
    ASSERT_EQ(debian.failure(), "");
    TempFolder packageFolder("orvane-package-");
    prepare(debian, package, packageFolder, kRule);

    ASSERT_TRUE(debian.boot(kCheck));
    const auto result = [&](const char* name) { return debian.result(name); };
    EXPECT_EQ(result("installed"), "0");
    EXPECT_EQ(result("enabled"), "enabled");
    EXPECT_EQ(result("listening"), "active");
    // The socket waits; nothing runs the daemon before a client comes.
    EXPECT_EQ(result("daemon-before"), "inactive");
    EXPECT_EQ(result("socket"), "root orvane-tamrix 660");
    EXPECT_EQ(result("sudo"), "absent");
    // A member of the group that polkit allows is served; one it does not
    // allow is refused; a user outside the group cannot even connect.
    EXPECT_EQ(firstLines(result("desktop.out"), 2), "version " ORVANE_BUILD_NUMBER "\noutput served");
    EXPECT_EQ(firstLines(result("outsider.out"), 2), "version " ORVANE_BUILD_NUMBER "\nerror -60005");
    EXPECT_EQ(firstLines(result("stranger.out"), 1), "refused");
    EXPECT_EQ(result("daemon-after"), "active");
    // It logs to the journal and makes no folder at the file system's root.
    EXPECT_EQ(result("library"), "absent");
    // The service keeps only what the daemon's work needs.
    EXPECT_LE(std::stod("0" + result("exposure")), 4.5) << "exposure " << result("exposure");
    EXPECT_NE(result("exposure"), "");
    EXPECT_EQ(result("removed"), "0");
    EXPECT_EQ(result("listening-after"), "inactive");
    EXPECT_EQ(result("socket-after"), "gone");
    EXPECT_EQ(result("try-exec"), "orvane-tamrix");
    EXPECT_EQ(result("program-after"), "gone");
    EXPECT_EQ(result("purged"), "0");
    EXPECT_EQ(result("autostart-after"), "gone");
}

// The daemon under systemd: its scripts find the host's launchctl and its
// root; a quit stops its service, which the next client starts again.
constexpr const char* kQuit = R"sh(set -x
dpkg -i /package/orvane-tamrix.deb; echo $? >/results/installed
useradd -M -G orvane-tamrix desktop
# client NAME ARGUMENT: the application of the user "desktop", its output in /results/NAME.
client() {
    runuser -u desktop -- /opt/orvane-check/orvane-tamrix /var/run/com.kestrum.mac.orvane.helper.sock "$(cat /opt/orvane-check/token)" "$2" >"/results/$1" 2>&1 &
    echo $! >"/results/$1.pid"
    for i in $(seq 300); do [ "$(wc -l <"/results/$1")" -ge "$3" ] && break; sleep 0.1; done
    kill "$(cat "/results/$1.pid")"
}
client paths 'command -v launchctl; echo "$ORVANE_SYSTEM_ROOT"; launchctl list' 4
client quit --unload-helper 2
for i in $(seq 300); do [ "$(systemctl is-active com.kestrum.mac.orvane.helper.service)" = inactive ] && break; sleep 0.1; done
systemctl is-active com.kestrum.mac.orvane.helper.service >/results/daemon-after-quit
systemctl show -P Result com.kestrum.mac.orvane.helper.service >/results/daemon-result
systemctl is-active com.kestrum.mac.orvane.helper.socket >/results/socket-after-quit
client again 'echo served again' 2
journalctl -b -o cat -u com.kestrum.mac.orvane.helper.service >/results/daemon.log
)sh";

// The user may run shell commands and quit.
constexpr const char* kQuitRule = R"(polkit.addRule(function(action, subject) {
    if ((action.id == "com.kestrum.mac.orvane.helper.execshellcommand"
            || action.id == "com.kestrum.mac.orvane.helper.unloadhelper") && subject.user == "desktop")
        return polkit.Result.YES;
});
)";

TEST_F(PackageTest, TheDaemonRunsTheHostsLaunchctlAndAQuitStopsItsServiceInABootedDebian)
{
    if (const auto why = BootedDebian::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    BootedDebian debian;
    ASSERT_EQ(debian.failure(), "");
    TempFolder packageFolder("orvane-package-");
    prepare(debian, package, packageFolder, kQuitRule);

    ASSERT_TRUE(debian.boot(kQuit));
    EXPECT_EQ(debian.result("installed"), "0");
    EXPECT_EQ(firstLines(debian.result("paths"), 4),
        "version " ORVANE_BUILD_NUMBER
        "\noutput /usr/lib/orvane-tamrix/host/launchctl\n/\nPID\tStatus\tLabel");
    EXPECT_EQ(firstLines(debian.result("quit"), 2), "version " ORVANE_BUILD_NUMBER "\nunloading");
    EXPECT_EQ(debian.result("daemon-after-quit"), "inactive");
    EXPECT_EQ(debian.result("daemon-result"), "success");
    EXPECT_EQ(debian.result("socket-after-quit"), "active");
    EXPECT_EQ(firstLines(debian.result("again"), 2), "version " ORVANE_BUILD_NUMBER "\noutput served again");
    EXPECT_EQ(debian.result("daemon.log").find("not found"), std::string::npos)
        << debian.result("daemon.log");
}

// A new user's whole path in a booted Debian: both packages installed, the
// user added to the group, the installed application run by that user in a
// session on the seat, on a virtual screen with a tray host: it asks to start
// the stopped suite, "Yes" starts the twelve agents under systemd, its status
// menu stops them, and it quits. Then the check client (signed as the
// application, speaking as it does) in such sessions: status, start and stop,
// a certificate and the proxy settings placed as the application places them,
// polkit answering for real; then removal and purge.
constexpr const char* kNewcomer = R"sh(set -x
root=/var/lib/orvane-tamrix-demo-suite
support="$root/Library/Application Support/Tamrix"
resources=/usr/lib/orvane-tamrix/Resources
client="/opt/orvane-check/orvane-tamrix /var/run/com.kestrum.mac.orvane.helper.sock $(cat /opt/orvane-check/token)"
cd /package
dpkg -i orvane-tamrix.deb orvane-tamrix-demo-suite.deb; echo $? >/results/installed
stat -c '%U %G %a' /etc/orvane-tamrix/deployment.json >/results/settings
stat -c '%U %a' "$root/tmp" >/results/staging
# As the README has a new user do it.
useradd -m desktop
adduser --quiet desktop orvane-tamrix
useradd -m -G orvane-tamrix outsider
useradd -m -G orvane-tamrix asker
useradd -m -G sudo admin
echo admin:secret | chpasswd
cd /

# ask NAME USER seat|none COMMAND: runs the client's COMMAND as USER, in a
# session on the seat or in none, until it has answered; its output in /results/NAME.
ask() {
    name=$1 user=$2 where=$3 command=$4
    if [ "$where" = seat ]; then
        XDG_SEAT=seat0 XDG_SESSION_TYPE=tty XDG_SESSION_CLASS=user runuser -l "$user" -c "exec $client $command" >/results/$name 2>&1 &
    else
        runuser -u "$user" -- sh -c "exec $client $command" >/results/$name 2>&1 &
    fi
    asked=$!
    for i in $(seq 600); do [ "$(wc -l </results/$name)" -ge 2 ] && break; sleep 0.1; done
    kill $asked
    wait $asked
}
running() {
    systemctl list-units --no-legend --state=running 'orvane-job-*' | grep -c 'com.kestrum.orvane'
}

# until SECONDS COMMAND...: true as soon as COMMAND is, false once SECONDS have passed.
until_true() {
    limit=$1; shift
    for i in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
running_is() { [ "$(running)" = "$1" ]; }
daemon_is() { [ "$(systemctl is-active com.kestrum.mac.orvane.helper.service)" = "$1" ]; }

# The application on a virtual screen with a tray host.
export DISPLAY=:99
Xvfb $DISPLAY -screen 0 1024x640x24 -nolisten tcp -ac >/results/xvfb.log 2>&1 &
xvfb=$!
until_true 10 xdotool getdisplaygeometry
trayer --edge top --align right --widthtype request --height 28 --SetDockType true --SetPartialStrut true >/results/trayer.log 2>&1 &
trayer=$!
until_true 10 xdotool search --onlyvisible --class trayer
rm -f /tmp/app.pid
XDG_SEAT=seat0 XDG_SESSION_TYPE=x11 XDG_SESSION_CLASS=user runuser -l desktop -c "echo \$\$ >/tmp/app.pid; DISPLAY=$DISPLAY exec orvane-tamrix" >/results/app.log 2>&1 &
session=$!
until_true 10 test -s /tmp/app.pid
app=$(cat /tmp/app.pid)
# Later starts of the user's, from any shell of theirs: they hand over to the running one.
again() { runuser -u desktop -- env HOME=/home/desktop DISPLAY=$DISPLAY XDG_RUNTIME_DIR=/run/user/$(id -u desktop) orvane-tamrix "$@"; }
logged() { grep -q -- "$1" /results/app.log; }
question() { xdotool search --onlyvisible --name '^Orvane Tamrix$'; }
no_question() { ! question; }
until_true 30 logged 'helper version = '
sed -n 's/^.*helper version = //p' /results/app.log | head -n 1 >/results/app-version
dpkg -V orvane-tamrix >/results/app-verified 2>&1
# The start question, answered "Yes" (its default button) until it has gone.
until_true 30 question && echo asked >/results/app-asked
for i in $(seq 10); do
    window=$(question | head -n 1)
    [ -n "$window" ] || break
    xdotool windowfocus --sync "$window" key Return
    until_true 2 no_question
done
until_true 60 logged 'Start helper success'
until_true 30 running_is 12
running >/results/app-running
/usr/lib/orvane-tamrix/host/launchctl list | awk -F'\t' 'NR > 1 && $1 ~ /^[0-9]+$/' | wc -l >/results/app-listed
# A later start shows the status menu, its first usable item active, once the
# menu can open (a while after the launch): a window of the application's more.
windows() { xdotool search --onlyvisible --pid "$app" | wc -l; }
shown=$(windows)
menu_open() { [ "$(windows)" -gt "$shown" ]; }
for i in $(seq 20); do
    again >>/results/app-again.log 2>&1
    until_true 2 menu_open && break
done
menu_open && echo shown >/results/app-menu
xdotool key Return
until_true 60 logged 'Stop helper success'
until_true 30 running_is 0
running >/results/app-running-after-stop
again --quit >>/results/app-again.log 2>&1; echo $? >/results/app-quit
until_true 30 sh -c "! kill -0 $session" && echo ended >/results/app-ended
until_true 30 daemon_is inactive
systemctl is-active com.kestrum.mac.orvane.helper.service >/results/app-daemon-after-quit
systemctl is-active com.kestrum.mac.orvane.helper.socket >/results/app-socket-after-quit
kill $trayer $xvfb

ask status-before desktop seat --status
ask start desktop seat "--start $resources"
running >/results/running-after-start
ask status-started desktop seat --status
ask stop desktop seat "--stop $resources"
running >/results/running-after-stop
ask status-stopped desktop seat --status

# A certificate and the proxy settings as the application places them: staged
# by the user in the root's /tmp, taken by root through takeFile.sh.
place() {
    name=$1 content=$2 destination=$3
    staging="$root/tmp/$(tr a-f A-F </proc/sys/kernel/random/uuid)"
    runuser -u desktop -- sh -c "mkdir -m 700 '$staging' && printf %s '$content' >'$staging/$name'"
    ask "placed-$name" desktop seat "\"sudo /usr/bin/timeout 30 '$resources/takeFile.sh' place '$staging' '$name' ${#content} '$destination'\""
}
place client.pem certificate "$support/clientcert/client.pem"
cat "$support/clientcert/client.pem" >/results/certificate
place proxy.conf "host=proxy.example port=3128" "$support/conf/proxy.conf"
cat "$support/conf/proxy.conf" >/results/proxy

# polkit: outside a session the package's defaults refuse.
ask outside outsider none "'echo served'"
# A right that asks for an administrator: polkit's own agent asks for the
# administrator's password, and the answer counts.
rm -f /tmp/go /tmp/asker.pid
XDG_SEAT=seat0 XDG_SESSION_TYPE=tty XDG_SESSION_CLASS=user runuser -l asker -c "echo \$\$ >/tmp/asker.pid; until [ -e /tmp/go ]; do sleep 0.05; done; exec $client 'echo served'" >/results/administrator 2>&1 &
asker=$!
for i in $(seq 300); do [ -s /tmp/asker.pid ] && break; sleep 0.1; done
pid=$(cat /tmp/asker.pid)
{ for i in $(seq 600); do grep -q Password: /results/agent 2>/dev/null && break; sleep 0.1; done; echo secret; sleep 30; } | script -qfec "pkttyagent --process $pid" /dev/null >/results/agent 2>&1 &
agent=$!
for i in $(seq 300); do journalctl -b -u polkit --no-pager | grep -q "Authentication Agent for unix-process:$pid:" && break; sleep 0.1; done
touch /tmp/go
for i in $(seq 600); do [ "$(wc -l </results/administrator)" -ge 2 ] && break; sleep 0.1; done
kill $asker $agent
wait $asker

# Removal and purge leave nothing but the group.
dpkg -r orvane-tamrix-demo-suite orvane-tamrix; echo $? >/results/removed
dpkg -P orvane-tamrix-demo-suite orvane-tamrix; echo $? >/results/purged
find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /results -o -path /package -o -path /opt/orvane-check \
    -o -path /root/booted -o -path /var/log/journal \) -prune -o \( -iname '*orvane*' -o -iname '*tamrix*' -o -iname '*kestrum*' \) -print \
    | grep -v -e '^/etc/polkit-1/rules.d/50-orvane-check.rules$' -e '^/etc/systemd/system/orvane-booted.service$' -e '^/.orvane-base-' \
        -e '^/etc/systemd/system/multi-user.target.wants/orvane-booted.service$' >/results/left
test -e /Library && echo /Library >>/results/left
getent group orvane-tamrix | cut -d: -f1 >/results/group
)sh";

// The desktop user's session is active on the seat, so the package's
// defaults allow; the asker needs an administrator for each right.
constexpr const char* kAskerRule = R"(polkit.addRule(function(action, subject) {
    if (action.id.indexOf("com.kestrum.mac.orvane.helper.") == 0 && subject.user == "asker")
        return polkit.Result.AUTH_ADMIN;
});
)";

std::string secondLine(const std::string& text)
{
    const auto start = text.find('\n');
    return start == std::string::npos ? std::string()
                                      : text.substr(start + 1, text.find('\n', start + 1) - start - 1);
}

TEST_F(PackageTest, ANewUserInstallsBothPackagesAndRunsTheSuiteWithPolkitDeciding)
{
    if (const auto why = BootedDebian::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    BootedDebian debian;
    ASSERT_EQ(debian.failure(), "");
    TempFolder packageFolder("orvane-package-");
    prepare(debian, package, packageFolder, kAskerRule);
    fs::copy_file(demoSuite, packageFolder.path() / "orvane-tamrix-demo-suite.deb");

    EXPECT_TRUE(debian.boot(kNewcomer));
    const auto result = [&](const char* name) { return debian.result(name); };
    const auto reply = [&](const char* name) { return secondLine(debian.result(name) + "\n"); };
    EXPECT_EQ(result("installed"), "0");
    // The deployment settings hold the proxy key: root's, readable by the group only.
    EXPECT_EQ(result("settings"), "root orvane-tamrix 640");
    EXPECT_EQ(result("staging"), "root 1777");

    // The application found the packaged daemon at its version and changed nothing of the package.
    const auto appLog = "the application's output:\n" + readFile(debian.results() / "app.log")
        + "\nits later starts:\n" + readFile(debian.results() / "app-again.log");
    EXPECT_EQ(result("app-version"), ORVANE_BUILD_NUMBER) << appLog;
    EXPECT_EQ(result("app-verified"), "");
    EXPECT_EQ(result("app-asked"), "asked") << appLog;
    EXPECT_EQ(result("app-running"), "12") << appLog;
    EXPECT_EQ(result("app-listed"), "12");
    EXPECT_EQ(result("app-menu"), "shown") << appLog;
    EXPECT_EQ(result("app-running-after-stop"), "0") << appLog;
    EXPECT_EQ(result("app-quit"), "0") << appLog;
    EXPECT_EQ(result("app-ended"), "ended") << appLog;
    // The daemon's service goes with the quit; its socket starts it for the next client.
    EXPECT_EQ(result("app-daemon-after-quit"), "inactive");
    EXPECT_EQ(result("app-socket-after-quit"), "active");

    const std::string stopped = "pids 0 0 0 0 0 0 0 0 0 0 0 0";
    EXPECT_EQ(reply("status-before"), stopped);
    const auto started = reply("start");
    EXPECT_TRUE(started.starts_with("pids ")) << started;
    EXPECT_EQ(started.find(" 0"), std::string::npos) << started;
    EXPECT_EQ(result("running-after-start"), "12");
    EXPECT_EQ(reply("status-started"), started);
    EXPECT_EQ(reply("stop"), "stopped");
    EXPECT_EQ(result("running-after-stop"), "0");
    EXPECT_EQ(reply("status-stopped"), stopped);

    EXPECT_EQ(reply("placed-client.pem"), "output placed");
    EXPECT_EQ(result("certificate"), "certificate");
    EXPECT_EQ(reply("placed-proxy.conf"), "output placed");
    EXPECT_EQ(result("proxy"), "host=proxy.example port=3128");

    EXPECT_EQ(reply("outside"), "error -60005");
    EXPECT_EQ(reply("administrator"), "output served") << readFile(debian.results() / "agent");
    EXPECT_NE(readFile(debian.results() / "agent").find("AUTHENTICATING FOR com.kestrum.mac.orvane.helper."),
        std::string::npos);

    EXPECT_EQ(result("removed"), "0");
    EXPECT_EQ(result("purged"), "0");
    EXPECT_EQ(result("left"), "");
    EXPECT_EQ(result("group"), "orvane-tamrix");
}

} // namespace
} // namespace orvane::testing
