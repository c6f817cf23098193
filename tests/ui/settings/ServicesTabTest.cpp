#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLayout>

#include "app/core/SettingsRules.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

constexpr std::size_t kMqtt = 7;
constexpr std::size_t kCoordinator = kCoordinatorIndex;
const QString kSuffix = QStringLiteral("    *(stopped)");

class ServicesTabTest : public SettingsWindowFixture {
protected:
    // The lookup goes by tag, not by layout position: index 7 is the box tagged 1007. A checkbox
    // without the property reads as 0 and so never matches. The result is null when no box has the
    // tag, and the window must already be open.
    QCheckBox* agentBox(std::size_t index)
    {
        for (auto* box : settings().stackView()->findChildren<QCheckBox*>())
            if (box->property("tag").toInt() == static_cast<int>(1000 + index))
                return box;
        return nullptr;
    }
    // Reads the title the window recorded, which stays free of the suffix, so a test can compare
    // it with the text now on the box. The key is signed because boxes tagged below 1000 get
    // negative indices.
    QString plainTitle(std::size_t index) { return settings().checkboxTitles().at(static_cast<int>(index)); }
    // The indices whose title carries the suffix.
    std::set<std::size_t> marked()
    {
        // Dereferences each box unchecked, so it needs an open window with a box for each
        // catalogue index.
        std::set<std::size_t> indices;
        for (std::size_t index = 0; index < kAgentCount; ++index)
            if (agentBox(index)->text().endsWith(kSuffix))
                indices.insert(index);
        return indices;
    }
    static std::set<std::size_t> allBut(std::initializer_list<std::size_t> left)
    {
        // Starts from the full catalogue and removes the given indices, so allBut({ 4 }) is every
        // agent except number 4.
        std::set<std::size_t> indices;
        for (std::size_t index = 0; index < kAgentCount; ++index)
            indices.insert(index);
        for (auto index : left)
            indices.erase(index);
        return indices;
    }
};

TEST_F(ServicesTabTest, NothingStoredShowsEveryCheckboxOn)
{
    makeDelegate();
    // The warning needs its key gone to show the value used when nothing is stored; with the key
    // left alone the box comes up off, as the next test shows.
    ASSERT_TRUE(delegate->userDefaults().removeObject(kNotRunningWarningEnabledKey));
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();
    for (std::size_t index = 0; index < kAgentCount; ++index) {
        // Has to be fatal, since the lines below dereference the box.
        ASSERT_NE(agentBox(index), nullptr) << index;
        EXPECT_TRUE(agentBox(index)->isChecked()) << index;
        EXPECT_EQ(agentBox(index)->text(), plainTitle(index));
        EXPECT_FALSE(plainTitle(index).isEmpty());
    }
    EXPECT_EQ(window.checkboxTitles().size(), kAgentCount);
    EXPECT_TRUE(window.notRunninWarningCell()->isChecked());
}

TEST_F(ServicesTabTest, StoredFlagsAndTheWarningAreShownAsStored)
{
    makeDelegate();
    ASSERT_TRUE(delegate->userDefaults().setBool(kAgentCatalogue[2].enabledKey, false));
    // A stored number 0 counts as off just like false, while the text "no" on the next line counts
    // as on: the stored type matters, not the wording.
    ASSERT_TRUE(delegate->userDefaults().setObject(kAgentCatalogue[3].enabledKey, 0));
    ASSERT_TRUE(delegate->userDefaults().setObject(kAgentCatalogue[kMqtt].enabledKey, "no"));
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();
    EXPECT_FALSE(agentBox(2)->isChecked());
    EXPECT_FALSE(agentBox(3)->isChecked());
    EXPECT_TRUE(agentBox(kMqtt)->isChecked());
    EXPECT_FALSE(window.notRunninWarningCell()->isChecked());

    // The box starts off, so the first click stores true and the second false. Both are read back
    // at once, as JSON booleans and without waiting.
    window.notRunninWarningCell()->click();
    EXPECT_EQ(delegate->userDefaults().objectForKey(kNotRunningWarningEnabledKey), nlohmann::json(true));
    window.notRunninWarningCell()->click();
    EXPECT_EQ(delegate->userDefaults().objectForKey(kNotRunningWarningEnabledKey), nlohmann::json(false));
}

