#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>

#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include "SigningAnchor.h"
#include "app/core/HelperToolClient.h"
#include "app/ui/AlertPresenter.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/Localization.h"
#include "app/ui/TrayIcon.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"
#include "rights/Common.h"
#include "tests/fixtures/DaemonFixture.h"
#include "tests/fixtures/HelperInstaller.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/RecordingAlertPresenter.h"
#include "tests/fixtures/SandboxRoot.h"

namespace orvane {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of StatusImage rather than in the test namespace. The cast value is used as an index, so the
// order of the names must match the values of the enumerators.
void PrintTo(StatusImage image, std::ostream* out)
{
    static const char* names[] = { "available", "partiallyAvailable", "unavailable", "none" };
    *out << names[static_cast<int>(image)];
}

namespace testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBundle = ORVANE_BIN_DIR;
const fs::path kOldBundle = ORVANE_OLD_BUNDLE;
const std::string kSuiteScripts = ORVANE_BIN_DIR "/Resources";

const QString kRunning = QStringLiteral("Orvane Tamrix services are running");
const QString kStopped = QStringLiteral("Orvane Tamrix services are stopped");
const QString kInstallHelper = QStringLiteral("Install Helper");
const QString kUnchecked = QStringLiteral("Orvane Tamrix services cannot be checked");
const QString kNotStarted = QStringLiteral("Orvane Tamrix services could not be started.");
const QString kNotStopped = QStringLiteral("Orvane Tamrix services could not be stopped.");
const QString kNotRunningMessage
    = QStringLiteral("Orvane Tamrix services are not running.\nDo you want to start Orvane Tamrix services?");

// Both constants are positions in kAgentCatalogue and are also used to index the flags and the
// statuses. MenuFollowsTheAgentsThatRun writes its index lists by hand and leaves out 9 for the
// coordinator and 7 for kMqtt, so those lists must change along with these values.
constexpr std::size_t kCoordinator = kCoordinatorIndex;
constexpr std::size_t kMqtt = 7;

// Processes events while it polls, which is what lets timers and work queued for the main thread
// run during a test. It returns false when the time is up, so a test can also use it to show that
// something does not happen.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

// What the status menu shows.
struct MenuState {
    QString title;
    StatusImage image;
    bool start;
    bool stop;
    bool setup;