TEST_F(ServicesTabTest, RunningSuiteMarksEveryEnabledAgentThatDoesNotRun)
{
    makeDelegate();
    // Switched off by a stored false: never marked. A text reads as on.
    ASSERT_TRUE(delegate->userDefaults().setBool(kAgentCatalogue[2].enabledKey, false));
    ASSERT_TRUE(delegate->userDefaults().setObject(kAgentCatalogue[kMqtt].enabledKey, "no"));
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();

    ASSERT_NO_FATAL_FAILURE(startServices());
    EXPECT_EQ(marked(), std::set<std::size_t> {});

    // The MQTT manager stops behind the application's back.
    runShell(sandbox.launchctl() + " unload "
        + shellWord(systemPath("/Library/LaunchDaemons/com.kestrum.orvane.mqttmanager.agent.plist").string())
        + " >/dev/null 2>&1");
    // The window marks from the statuses the delegate holds, so the delegate has to notice the
    // unload, and settle, before the titles are refreshed.
    delegate->refreshStatus();
    ASSERT_NO_FATAL_FAILURE(settle());
    // Repeated refreshes must not pile up suffixes. marked() looks only at the end of the text and
    // would accept a doubled one; the exact comparison with title plus one suffix would not.
    for (int refresh = 0; refresh < 3; ++refresh)
        window.refreshRunningStatus();
    EXPECT_EQ(marked(), std::set<std::size_t> { kMqtt });
    EXPECT_EQ(agentBox(kMqtt)->text(), plainTitle(kMqtt) + kSuffix);
    // Marking changes the text only; the check mark still shows the stored setting.
    EXPECT_TRUE(agentBox(kMqtt)->isChecked());

    // Stopped: plain titles again.
    ASSERT_NO_FATAL_FAILURE(stopServices());
    EXPECT_EQ(marked(), std::set<std::size_t> {});
    for (std::size_t index = 0; index < kAgentCount; ++index)
        EXPECT_EQ(agentBox(index)->text(), plainTitle(index));
}

TEST_F(ServicesTabTest, WithoutADaemonEveryEnabledAgentIsMarked)
{
    // A bundle without the daemon: the menu shows the missing daemon and
    // `statuses` stays empty, shorter than the catalogue.
    const auto emptyBundle = sandbox.root() / "bundle without daemon";
    std::filesystem::create_directories(emptyBundle);
    // The defaults file is written directly because this test builds its own delegate, which takes
    // the path in its environment. The stored false for Bluetooth is what keeps index 4 out of the
    // expected set at the end.
    writeFile(defaultsFile(), R"({"NotRunningWarningEnabled": false, "BluetoothEnabled": false})");
    AppDelegate::Environment environment { SystemRoot(sandbox.root()), emptyBundle, std::nullopt,
        ORVANE_BUILD_NUMBER, ::getuid(), helperRequirement(), defaultsFile(), alerts };
    delegate = std::make_unique<AppDelegate>(std::move(environment));
    opener = std::make_unique<SettingsWindowOpener>(
        *delegate, SettingsViewController::Presenters { alerts, panels });
    delegate->applicationDidFinishLaunching();
    // The alert shows that startup has got as far as noticing the missing daemon; the menu items
    // are checked only after that.
    ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }));
    ASSERT_FALSE(delegate->startServiceItem()->isEnabled());
    ASSERT_FALSE(delegate->stopServiceItem()->isEnabled());

    auto& window = openSettings();
    // With both menu items disabled the suite does not count as stopped, so the refresh marks
    // agents instead of showing plain titles. An agent with no entry in the empty status list is
    // treated as not running.
    EXPECT_FALSE(window.servicesStopped());
    window.refreshRunningStatus();
    EXPECT_EQ(marked(), allBut({ 4 }));
}