    // Compares all five members, so one EXPECT_EQ on a MenuState checks the title, the image and
    // the three items together.
    bool operator==(const MenuState&) const = default;
};

// Makes a failed comparison readable. kMissingDaemonMenu, for example, prints as "Install Helper"
// none start 0 stop 0 setup 0, with the title in quotes.
void PrintTo(const MenuState& state, std::ostream* out)
{
    *out << '"' << state.title.toStdString() << "\" ";
    orvane::PrintTo(state.image, out);
    *out << " start " << state.start << " stop " << state.stop << " setup " << state.setup;
}

// The menu before any answer has been applied, and again once a version query has found no daemon.
const MenuState kMissingDaemonMenu { kInstallHelper, StatusImage::none, false, false, false };

// Holds the sandbox, the captured log, the recorded alerts and the delegate under test. Nothing is
// installed or created up front: a test calls install() and makeDelegate(), or launchQuietly() for
// both, and menu(), settle() and setFlags() need a delegate to exist.
class AppDelegateTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The spy goes before the object it watches, and both go while the alerts, the log capture
        // and the sandbox still exist.
        spy.reset();
        delegate.reset();
    }

    fs::path defaultsFile() const { return sandbox.root() / "user defaults.json"; }

    // Installs the daemon of `bundle` with the real installer.
    void install(const fs::path& bundle = kBundle)
    {
        // A fatal failure in a called function ends just that function, so the wrapper is needed
        // to stop here too.
        ASSERT_NO_FATAL_FAILURE(installHelperOf(sandbox, bundle));
        // Drops what the setup logged, so that the counts in a test start from zero.
        logs.clear();
    }

    // The desktop has a tray unless a test says otherwise.
    AppDelegate& makeDelegate(const fs::path& bundle = kBundle,
        std::optional<std::string> scripts = kSuiteScripts,
        const std::function<void(AppDelegate::Environment&)>& adjust = {})
    {
        // The presenter is shared with the fixture, so a test can queue answers in it before the
        // launch and read the shown alerts later, even after the delegate is gone.
        AppDelegate::Environment environment { SystemRoot(sandbox.root()), bundle, std::move(scripts),
            ORVANE_BUILD_NUMBER, ::getuid(), helperRequirement(), defaultsFile(), alerts };
        environment.trayAvailable = [] { return true; };
        // Runs after the defaults are filled in, so a test can replace any of them, including the
        // tray check set just above.
        if (adjust)
            adjust(environment);
        delegate = std::make_unique<AppDelegate>(std::move(environment));
        // Attached before the launch, so signals sent during the launch are counted as well.
        spy = std::make_unique<QSignalSpy>(delegate.get(), &AppDelegate::serviceStatusUpdated);
        return *delegate;
    }

    // Launches and waits until the installation step has ended.
    // Until the launch's own status answer is applied too: a refresh asked for before then is left to
    // that answer, which may predate what the test changes next.
    void launchAndWaitReady()
    {
        // Needs a daemon that answers. Without one the list of statuses never fills and the second
        // wait below times out, which is why the tests for a missing daemon call
        // applicationDidFinishLaunching() themselves.
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return delegate->statusButtonEnabled(); }));
        ASSERT_TRUE(waitUntil([&] { return delegate->statuses().size() == kAgentCount; }));
    }

    // The usual start: the current daemon installed, the agents of `running` loaded, the
    // not-running question switched off, the core launched with `scripts` and ready.
    void launchQuietly(
        const std::vector<std::size_t>& running = {}, std::optional<std::string> scripts = kSuiteScripts)
    {
        // The order matters: the daemon, the stored preference and the agents are all in place
        // before the delegate is made, so the launch finds them as they are. With the default
        // arguments the result is a current daemon, no running agent and no alert.
        ASSERT_NO_FATAL_FAILURE(install());
        writeFile(defaultsFile(), R"({"NotRunningWarningEnabled": false})");
        ASSERT_NO_FATAL_FAILURE(loadAgents(running));
        makeDelegate(kBundle, std::move(scripts));
        ASSERT_NO_FATAL_FAILURE(launchAndWaitReady());
    }

    // Waits until every answer the daemon gave so far has been applied on
    // the main queue: one more status query, answered after all before it.
    void settle()
    {
        // Shared with the callbacks, because one that comes after the wait has timed out would
        // otherwise write to a variable that no longer exists.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The callback does not set the flag itself but queues that on the main queue, behind the
        // updates that earlier answers have put there. When the flag is seen, those updates have
        // run. A daemon that answers adds one "Status helper success" line to the log here, which
        // the counts in the tests include.
        delegate->helperClient()->checkAgentStatusWithNames(
            agentLabels(), [done](auto, auto) { dispatch::mainAsync([done] { *done = true; }); });
        ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    }

    // Reads the live menu items, so two calls around an action can differ. Call settle() first
    // when a daemon answer may still be on its way.
    MenuState menu() const
    {
        return { delegate->serviceStatusItem()->text(), delegate->serviceStatusImage(),
            delegate->startServiceItem()->isEnabled(), delegate->stopServiceItem()->isEnabled(),
            delegate->setupItem()->isEnabled() };
    }

    fs::path jobFile(std::string_view label) const
    {
        return sandbox.path("/Library/LaunchDaemons/" + std::string(label) + ".plist");
    }
    // Takes catalogue positions and stops at the first job that launchctl refuses, leaving the
    // later ones unloaded. Callers that depend on the agents wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void loadAgents(const std::vector<std::size_t>& indices)
    {
        for (auto index : indices)
            ASSERT_EQ(runShell(sandbox.launchctl() + " load "
                          + shellWord(jobFile(kAgentCatalogue[index].label).string()) + " >/dev/null 2>&1"),
                0);
    }
    static std::vector<std::size_t> everyAgent()
    {
        std::vector<std::size_t> indices(kAgentCount);
        std::iota(indices.begin(), indices.end(), std::size_t { 0 });
        return indices;
    }
    void loadEveryAgent() { loadAgents(everyAgent()); }
    // Goes through the listed labels, with or without a process, and ignores the exit status of
    // each unload. The helper daemon stays loaded, because its label begins with
    // "com.kestrum.mac." and so does not match the prefix.
    void unloadEveryAgent()
    {
        for (const auto& label : listedLabels(false))
            if (label.rfind("com.kestrum.orvane.", 0) == 0)
                runShell(sandbox.launchctl() + " unload " + shellWord(jobFile(label).string())
                    + " >/dev/null 2>&1");
    }
    // The labels launchctl lists, all or only those with a process.
    std::set<std::string> listedLabels(bool runningOnly) const
    {
        std::set<std::string> labels;
        std::istringstream lines(shellOutput(sandbox.launchctl() + " list"));
        std::string line;
        // The first line holds the column titles and is dropped.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            auto firstTab = line.find('\t');
            auto lastTab = line.rfind('\t');
            // The label is the text after the last tab and the process number the text before the
            // first. A line with no tab, or with just one, cannot hold both and is skipped.
            if (firstTab == std::string::npos || lastTab == firstTab)
                continue;
            // A job without a process has "-" in its first column. For "412\t0\tcom.x" the first
            // column is "412" and the label "com.x" is kept; for "-\t0\tcom.x" it is kept only
            // when runningOnly is false.
            if (!runningOnly || line.substr(0, firstTab) != "-")
                labels.insert(line.substr(lastTab + 1));
        }
        return labels;
    }
    // The same prefix test as in unloadEveryAgent() keeps the helper daemon out, so the result can
    // be compared directly with everyLabel() or labelsOf().
    std::set<std::string> runningAgents() const
    {
        std::set<std::string> agents;
        for (const auto& label : listedLabels(true))
            if (label.rfind("com.kestrum.orvane.", 0) == 0)
                agents.insert(label);
        return agents;
    }
    static std::set<std::string> labelsOf(std::initializer_list<std::size_t> indices)
    {
        std::set<std::string> labels;
        for (auto index : indices)
            labels.emplace(kAgentCatalogue[index].label);
        return labels;
    }
    static std::set<std::string> everyLabel()
    {
        // Both iterators below must come from the same container, hence the local variable. The
        // set then makes comparisons independent of the catalogue's order.
        auto labels = agentLabels();
        return { labels.begin(), labels.end() };
    }

    // Writes one stored preference per agent through the delegate's own defaults. An empty
    // initializer, as in setFlags({}), stores false for all of them, which differs from storing
    // nothing: an agent without a stored flag counts as enabled.
    void setFlags(const EnabledFlags& flags)
    {
        for (std::size_t index = 0; index < kAgentCount; ++index)
            ASSERT_TRUE(delegate->userDefaults().setBool(kAgentCatalogue[index].enabledKey, flags[index]));
    }

    // A resources folder whose scripts fail.
    std::string failingScripts()
    {
        // Covers start, stop and uninstall. Each script prints to standard error and exits with 1,
        // so a delegate made with this folder reaches the failure branch of whichever action a
        // test asks for.
        const auto folder = sandbox.root() / "failing scripts";
        for (const char* script : { "loadAgents.sh", "unloadAgents.sh", "Uninstall.sh" })
            writeFile(folder / script, "#!/bin/sh\necho refused >&2\nexit 1\n", true);
        return folder.string();
    }

    // Members are destroyed in reverse order, so the sandbox has to stay first: the things
    // declared after it work on its files.
    SandboxRoot sandbox;
    LogCapture logs;
    std::shared_ptr<RecordingAlertPresenter> alerts = std::make_shared<RecordingAlertPresenter>();
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<QSignalSpy> spy;
};

// Launch sequence.

TEST_F(AppDelegateTest, CurrentDaemonAndRunningServicesShowNoAlert)
{
    install();
    loadEveryAgent();
    makeDelegate();
    launchAndWaitReady();
    settle();
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(menu(), (MenuState { kRunning, StatusImage::available, false, true, true }));
    EXPECT_FALSE(delegate->serviceStatusItem()->icon().isNull());
    // Success and failure of an installation are both logged with this beginning, so a count of
    // zero covers either outcome.
    EXPECT_EQ(logs.count("helper install"), 0);
    // The icon from the resources, the status line as its tooltip, and the menu attached.
    EXPECT_FALSE(delegate->statusItem()->icon().isNull());
    EXPECT_EQ(delegate->statusItem()->toolTip(), kRunning);
    EXPECT_EQ(delegate->statusItem()->contextMenu(), delegate->menu());
    // The launch and its refreshes leave the signal alone. In these tests it comes from a start or
    // a stop that the delegate carries out.
    EXPECT_EQ(spy->count(), 0);
}

TEST_F(AppDelegateTest, StoppedServicesOfferToStartAndYesStartsThem)
{
    install();
    makeDelegate();
    // Queued before the launch, because the question may be shown while launchAndWaitReady() is
    // still waiting. The first button is "Yes", and false leaves the suppression box unticked.
    alerts->answers.push_back({ kAlertFirstButtonReturn, false });
    launchAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));

    ASSERT_EQ(alerts->shown.size(), 1u);
    const auto& alert = alerts->shown.front();
    EXPECT_EQ(alert.messageText, kNotRunningMessage);
    EXPECT_TRUE(alert.informativeText.isEmpty());
    EXPECT_EQ(alert.buttons, (QStringList { "Yes", "No" }));
    EXPECT_TRUE(alert.showsSuppressionButton);

    EXPECT_EQ(runningAgents(), everyLabel());
    EXPECT_EQ(menu(), (MenuState { kRunning, StatusImage::available, false, true, true }));
    // The box was not ticked, so nothing is stored and the question would be asked again at the
    // next launch.
    EXPECT_EQ(delegate->userDefaults().objectForKey(kNotRunningWarningEnabledKey), std::nullopt);
}

TEST_F(AppDelegateTest, SuppressedNoStoresThePreferenceAndStartsNothing)
{
    install();
    makeDelegate();
    // The return codes of the buttons count up from the first, so + 1 is "No". The true stands for
    // a ticked suppression box.
    alerts->answers.push_back({ kAlertFirstButtonReturn + 1, true });
    launchAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return alerts->shown.size() == 1; }));
    settle();

    EXPECT_EQ(delegate->userDefaults().objectForKey(kNotRunningWarningEnabledKey), nlohmann::json(false));
    // Matches the success and the failure line of a start alike, so zero means that no start was
    // answered.
    EXPECT_EQ(logs.count("Start helper"), 0);
    EXPECT_TRUE(runningAgents().empty());
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));
    EXPECT_EQ(spy->count(), 0);
    // The refresh after the version query, the not-running check and settle().
    EXPECT_EQ(logs.count("Status helper success\n"), 3);
}

// A client made with the delegate asks the daemon at once; what the answers
// bring waits for the launch, and then lands as it would have.
TEST_F(AppDelegateTest, AnswersBeforeTheLaunchWaitForIt)
{
    install();
    writeFile(defaultsFile(), R"({"NotRunningWarningEnabled": false})");
    makeDelegate(kBundle, kSuiteScripts,
        [](AppDelegate::Environment& environment) { environment.clientAtCreation = true; });
    // The main queue runs meanwhile.
    ASSERT_TRUE(waitUntil([&] { return logs.count("Status helper success\n") == 1; }));
    // Gives an update that is already queued one more chance to run, so that the empty statuses
    // below show that it is held back and not merely late.
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate->statuses().empty());
    EXPECT_EQ(menu(), kMissingDaemonMenu);

    launchAndWaitReady();
    settle();
    // The status behind the version, and settle().
    EXPECT_EQ(logs.count("Status helper success\n"), 2);
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));
}

TEST_F(AppDelegateTest, PreferenceOffMeansNoStatusQueryByTheLaunch)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    settle();

    // With the preference off the launch skips the question together with the query behind it.
    // That is the difference between the two answers counted here and the three in
    // SuppressedNoStoresThePreferenceAndStartsNothing.
    EXPECT_TRUE(alerts->shown.empty());
    // Only the refresh after the version query, and settle().
    EXPECT_EQ(logs.count("Status helper success\n"), 2);
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));
}

TEST_F(AppDelegateTest, FailedInstallationIsReportedAndTheMenuOffersToInstall)
{
    // A bundle without the daemon: the installer must refuse.
    const auto emptyBundle = sandbox.root() / "bundle without daemon";
    fs::create_directories(emptyBundle);
    makeDelegate(emptyBundle);
    // Called directly, since launchAndWaitReady() would wait for statuses that no daemon can send.
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }));

    ASSERT_EQ(alerts->shown.size(), 1u);
    const auto& alert = alerts->shown.front();
    EXPECT_EQ(alert.messageText, "Helper Install failed.");
    EXPECT_FALSE(alert.informativeText.isEmpty());
    EXPECT_TRUE(alert.buttons.isEmpty());
    EXPECT_FALSE(alert.showsSuppressionButton);
    EXPECT_TRUE(delegate->statusButtonEnabled());
    EXPECT_EQ(logs.count("helper install failed, "), 1);
    EXPECT_EQ(menu(), kMissingDaemonMenu);
    EXPECT_EQ(delegate->statusItem()->toolTip(), kInstallHelper);
}

TEST_F(AppDelegateTest, StatusButtonIsEnabledAfterTenSecondsWhenTheInstallationNeverEnds)
{
    // A daemon of another build whose uninstall fails: the installation stops
    // there and never calls back.
    install(kOldBundle);
    // Both parts are needed: the installed daemon belongs to another build, so the installer must
    // remove it first, and the failing Uninstall.sh makes that step fail.
    makeDelegate(kBundle, failingScripts());
    delegate->applicationDidFinishLaunching();
    EXPECT_FALSE(delegate->statusButtonEnabled());
    // While the button is disabled the menu is detached from the tray icon, so the desktop cannot
    // open it either.
    EXPECT_EQ(delegate->statusItem()->contextMenu(), nullptr);
    // Clicks do nothing while the button is disabled.
    emit delegate->statusItem()->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(delegate->menu()->isVisible());

    ASSERT_TRUE(waitUntil([&] { return logs.count("uninstall helper failed, ") == 1; }));
    // The failure by itself does not enable the button. What enables it is the ten-second timer
    // started by the launch, and the 15 seconds allowed below leave room for that.
    EXPECT_FALSE(delegate->statusButtonEnabled());
    ASSERT_TRUE(waitUntil([&] { return delegate->statusButtonEnabled(); }, 15000));
    EXPECT_EQ(delegate->statusItem()->contextMenu(), delegate->menu());
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(logs.count("helper install"), 0);
    // The old daemon's report.
    EXPECT_EQ(delegate->helperClient()->helperVersion(), "1439");
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));

    emit delegate->statusItem()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(delegate->menu()->isVisible());
    // Closes the popup so that it is not still open when the delegate is destroyed.
    delegate->menu()->hide();
}

TEST_F(AppDelegateTest, StatusButtonIsEnabledOnTimeWhenTheNewDaemonNeverAnswers)
{
    // Installed and loaded, but it never listens: the installer waits its full limit.
    makeDelegate(ORVANE_SILENT_BUNDLE);
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    delegate->applicationDidFinishLaunching();
    // The main thread keeps serving while the installer waits.
    qint64 tick = -1;
    // Due after 1.5 seconds. If the installer blocked the main thread this would fire late, and
    // the check against 5000 below would fail.
    QTimer::singleShot(1500, [&] { tick = sinceLaunch.elapsed(); });
    // Looked at in a running event loop, as the application's own runs: a polling wait sleeps between
    // its looks, and the timer that enables the button would wait for those sleeps to end.
    qint64 enabledAt = -1;
    QEventLoop loop;
    QTimer look;
    // A coarse timer may be off by several per cent and would blur the moment that is being
    // measured.
    look.setTimerType(Qt::PreciseTimer);
    QObject::connect(&look, &QTimer::timeout, [&] {
        // Gives up after 15 seconds, so that a button that stays disabled ends the loop instead of
        // hanging the test. enabledAt then remains -1 and the assertion after the loop fails.
        if (delegate->statusButtonEnabled() || sinceLaunch.elapsed() > 15000) {
            enabledAt = delegate->statusButtonEnabled() ? sinceLaunch.elapsed() : -1;
            loop.quit();
        }
    });
    look.start(1);
    loop.exec();
    ASSERT_GE(enabledAt, 0) << "the status button stayed disabled";
    // Ten seconds, with 100 ms of tolerance before and 500 ms after.
    EXPECT_GE(enabledAt, 9900);
    EXPECT_LE(enabledAt, 10500);
    ASSERT_TRUE(waitUntil([&] { return tick >= 0; }));
    EXPECT_LT(tick, 5000);
    // The button came first: the installer is still waiting at this point, and its failure is
    // reported afterwards.
    EXPECT_TRUE(alerts->shown.empty());

    ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }, 5000));
    EXPECT_EQ(alerts->shown.front().messageText, "Helper Install failed.");
    EXPECT_TRUE(alerts->shown.front().informativeText.startsWith(
        "The helper tool did not answer on its socket in time: "));
}