TEST_F(ServicesTabTest, CheckboxOutsideTheCatalogueIsOffUnmarkedAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();
    auto* layout = window.stackView()->layout();
    auto* beyond = new QCheckBox(QStringLiteral("Beyond"));
    // Tags 1012 and 999 give the indices 12 and -1, one past the end of the catalogue and one
    // before its start. Both boxes begin checked, so finding them off proves that loading cleared
    // them.
    beyond->setProperty("tag", 1012);
    beyond->setChecked(true);
    layout->addWidget(beyond);
    auto* before = new QCheckBox(QStringLiteral("Before"));
    before->setProperty("tag", 999);
    before->setChecked(true);
    layout->addWidget(before);
    // Not a button: ignored.
    layout->addWidget(new QLabel(QStringLiteral("note")));
    // Loading again picks up the boxes added after the window was built and records their titles
    // too, even though no agent belongs to them.
    window.loadAgentCheckboxes();
    EXPECT_FALSE(beyond->isChecked());
    EXPECT_FALSE(before->isChecked());
    EXPECT_EQ(window.checkboxTitles().at(12), "Beyond");
    EXPECT_EQ(window.checkboxTitles().at(-1), "Before");

    ASSERT_NO_FATAL_FAILURE(startServices());
    delegate->startServiceItem()->setEnabled(false);
    window.refreshRunningStatus();
    EXPECT_EQ(beyond->text(), "Beyond");
    EXPECT_EQ(before->text(), "Before");

    // Comparing the whole file catches a write under any key, and the helper count catches a
    // restart. Both are taken after the start, so that the start itself does not count as a
    // change.
    const auto stored = readFile(defaultsFile());
    const int starts = logs.count("Start helper");
    beyond->setChecked(true);
    window.agentValueChangedWithSender(beyond);
    window.agentValueChangedWithSender(before);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(readFile(defaultsFile()), stored);
    EXPECT_EQ(logs.count("Start helper"), starts);

    // A button whose index has no recorded title.
    auto* late = new QCheckBox(QStringLiteral("Late"));
    // The index is 1000, and loading is not run again, so the refresh finds no title and falls
    // back to a fixed text.
    late->setProperty("tag", 2000);
    layout->addWidget(late);
    window.refreshRunningStatus();
    EXPECT_EQ(late->text(), "unknown");
}

TEST_F(ServicesTabTest, ClickingAnAgentStoresItAndRestartsOnlyARunningSuiteOnAChange)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    openSettings();
    auto* box = agentBox(kCoordinator);
    const auto& key = kAgentCatalogue[kCoordinator].enabledKey;

    // Stopped: stored, nothing started.
    box->click();
    // The box starts on, so the first click stores false and the second brings back true, which
    // the later steps rely on.
    EXPECT_EQ(delegate->userDefaults().objectForKey(key), nlohmann::json(false));
    // Settling first gives a wrongly triggered start time to reach the log before it is counted.
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(logs.count("Start helper"), 0);
    box->click();
    EXPECT_EQ(delegate->userDefaults().objectForKey(key), nlohmann::json(true));

    ASSERT_NO_FATAL_FAILURE(startServices());
    ASSERT_EQ(logs.count("Start helper success\n"), 1);
    // To the stored value: nothing starts.
    box->setChecked(true);
    // The handler is called directly because setChecked() does not emit clicked(). The box and the
    // stored value are both true here, so there is no change to act on.
    settings().agentValueChangedWithSender(box);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(logs.count("Start helper"), 1);
    // A change restarts the running suite with the new flag.
    const auto before = statusUpdates->count();
    box->click();
    ASSERT_TRUE(waitUntil([&] { return statusUpdates->count() > before; }));
    EXPECT_EQ(logs.count("Start helper success\n"), 2);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(delegate->statuses().at(kCoordinator), AgentStatus::notLoaded);
    // A switched-off agent is not marked.
    EXPECT_EQ(marked(), std::set<std::size_t> {});
}

} // namespace
} // namespace orvane::testing