// Without a tray the application says so in its log at once, keeps looking
// while desktops start theirs, and tells the user once.
TEST_F(AppDelegateTest, NoTrayIsLoggedThenToldOnce)
{
    writeFile(defaultsFile(), R"({"NotRunningWarningEnabled": false})");
    // The lambda handed to the delegate lives until TearDown, longer than this function's locals,
    // so the counter and the flag are shared with it instead of being captured by reference.
    auto checks = std::make_shared<std::atomic<int>>(0);
    auto available = std::make_shared<std::atomic<bool>>(false);
    makeDelegate(kBundle, kSuiteScripts, [&](AppDelegate::Environment& environment) {
        environment.trayAvailable = [checks, available] {
            ++*checks;
            return available->load();
        };
        environment.trayWaitLimit = std::chrono::milliseconds(300);
    });
    delegate->applicationDidFinishLaunching();
    // Checked without any wait, since the first look happens inside the launch call itself.
    EXPECT_EQ(logs.count("no system tray is available yet"), 1);
    // Counts by title, because the installation runs during this test too and an alert of its own
    // must not be mistaken for this one.
    auto told = [&] {
        return std::count_if(alerts->shown.begin(), alerts->shown.end(),
            [](const Alert& alert) { return alert.messageText == "No system tray is available."; });
    };
    ASSERT_TRUE(waitUntil([&] { return told() > 0; }));
    // Three more looks, each of which could tell again.
    const int toldAt = checks->load();
    ASSERT_TRUE(waitUntil([&] { return checks->load() >= toldAt + 3; }));
    EXPECT_EQ(told(), 1);
    EXPECT_EQ(logs.count("no system tray is available yet"), 1);

    // A tray that starts late ends the looking: after the look that finds it, none for three periods.
    const int before = checks->load();
    *available = true;
    ASSERT_TRUE(waitUntil([&] { return checks->load() > before; }));
    const int settled = checks->load();
    // This wait is meant to time out, so the line takes the full 900 ms when the test passes.
    EXPECT_FALSE(waitUntil([&] { return checks->load() > settled; }, 900));
    EXPECT_EQ(checks->load(), settled);
}

TEST_F(AppDelegateTest, TrayThatStartsLateTellsTheUserNothing)
{
    writeFile(defaultsFile(), R"({"NotRunningWarningEnabled": false})");
    auto checks = std::make_shared<std::atomic<int>>(0);
    makeDelegate(kBundle, kSuiteScripts, [&](AppDelegate::Environment& environment) {
        // The first look raises the counter to 1 and finds no tray, as 1 > 1 is false. The second
        // raises it to 2 and finds one.
        environment.trayAvailable = [checks] { return ++*checks > 1; };
        environment.trayWaitLimit = std::chrono::milliseconds(400);
    });
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return checks->load() >= 2; }));
    // The second look finds the tray; no third comes in two periods.
    EXPECT_FALSE(waitUntil([&] { return checks->load() > 2; }, 800));
    EXPECT_EQ(checks->load(), 2);
    for (const auto& alert : alerts->shown)
        EXPECT_NE(alert.messageText, "No system tray is available.");
    // The log must be silent about giving up as well, not just the alerts.
    EXPECT_EQ(logs.count("no system tray appeared"), 0);
}

// The status icon shows on dark panels as well as on light ones.
TEST(TrayIconTest, GlyphShowsOnDarkAndLightPanels)
{
    const QImage glyph(QStringLiteral(":/icons/StatusBarIcon.png"));
    ASSERT_FALSE(glyph.isNull());
    const QImage icon = trayImage(glyph);
    // No single shade can pass on all four. qGray gives 51 for the dark grey panel and 232 for the
    // light one, so with a distance of more than 100 a pixel must be above 151 to count on the
    // first and below 132 on the second. The icon therefore needs both light and dark parts.
    for (const QColor panel :
        { QColor(Qt::black), QColor(0x2e, 0x34, 0x40), QColor(Qt::white), QColor(0xe5, 0xe9, 0xf0) }) {
        SCOPED_TRACE(panel.name().toStdString());
        QImage shown(icon.size(), QImage::Format_ARGB32);
        shown.fill(panel);
        // The painter is a temporary that ends with this statement, so the drawing is finished
        // before the pixels are read below.
        QPainter(&shown).drawImage(0, 0, icon);
        int standingOut = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                standingOut += std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb())) > 100;
        // A glyph's worth of pixels, not a stray edge.
        EXPECT_GT(standingOut, glyph.width() * glyph.height() / 20);
    }
    // An image that could not be loaded passes through as a null image.
    EXPECT_TRUE(trayImage(QImage()).isNull());
}

// Change notifications.

TEST_F(AppDelegateTest, OnlyTheClientsHelperVersionRefreshes)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    settle();
    ASSERT_EQ(logs.count("Status helper success\n"), 2);

    // Three notifications that must be ignored: the right key from a foreign object, another key
    // from the client, and the right key with no object. settle() accounts for the step from 2 to
    // 3, so a refresh caused by any of them would show in the count.
    QObject stranger;
    delegate->observeValueForKeyPath("helperVersion", &stranger);
    delegate->observeValueForKeyPath("authorization", delegate->helperClient());
    delegate->observeValueForKeyPath("helperVersion", nullptr);
    settle();
    EXPECT_EQ(logs.count("Status helper success\n"), 3);

    // A version query assigns helperVersion: one refresh.
    delegate->helperClient()->updateHelperVersion({});
    ASSERT_TRUE(waitUntil([&] { return logs.count("Status helper success\n") == 4; }));

    // After termination the assignments are no longer observed. The flag is
    // set on the main queue, after any refresh the assignment would have queued.
    delegate->applicationWillTerminate();
    auto version = std::make_shared<std::atomic<bool>>(false);
    delegate->helperClient()->updateHelperVersion(
        [version](OptionalError) { dispatch::mainAsync([version] { *version = true; }); });
    ASSERT_TRUE(waitUntil([&] { return version->load(); }));
    settle();
    // The fifth answer is the one settle() asked for, so the version query after termination
    // caused no refresh.
    EXPECT_EQ(logs.count("Status helper success\n"), 5);
}

// Service state on the menu, from what the real daemon reports.

TEST_F(AppDelegateTest, MenuFollowsTheAgentsThatRun)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());

    auto allBut = [](std::size_t index) {
        EnabledFlags flags;
        flags.fill(true);
        flags[index] = false;
        return flags;
    };
    EnabledFlags all;
    all.fill(true);
    // Value-initialized, so all flags start out false.
    EnabledFlags none {};
    EnabledFlags coordinatorOnly {};
    coordinatorOnly[kCoordinator] = true;
    const std::vector<std::size_t> everyIndex = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    const std::vector<std::size_t> allButMqtt = { 0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11 };
    const std::vector<std::size_t> allButCoordinator = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11 };

    struct Case {
        const char* name;
        std::vector<std::size_t> running;
        EnabledFlags flags;
        MenuState menu;
    };
    // The image looks at enabled agents alone: available when all of them run, partiallyAvailable
    // when some do, and unavailable when none does or none is enabled. Start and stop are
    // opposites and follow the title. The setup item follows the coordinator's process whatever
    // its flag says, which is why it is on in the last two cases although the services are shown
    // as stopped.
    const Case cases[] = {
        { "all running", everyIndex, all, { kRunning, StatusImage::available, false, true, true } },
        { "some running", allButMqtt, all, { kRunning, StatusImage::partiallyAvailable, false, true, true } },
        { "coordinator stopped", allButCoordinator, all,
            { kRunning, StatusImage::partiallyAvailable, false, true, false } },
        { "none running", {}, all, { kStopped, StatusImage::unavailable, true, false, false } },
        { "only the coordinator enabled and running", { kCoordinator }, coordinatorOnly,
            { kRunning, StatusImage::available, false, true, true } },
        { "coordinator disabled but running", { kCoordinator }, allBut(kCoordinator),
            { kStopped, StatusImage::unavailable, true, false, true } },
        { "every flag false", everyIndex, none, { kStopped, StatusImage::unavailable, true, false, true } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with no agent loaded, so nothing is carried over from the case before.
        unloadEveryAgent();
        loadAgents(c.running);
        setFlags(c.flags);
        // The agents were changed behind the delegate's back, so it has to be told to ask again.
        // settle() queries after this refresh and therefore returns once the refresh has been
        // applied.
        delegate->refreshStatus();
        settle();
        EXPECT_EQ(menu(), c.menu);
        EXPECT_EQ(delegate->statuses().size(), kAgentCount);
    }
    // Refreshing changes the menu but does not send the signal.
    EXPECT_EQ(spy->count(), 0);
}

// A daemon that crashed or was killed is started again by the next command,
// so the menu follows the agents again instead of keeping a stale state.
TEST_F(AppDelegateTest, AKilledDaemonServesTheNextStatusQuery)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    settle();
    ASSERT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));
    const pid_t killed = daemonPid(sandbox);
    // Must hold before the kill below, because kill() treats zero and negative numbers as process
    // groups and would hit the test itself.
    ASSERT_GT(killed, 0);
    const int invalidated = logs.count("helper connection invalidated\n");
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // The next query must not go out on the dead connection, so the test waits until the client
    // has noticed the loss. The count was taken before the kill, so an earlier loss does not
    // satisfy this wait.
    ASSERT_TRUE(waitUntil([&] { return logs.count("helper connection invalidated\n") > invalidated; }));

    loadEveryAgent();
    delegate->refreshStatus();
    settle();
    EXPECT_EQ(menu(), (MenuState { kRunning, StatusImage::available, false, true, true }));
    const pid_t started = daemonPid(sandbox);
    EXPECT_GT(started, 0);
    // A different process number shows that a new daemon answered.
    EXPECT_NE(started, killed);
    EXPECT_TRUE(alerts->shown.empty());
}

// Start, stop and the enabled flags.

TEST_F(AppDelegateTest, StartWithEveryFlagFalseStillRunsAndShowsStopped)
{
    // Two agents run beforehand, so the empty set checked after the start shows that a start also
    // stops agents whose flag is false.
    ASSERT_NO_FATAL_FAILURE(launchQuietly({ kCoordinator, kMqtt }));
    setFlags({});

    delegate->startAllAgents();
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    EXPECT_EQ(logs.count("Start helper success\n"), 1);
    EXPECT_TRUE(runningAgents().empty());
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));
}

TEST_F(AppDelegateTest, TextValuedFlagIsSentAsTrue)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    setFlags({});
    // A stored value that is not a boolean counts as enabled, even the text "no". The other flags
    // are false, so the coordinator is the one agent that runs afterwards.
    ASSERT_TRUE(delegate->userDefaults().setObject(kAgentCatalogue[kCoordinator].enabledKey, "no"));

    delegate->startAllAgents();
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    EXPECT_EQ(runningAgents(), labelsOf({ kCoordinator }));
    EXPECT_EQ(menu(), (MenuState { kRunning, StatusImage::available, false, true, true }));
}

TEST_F(AppDelegateTest, StartThatFailsAtTheDaemonStillAppliesItsStatuses)
{
    // The start script lists what runs, then reports a failed load.
    const auto scripts = sandbox.root() / "partly failing scripts";
    writeFile(
        scripts / "loadAgents.sh", "#!/bin/sh\nlaunchctl list | grep -F com.kestrum.orvane.\nexit 2\n", true);
    ASSERT_NO_FATAL_FAILURE(launchQuietly({ kMqtt }, scripts.string()));

    delegate->startAllAgents();
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    EXPECT_EQ(logs.count("Start helper failed, "), 1);
    // The log says which agents did not load; the one running is not among them.
    const std::string failedFor = "Start helper failed for ";
    ASSERT_EQ(logs.count(failedFor + std::string(kAgentCatalogue[0].label) + ", "), 1);
    for (const auto& line : logs.lines()) {
        if (line.starts_with(failedFor)) {
            EXPECT_EQ(line.find(kAgentCatalogue[kMqtt].label), std::string::npos) << line;
        }
    }
    EXPECT_EQ(menu(), (MenuState { kRunning, StatusImage::partiallyAvailable, false, true, false }));
    ASSERT_EQ(delegate->statuses().size(), kAgentCount);
    EXPECT_EQ(delegate->statuses()[kMqtt], AgentStatus::running);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, kNotStarted);
    EXPECT_EQ(alerts->shown[0].informativeText, "The suite's script ended with exit status 2.");
}

TEST_F(AppDelegateTest, ScriptsThatCannotRunAreAlerted)
{
    const auto empty = sandbox.root() / "no scripts";
    fs::create_directories(empty);
    ASSERT_NO_FATAL_FAILURE(launchQuietly({}, empty.string()));

    delegate->startAllAgents();
    ASSERT_TRUE(waitUntil([&] { return alerts->shown.size() == 1; }));
    delegate->stopAllAgents();
    ASSERT_TRUE(waitUntil([&] { return alerts->shown.size() == 2; }));
    EXPECT_EQ(alerts->shown[0].messageText, kNotStarted);
    EXPECT_EQ(alerts->shown[1].messageText, kNotStopped);
    for (const auto* script : { "loadAgents.sh", "unloadAgents.sh" }) {
        const auto& text = alerts->shown[script == std::string("loadAgents.sh") ? 0 : 1].informativeText;
        EXPECT_TRUE(text.startsWith(
            QString::fromStdString("The script " + (empty / script).string() + " is not run: ")))
            << text.toStdString();
    }
}

TEST_F(AppDelegateTest, RefusedRightsSayWhyInsteadOfStopped)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    settle();
    setRule(sandbox, "checkstatus", "deny");
    setRule(sandbox, "loadAgents", "authenticate-admin");

    delegate->refreshStatus();
    ASSERT_TRUE(waitUntil([&] { return alerts->shown.size() == 1; }));
    EXPECT_EQ(alerts->shown[0].messageText, "Orvane Tamrix cannot check its services.");
    EXPECT_EQ(alerts->shown[0].informativeText, "The system's rules do not allow Orvane Tamrix to do this.");
    const MenuState unchecked { kUnchecked, StatusImage::none, true, true, false };
    EXPECT_EQ(menu(), unchecked);
    EXPECT_FALSE(delegate->serviceStatusItem()->isEnabled()) << "a status is no item to choose";
    EXPECT_EQ(delegate->statusItem()->toolTip(), kUnchecked + "\n" + alerts->shown[0].informativeText);
    // Told once; the menu keeps saying it.
    delegate->refreshStatus();
    settle();
    EXPECT_EQ(menu(), unchecked);

    // A start whose right needs a password that nobody can ask for.
    delegate->startAllAgents();
    ASSERT_TRUE(waitUntil([&] { return alerts->shown.size() == 2; }));
    EXPECT_EQ(alerts->shown[1].messageText, kNotStarted);
    EXPECT_TRUE(alerts->shown[1].informativeText.contains("no authentication agent"))
        << alerts->shown[1].informativeText.toStdString();
    EXPECT_TRUE(runningAgents().empty());
    EXPECT_EQ(menu(), unchecked);

    setRule(sandbox, "checkstatus", "allow");
    delegate->refreshStatus();
    ASSERT_TRUE(waitUntil([&] { return menu().title == kStopped; }));
    EXPECT_EQ(delegate->statusItem()->toolTip(), kStopped);
    EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(AppDelegateTest, StopEmptiesTheStatusesAndNotifies)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly(everyAgent()));
    settle();
    ASSERT_EQ(menu().image, StatusImage::available);

    delegate->stopServiceItem()->trigger();
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    // Shown at once from the emptied list, before the daemon answers.
    EXPECT_TRUE(delegate->statuses().empty());
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));
    EXPECT_TRUE(runningAgents().empty());
    // The daemon's own answer is now in as well and has to agree with what was shown at once.
    settle();
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));
}

TEST_F(AppDelegateTest, FailedStopRefreshesWithoutNotifying)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly(everyAgent(), failingScripts()));
    settle();

    const int queries = logs.count("Status helper success\n");
    delegate->stopAllAgents();
    ASSERT_TRUE(waitUntil([&] { return logs.count("Stop helper failed, ") == 1; }));
    // The refresh that follows asks the daemon once.
    ASSERT_TRUE(waitUntil([&] { return logs.count("Status helper success\n") == queries + 1; }));
    settle();
    EXPECT_EQ(spy->count(), 0);
    EXPECT_EQ(runningAgents(), everyLabel());
    EXPECT_EQ(menu(), (MenuState { kRunning, StatusImage::available, false, true, true }));
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, kNotStopped);
    EXPECT_EQ(alerts->shown[0].informativeText, "The suite's script ended with exit status 1.");
}

TEST_F(AppDelegateTest, SetAgentEnabled)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    settle();
    const auto& key = kAgentCatalogue[kMqtt].enabledKey;

    // Outside the catalogue, or the current value: nothing is written or started.
    const auto before = readFile(defaultsFile());
    delegate->setAgentEnabled(false, 12);
    delegate->setAgentEnabled(false, -1);
    // Nothing is stored for this agent yet. It already counts as enabled, so setting true changes
    // nothing.
    delegate->setAgentEnabled(true, static_cast<int>(kMqtt));
    EXPECT_EQ(readFile(defaultsFile()), before);

    // Stopped: stored, nothing started.
    delegate->setAgentEnabled(false, static_cast<int>(kMqtt));
    EXPECT_EQ(delegate->userDefaults().objectForKey(key), nlohmann::json(false));
    settle();
    EXPECT_EQ(logs.count("Start helper"), 0);

    // Running: the suite restarts with the new flag.
    delegate->setAgentEnabled(true, static_cast<int>(kMqtt));
    delegate->startServiceItem()->trigger();
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    ASSERT_EQ(runningAgents(), everyLabel());
    delegate->setAgentEnabled(false, static_cast<int>(kMqtt));
    // The second signal comes from the restart that the changed flag set off while the suite was
    // running.
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 2; }));
    EXPECT_EQ(logs.count("Start helper success\n"), 2);
    auto expected = everyLabel();
    expected.erase(std::string(kAgentCatalogue[kMqtt].label));
    EXPECT_EQ(runningAgents(), expected);
    // The image is available and not partial, because a disabled agent is left out of the
    // comparison.
    EXPECT_EQ(menu(), (MenuState { kRunning, StatusImage::available, false, true, true }));

    // Unchanged value while running: no restart.
    delegate->setAgentEnabled(false, static_cast<int>(kMqtt));
    settle();
    EXPECT_EQ(logs.count("Start helper"), 2);
}

TEST_F(AppDelegateTest, SetAgentEnabledWithoutADaemonOnlyStoresTheFlag)
{
    const auto emptyBundle = sandbox.root() / "bundle without daemon";
    fs::create_directories(emptyBundle);
    makeDelegate(emptyBundle);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }));
    ASSERT_EQ(menu(), kMissingDaemonMenu);

    delegate->setAgentEnabled(false, 2);
    EXPECT_EQ(delegate->userDefaults().objectForKey(kAgentCatalogue[2].enabledKey), nlohmann::json(false));
    // A start would have failed on the missing daemon, and logged so, before this query.
    settle();
    // This is the query made by settle(), whose callback comes even when no daemon can be reached.
    EXPECT_EQ(logs.count("Status helper proxy failed, "), 1);
    EXPECT_EQ(logs.count("Start helper"), 0);
}

// The menu's actions and the end-of-life hooks.

TEST_F(AppDelegateTest, StatusLineInstallsOnlyWhenNoCurrentDaemonAnswers)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    settle();
    const MenuState stopped { kStopped, StatusImage::unavailable, true, false, false };
    ASSERT_EQ(menu(), stopped);

    // Current daemon: nothing happens; the line is a status, not an item to choose.
    EXPECT_FALSE(delegate->serviceStatusItem()->isEnabled());
    const int versionQueries = logs.count("helper version");
    delegate->serviceStatusItem()->trigger();
    settle();
    EXPECT_EQ(logs.count("helper version"), versionQueries);

    // The daemon stopped by another program: opening the menu keeps the last state.
    runShell(sandbox.launchctl() + " unload " + shellWord(jobFile("com.kestrum.mac.orvane.helper").string())
        + " >/dev/null 2>&1");
    ASSERT_TRUE(waitUntil([&] { return !socketAnswers(sandbox); }));
    delegate->menu()->popup(QPoint(0, 0));
    EXPECT_EQ(menu(), stopped);
    ASSERT_TRUE(waitUntil([&] { return logs.count("Status helper proxy failed, ") == 1; }));
    EXPECT_EQ(menu(), stopped);
    delegate->menu()->hide();

    // Only a version query shows the missing daemon; the menu's validation keeps it.
    auto queried = std::make_shared<std::atomic<bool>>(false);
    delegate->helperClient()->updateHelperVersion([queried](OptionalError) { *queried = true; });
    ASSERT_TRUE(waitUntil([&] { return queried->load() && menu() == kMissingDaemonMenu; }));
    delegate->menu()->popup(QPoint(0, 0));
    EXPECT_EQ(menu(), kMissingDaemonMenu);
    delegate->menu()->hide();

    // Now the status line installs the daemon again.
    EXPECT_TRUE(delegate->serviceStatusItem()->isEnabled());
    delegate->serviceStatusItem()->trigger();
    ASSERT_TRUE(waitUntil([&] { return logs.count("helper install success\n") == 1 && menu() == stopped; }));
    EXPECT_TRUE(socketAnswers(sandbox));
    EXPECT_TRUE(alerts->shown.empty());
}

// A second start shows the menu from the keyboard: named, its status as its
// description, an item active at once, and the arrows never stop on the status.
TEST_F(AppDelegateTest, MenuAskedForFromOutsideTheTrayWorksByKeyboard)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly());
    settle();
    auto* menu = delegate->menu();
    auto* iface = QAccessible::queryAccessibleInterface(menu);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Orvane Tamrix"));
    EXPECT_EQ(iface->text(QAccessible::Description), kStopped);

    delegate->activate();
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    EXPECT_EQ(menu->activeAction(), delegate->startServiceItem());
    std::set<QAction*> reached;
    for (int step = 0; step < 12; ++step) {
        QTest::keyClick(menu, Qt::Key_Down);
        reached.insert(menu->activeAction());
    }
    EXPECT_EQ(reached,
        (std::set<QAction*> {
            delegate->startServiceItem(), delegate->settingsItem(), delegate->quitItem() }));
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !menu->isVisible(); }));
}

TEST_F(AppDelegateTest, QuitUnloadsTheDaemonAndLeavesTheAgentsRunning)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly(everyAgent()));
    settle();

    // Runs once the event loop below has started. Triggering the item directly would ask for the
    // exit before exec(), where it has no effect.
    QTimer::singleShot(0, delegate->quitItem(), &QAction::trigger);
    // Bounded: an application that does not end fails the test.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    ASSERT_TRUE(waitUntil([&] { return !socketAnswers(sandbox); }));
    EXPECT_EQ(listedLabels(false).count("com.kestrum.mac.orvane.helper"), 0u);
    // Unlike a self-update, which stops the suite, quitting removes just the helper daemon.
    EXPECT_EQ(runningAgents(), everyLabel());
}

TEST_F(AppDelegateTest, SelfUpdateNoticeStopsTheSuiteAndAFailedUpdateStartsItAgain)
{
    ASSERT_NO_FATAL_FAILURE(launchQuietly(everyAgent()));
    settle();

    update::Updater updater({}, nullptr);
    delegate->setUpdater(&updater);
    EXPECT_EQ(updater.delegate(), delegate.get());
    auto stopped = std::make_shared<std::atomic<int>>(0);
    delegate->updaterWillInstallUpdate(updater, [stopped](bool done) { *stopped = done ? 1 : -1; });
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    EXPECT_EQ(stopped->load(), 1);
    EXPECT_EQ(logs.count("Stop helper success\n"), 1);
    EXPECT_TRUE(runningAgents().empty());
    EXPECT_EQ(menu(), (MenuState { kStopped, StatusImage::unavailable, true, false, false }));

    // The installation failed: the suite that ran comes back, once.
    EXPECT_TRUE(delegate->updaterDidNotInstallUpdate(updater));
    ASSERT_TRUE(waitUntil([&] { return runningAgents() == everyLabel(); }));
    EXPECT_FALSE(delegate->updaterDidNotInstallUpdate(updater));
}

// Receives what the application opens in the browser.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this slot by its name, "open", through the meta-object. That needs
    // the Q_OBJECT macro above and the moc include at the end of the file.
    void open(const QUrl& url) { opened.push_back(url); }
};

TEST_F(AppDelegateTest, ConsoleItemOpensTheLocalLoginPage)
{
    BrowserStandIn browser;
    QDesktopServices::setUrlHandler("https", &browser, "open");
    makeDelegate();
    // No daemon has been asked, so the item is still disabled, and triggering a disabled action
    // does nothing.
    delegate->setupItem()->setEnabled(true);
    delegate->setupItem()->trigger();
    // Removed before the first assertion, because a failed one returns at once and would leave the
    // handler pointing at a destroyed object.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.front().toString(), "https://localhost:443/login");
}

TEST_F(AppDelegateTest, TitlesAreTranslatedWithEnglishAsFallback)
{
    {
        // Kept in a variable for the whole block, since the translations apply as long as the
        // returned translators exist. The delegate is made after them because its menu texts are
        // read without a launch.
        const auto translators = installTranslators(QLocale(QLocale::German, QLocale::Germany));
        ASSERT_FALSE(translators.empty());
        makeDelegate();
        EXPECT_EQ(delegate->serviceStatusItem()->text(), "Helfer installieren");
        EXPECT_EQ(delegate->quitItem()->text(), "Orvane Tamrix beenden");
        delegate.reset();
    }
    {
        const auto translators = installTranslators(QLocale(QLocale::French, QLocale::France));
        makeDelegate();
        // Texts without a French translation come out as their English source strings.
        EXPECT_EQ(delegate->serviceStatusItem()->text(), kInstallHelper);
        EXPECT_EQ(delegate->quitItem()->text(), "Quit Orvane Tamrix");
    }
}

// The rights' descriptions in the policy database and the installer's
// errors are in the user's language where a translation exists.
TEST_F(AppDelegateTest, RightsAndInstallErrorsAreTranslated)
{
    const auto emptyBundle = sandbox.root() / "bundle without daemon";
    fs::create_directories(emptyBundle);
    {
        const auto translators = installTranslators(QLocale(QLocale::German, QLocale::Germany));
        // Common takes its translations through a localizer of its own, which is set for the whole
        // process and cleared again on the last line of this test.
        installCommonLocalizer();
        makeDelegate(emptyBundle);
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }));
        EXPECT_EQ(alerts->shown.front().messageText, "Installation des Helfers fehlgeschlagen.");
        EXPECT_EQ(alerts->shown.front().informativeText,
            QString::fromStdString("Das Hilfsprogramm fehlt im Programmpaket: "
                + (emptyBundle / "com.kestrum.mac.orvane.helper").string()));

        const auto rights = nlohmann::json::parse(readFile(sandbox.path("/var/db/auth.json")));
        Common::enumerateRightsUsingBlock([&](const std::string& right, const nlohmann::json&,
                                              const std::string& english) {
            SCOPED_TRACE(right);
            const auto stored = rights.at("rights").at(right).at("description").get<std::string>();
            // Without this check the next one could pass for a text that has no translation, as
            // translate() then returns the English source.
            EXPECT_NE(stored, english);
            EXPECT_EQ(QString::fromStdString(stored), QCoreApplication::translate("Common", english.c_str()));
        });
        EXPECT_EQ(rights.at("rights").at("com.kestrum.mac.orvane.helper.loadAgents").at("description"),
            "OrvaneServices versucht, alle Agenten zu starten.");
        delegate.reset();
    }
    // The wait in the second block looks for a non-empty list, so the German alert must go first.
    alerts->shown.clear();
    {
        const auto translators = installTranslators(QLocale(QLocale::French, QLocale::France));
        makeDelegate(emptyBundle);
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }));
        EXPECT_TRUE(alerts->shown.front().informativeText.startsWith(
            "The helper tool is missing from the application bundle: "));
    }
    Common::setLocalizer({});
}

// The real alert: a message box whose answer is the button's return code
// and the state of its suppression box.
class MessageBoxAlertPresenterTest : public ::testing::Test {
protected:
    // `begin` returns at once; `answer` then plays the user on the box. The
    // box is shown on `window` when one is given.
    AlertResponse runAnswered(
        const Alert& alert, std::function<void(QMessageBox&)> answer, QWidget* window = nullptr)
    {
        // Empty until the callback has run, which tells a missing answer from a real one.
        std::optional<AlertResponse> response;
        int answers = 0;
        // The presenter is a temporary and is gone after this statement, so the open box has to
        // work without it.
        MessageBoxAlertPresenter().begin(window, alert, [&](AlertResponse r) {
            response = r;
            ++answers;
        });
        EXPECT_FALSE(response) << "answered before the user did";
        QMessageBox* box = nullptr;
        // The presenter does not hand out its box, so it is looked up among the application's
        // widgets. Hidden boxes left from earlier tests are passed over.
        for (auto* widget : QApplication::allWidgets())
            if (auto* candidate = qobject_cast<QMessageBox*>(widget); candidate && candidate->isVisible())
                box = candidate;
        if (!box) {
            ADD_FAILURE() << "no message box shown";
            return {};
        }
        // Recorded before the answer, since the box may be deleted once it has been closed.
        modality = box->windowModality();
        parent = box->parentWidget();
        answer(*box);
        EXPECT_TRUE(QTest::qWaitFor([&] { return response.has_value(); }, 10000));
        // Gives a second callback the chance to arrive, so that the count below can catch it.
        QCoreApplication::processEvents();
        EXPECT_EQ(answers, 1);
        return response.value_or(AlertResponse { -1, false });
    }

    Qt::WindowModality modality = Qt::NonModal;
    QWidget* parent = nullptr;

    // Compares the full text, and returns null when no button has that title, which callers check
    // before they click.
    static QAbstractButton* buttonTitled(QMessageBox& box, const QString& title)
    {
        for (auto* button : box.buttons())
            if (button->text() == title)
                return button;
        return nullptr;
    }
};

TEST_F(MessageBoxAlertPresenterTest, SecondButtonWithTheBoxTicked)
{
    QString caption;
    QString text;
    const auto response
        = runAnswered({ kNotRunningMessage, QString(), { "Yes", "No" }, true }, [&](QMessageBox& box) {
              text = box.text();
              // A failed assertion inside this lambda leaves just the lambda. No button is then
              // clicked, and runAnswered() reports the missing answer after ten seconds.
              ASSERT_NE(box.checkBox(), nullptr);
              caption = box.checkBox()->text();
              box.checkBox()->setChecked(true);
              ASSERT_NE(buttonTitled(box, "No"), nullptr);
              buttonTitled(box, "No")->click();
          });
    EXPECT_EQ(text, kNotRunningMessage);
    EXPECT_EQ(caption, "Do not show this message again");
    EXPECT_EQ(response.button, kAlertFirstButtonReturn + 1);
    EXPECT_TRUE(response.suppressed);
}

TEST_F(MessageBoxAlertPresenterTest, SingleDefaultButton)
{
    QString informative;
    // Starts with the opposite of the expected value, so the check fails if the lambda never runs.
    bool hasCheckBox = true;
    qsizetype buttons = 0;
    const auto response = runAnswered(
        { "Helper Install failed.", "The helper tool is missing.", {}, false }, [&](QMessageBox& box) {
            informative = box.informativeText();
            hasCheckBox = box.checkBox() != nullptr;
            buttons = box.buttons().size();
            box.defaultButton()->click();
        });
    EXPECT_EQ(informative, "The helper tool is missing.");
    EXPECT_FALSE(hasCheckBox);
    // An alert without button titles still gets one button, and it answers with the first return
    // code.
    EXPECT_EQ(buttons, 1);
    EXPECT_EQ(response.button, kAlertFirstButtonReturn);
    EXPECT_FALSE(response.suppressed);
    EXPECT_EQ(modality, Qt::ApplicationModal);
}

TEST_F(MessageBoxAlertPresenterTest, SheetIsModalToItsWindowAndClosingItAnswersTheLastButton)
{
    QWidget window;
    window.show();
    // reject() closes the box without a click. That counts as the last button, here "Cancel", the
    // second one, hence + 1 below.
    const auto response = runAnswered(
        { "Delete?", "a.cer", { "OK", "Cancel" }, false }, [](QMessageBox& box) { box.reject(); }, &window);
    EXPECT_EQ(parent, &window);
    EXPECT_EQ(modality, Qt::WindowModal);
    EXPECT_EQ(response.button, kAlertFirstButtonReturn + 1);
}

// A success is no warning; a sheet stays within its window, however long the name it shows.
TEST_F(MessageBoxAlertPresenterTest, IconsFollowTheKindAndSheetsKeepInsideTheirWindow)
{
    QWidget window;
    window.resize(360, 300);
    window.show();
    struct Case {
        Alert alert;
        QMessageBox::Icon icon;
    };
    const Case cases[] = {
        { { "Failed to restore Pairing Data.", {}, {}, false }, QMessageBox::Warning },
        { { "Pairing Data has been restored successfully.", {}, {}, false, true }, QMessageBox::Information },
        { { "Do you want to restore the following data to the connected Zigbee Dongle?",
              "usbserial-A1B2C3D4-2027-01-02-01-30-00-a-rather-long-backup-name.zbk", { "OK", "Cancel" },
              false },
            QMessageBox::Warning },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert.messageText.toStdString());
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int width = 0;
        runAnswered(
            c.alert,
            [&](QMessageBox& box) {
                icon = box.icon();
                width = box.width();
                box.reject();
            },
            &window);
        EXPECT_EQ(icon, c.icon);
        EXPECT_LE(width, window.width());
    }
}

} // namespace
} // namespace testing
} // namespace orvane

int main(int argc, char** argv)
{
    // Headless unless told otherwise, test discovery included.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built after the platform variable is set, because Qt chooses its platform plugin in this
    // constructor. It also removes the options meant for Qt before GoogleTest reads the rest.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane Tamrix"));
    // The tests open and close windows and message boxes. Without this, closing the last one could
    // ask the application to quit and end an event loop that a later test runs.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "AppDelegateTest.moc"
