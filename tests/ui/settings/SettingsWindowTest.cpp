#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTranslator>

#include "app/ui/Localization.h"
#include "platform/update/Updater.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Marks every text it is asked for, so a test sees which texts went through
// the localization.
class MarkingTranslator : public QTranslator {
public:
    // Turns "OK" with the comment "Button" into "<OK|Button>", so both the source text and its
    // disambiguation can be checked. A null string for other contexts tells Qt that this
    // translator has no entry, and the lookup goes on elsewhere.
    QString translate(const char* context, const char* source, const char* comment, int) const override
    {
        if (QLatin1String(context) != QLatin1String("orvane::SettingsViewController"))
            return {};
        return QStringLiteral("<%1|%2>").arg(QString::fromUtf8(source), QString::fromUtf8(comment));
    }
    // A QTranslator with no loaded data calls itself empty, and installTranslator() then reports
    // failure and sends no language change event. The texts here are made on the fly, so it must
    // claim to have some.
    bool isEmpty() const override { return false; }
};

class SettingsWindowTest : public SettingsWindowFixture { };

TEST_F(SettingsWindowTest, SettingsItemOpensOneFloatingFixedWindowWithItsTabsAndOutlets)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Equal minimum and maximum sizes are what make the window fixed.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.mainView()->currentWidget(), window.tabPage("Services"));

    // A second choice brings the same window back.
    window.hide();
    // The window was only hidden, so the opener must show the same object again; a new one would
    // have another address.
    delegate->settingsItem()->trigger();
    EXPECT_EQ(opener->window(), &window);
    EXPECT_TRUE(window.isVisible());

    QStringList identifiers;
    for (int index = 0; index < window.mainView()->count(); ++index)
        identifiers << window.mainView()->widget(index)->property("identifier").toString();
    EXPECT_EQ(identifiers, (QStringList { "Services", "Connection", "Proxy", "Firmware", "Zigbee" }));

    // Pairs each accessor with the object name its widget must carry. The loop checks the name
    // itself and also that searching the window by that name leads to the same widget, so a
    // duplicate name or a widget outside the window would show up.
    const std::vector<std::pair<QWidget*, const char*>> outlets = { { window.mainView(), "mainView" },
        { window.notRunninWarningCell(), "notRunninWarningCell" }, { window.stackView(), "stackView" },
        { window.enableCCA(), "enableCCA" }, { window.certificateTable(), "certificateTable" },
        { window.addCertButton(), "addCertButton" }, { window.deleteCertButton(), "deleteCertButton" },
        { window.receiverModelLabel(), "receiverModelLabel" },
        { window.receiverModelView(), "receiverModelView" },
        { window.currentFirmwareLabel(), "currentFirmwareLabel" },
        { window.currentFirmwareView(), "currentFirmwareView" },
        { window.latestFirmwareLabel(), "latestFirmwareLabel" },
        { window.latestFirmwareView(), "latestFirmwareView" },
        { window.firmwareCheckButton(), "firmwareCheckButton" },
        { window.firmwareUpdateButton(), "firmwareUpdateButton" },
        { window.progressIndicator(), "progressIndicator" }, { window.messageLabel(), "messageLabel" },
        { window.pairingDataTable(), "pairingDataTable" }, { window.backupButton(), "backupButton" },
        { window.restoreButton(), "restoreButton" }, { window.deleteButton(), "deleteButton" },
        { window.backupProgressIndicator(), "backupProgressIndicator" },
        { window.zigbeeCoverView(), "zigbeeCoverView" } };
    for (const auto& [outlet, name] : outlets) {
        ASSERT_NE(outlet, nullptr) << name;
        EXPECT_EQ(outlet->objectName(), name);
        EXPECT_EQ(window.findChild<QWidget*>(name), outlet) << name;
    }
    // isHidden() asks whether the widget itself was hidden. isVisible() would be no use here,
    // because widgets on a tab that is not current are invisible anyway.
    EXPECT_TRUE(window.progressIndicator()->isHidden());
    EXPECT_TRUE(window.backupProgressIndicator()->isHidden());
    EXPECT_TRUE(window.zigbeeCoverView()->isHidden());
    // No self-update object: the control is off.
    EXPECT_FALSE(window.checkUpdatesButton()->isEnabled());
}

TEST_F(SettingsWindowTest, OnlyTheFourIdentifiersReactAndNotForTheFirstTabShown)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    // Written before the window opens, so that a selection step run too early would have a
    // certificate to list and the empty list below means something.
    writeFile(systemPath("/Library/Application Support/Tamrix/clientcert/site.cer"), "certificate");
    auto& window = openSettings();
    // The first tab shown runs no selection step.
    EXPECT_TRUE(window.certFilenames().empty());

    // Three pages that must be ignored: an unknown identifier, one that is a number instead of a
    // text, and none at all.
    auto* other = new QWidget;
    other->setProperty("identifier", QStringLiteral("Elsewhere"));
    window.mainView()->addTab(other, "Elsewhere");
    auto* numbered = new QWidget;
    numbered->setProperty("identifier", 4);
    window.mainView()->addTab(numbered, "Numbered");
    auto* unnamed = new QWidget;
    window.mainView()->addTab(unnamed, "Unnamed");
    // Disabled but checked is the reverse of what selecting Connection leaves behind, so a step
    // run for one of these pages would show in either property.
    window.enableCCA()->setEnabled(false);
    window.enableCCA()->setChecked(true);
    for (auto* page : { other, numbered, unnamed }) {
        window.mainView()->setCurrentWidget(page);
        EXPECT_TRUE(window.certFilenames().empty());
        EXPECT_FALSE(window.enableCCA()->isEnabled());
        EXPECT_TRUE(window.enableCCA()->isChecked());
    }
    // A null page is accepted too and does nothing.
    window.tabViewDidSelectTabViewItem(nullptr);
    EXPECT_TRUE(window.certFilenames().empty());

    // The same state now flips: the file is listed, and the checkbox becomes enabled and
    // unchecked.
    selectTab("Connection");
    EXPECT_EQ(window.certFilenames(), (std::vector<std::string> { "site.cer" }));
    EXPECT_TRUE(window.enableCCA()->isEnabled());
    EXPECT_FALSE(window.enableCCA()->isChecked());
}

TEST_F(SettingsWindowTest, ClosingIsRefusedWhileTheReceiverIsBusy)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    // The QPointer turns null when the window is destroyed, which lets the test watch for deletion
    // without touching a dead object.
    QPointer<SettingsViewController> window = &openSettings();
    window->setUpdatingDongle(true);
    // The refusal is silent: close() returns false, the window stays and no alert appears.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(alerts->shown.empty());

    window->setUpdatingDongle(false);
    EXPECT_TRUE(window->close());
    // Closing also destroys the window, but not necessarily before close() returns, hence the
    // wait.
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    // The next choice loads a fresh window.
    EXPECT_NE(&openSettings(), nullptr);
}

TEST_F(SettingsWindowTest, SheetsAreShownOnTheWindowAndOnlyOkRunsTheAction)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();

    window.showMessage("Failed to add.");
    window.showMessage("Failed to delete.", QStringLiteral("details"));
    ASSERT_EQ(alerts->sheets.size(), 2u);
    EXPECT_EQ(alerts->sheets[0].window, &window);
    EXPECT_EQ(alerts->sheets[0].alert.messageText, "Failed to add.");
    EXPECT_TRUE(alerts->sheets[0].alert.informativeText.isEmpty());
    EXPECT_EQ(alerts->sheets[0].alert.buttons, QStringList { "OK" });
    EXPECT_EQ(alerts->sheets[1].alert.informativeText, "details");
    EXPECT_TRUE(alerts->answer());
    EXPECT_TRUE(alerts->answer());

    int runs = 0;
    window.askConfirmation("Do you want to delete the selected cert file?", "a b.cer", [&] { ++runs; });
    ASSERT_EQ(alerts->sheets.size(), 3u);
    // Nothing waits for the answer.
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(alerts->answer(kAlertFirstButtonReturn + 1));
    EXPECT_EQ(runs, 0);

    window.askConfirmation("Do you want to delete the selected cert file?", "a b.cer", [&] { ++runs; });
    EXPECT_TRUE(alerts->answer(kAlertFirstButtonReturn));
    EXPECT_EQ(runs, 1);
    // Any other way of ending it does nothing.
    window.askConfirmation("Do you want to delete the selected cert file?", "a b.cer", [&] { ++runs; });
    EXPECT_TRUE(alerts->answer(0));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(alerts->sheets.size(), 5u);
}

// Each question about a listed item: on the window, the question, the name
// exactly as listed, "OK" and "Cancel"; Cancel leaves the item and runs nothing.
TEST_F(SettingsWindowTest, EachQuestionNamesItsItemAndCancelDoesNothing)
{
    const std::string name = "it's a \"$HOME\" `id` $(id) file";
    const auto certificate = systemPath("/Library/Application Support/Tamrix/clientcert") / (name + ".cer");
    const auto backup
        = systemPath("/Library/Application Support/Tamrix/spmgr/backup_zigbee") / (name + ".zbk");
    writeFile(certificate, "certificate");
    writeFile(backup, "pairing data");
    ASSERT_NO_FATAL_FAILURE(plugReceiver("r1"));
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();

    struct Case {
        const char* tab;
        QTableView* table;
        QPushButton* button;
        QString question;
        fs::path item;
    };
    const Case cases[] = {
        { "Connection", window.certificateTable(), window.deleteCertButton(),
            "Do you want to delete the selected cert file?", certificate },
        { "Zigbee", window.pairingDataTable(), window.restoreButton(),
            "Do you want to restore the following data to the connected Zigbee Dongle?", backup },
        { "Zigbee", window.pairingDataTable(), window.deleteButton(),
            "Do you want to delete the following data?", backup },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question.toStdString());
        ASSERT_NO_FATAL_FAILURE(selectTab(c.tab));
        c.table->selectRow(0);
        const auto before = alerts->sheets.size();
        c.button->click();
        ASSERT_EQ(alerts->sheets.size(), before + 1);
        const auto& sheet = alerts->sheets.back();
        EXPECT_EQ(sheet.window, &window);
        EXPECT_EQ(sheet.alert.messageText, c.question);
        EXPECT_EQ(sheet.alert.informativeText, QString::fromStdString(c.item.filename().string()));
        EXPECT_EQ(sheet.alert.buttons, (QStringList { "OK", "Cancel" }));
        ASSERT_TRUE(alerts->answer(kAlertFirstButtonReturn + 1));
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_FALSE(window.isUpdatingDongle());
        EXPECT_EQ(readFile(c.item), c.item == certificate ? "certificate" : "pairing data");
    }
    EXPECT_EQ(readFile(systemPath("/var/log/receiver.log")).find("pairing"), std::string::npos)
        << "the receiver was never asked";
}

TEST_F(SettingsWindowTest, MessageButtonStaysOkWhileTheConfirmationIsLocalized)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();
    {
        // The texts are fixed when a sheet is made, so the marks are still there after the
        // translator has been removed. The inner scope ends its life before the German part
        // begins.
        MarkingTranslator marking;
        QCoreApplication::installTranslator(&marking);
        window.showMessage("Failed to add.");
        // An empty action is fine here because this sheet is never answered.
        window.askConfirmation("Do you want to delete the selected cert file?", "name.cer", {});
        QCoreApplication::removeTranslator(&marking);
    }
    ASSERT_EQ(alerts->sheets.size(), 2u);
    // No marks on this button: a message's OK does not go through the window's translation
    // context, unlike both buttons of the confirmation.
    EXPECT_EQ(alerts->sheets[0].alert.buttons, QStringList { "OK" });
    EXPECT_EQ(alerts->sheets[1].alert.messageText, "<Do you want to delete the selected cert file?|confirm>");
    // The file name is data and is passed on untranslated.
    EXPECT_EQ(alerts->sheets[1].alert.informativeText, "name.cer");
    EXPECT_EQ(alerts->sheets[1].alert.buttons, (QStringList { "<OK|Button>", "<Cancel|Button>" }));

    const auto german = installTranslators(QLocale(QLocale::German, QLocale::Germany));
    window.showMessage("Failed to add.");
    window.askConfirmation("Do you want to delete the selected cert file?", "name.cer", {});
    // The same split with real translations. OK reads the same in both sheets, so Abbrechen is the
    // text that shows the confirmation was translated.
    EXPECT_EQ(alerts->sheets[2].alert.buttons, QStringList { "OK" });
    EXPECT_EQ(alerts->sheets[3].alert.messageText, "Möchten Sie die ausgewählte Zertifikatsdatei löschen?");
    EXPECT_EQ(alerts->sheets[3].alert.buttons, (QStringList { "OK", "Abbrechen" }));
}

TEST_F(SettingsWindowTest, ConfirmationAnsweredAfterTheWindowIsGoneDoesNothing)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    QPointer<SettingsViewController> window = &openSettings();
    int runs = 0;
    window->askConfirmation("Do you want to delete the selected cert file?", "a.cer", [&] { ++runs; });
    // The sheet is still open at this point. Its answer is delivered all the same, but the action
    // often refers to the window and so must not run once that is gone.
    delete window.data();
    EXPECT_TRUE(alerts->answer());
    EXPECT_EQ(runs, 0);
}

// Keeps what the updater would show, and from where it was asked.
class RecordingUpdatePresenter : public update::UpdateAlertPresenter {
public:
    // Stores the sender and drops the callback, so an alert raised during the test is never
    // answered.
    void present(QObject* sender, const update::UpdateAlert&, std::function<void(bool)>) override
    {
        senders.push_back(sender);
    }
    std::vector<QObject*> senders;
};

TEST_F(SettingsWindowTest, UpdateCheckHandsTheSenderToTheUpdater)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto presenter = std::make_shared<RecordingUpdatePresenter>();
    update::Updater updater({}, presenter);
    // Set before the window opens, because the button is expected to be enabled from the start.
    // The delegate gets a bare pointer to a local object.
    delegate->setUpdater(&updater);
    auto& window = openSettings();
    ASSERT_TRUE(window.checkUpdatesButton()->isEnabled());

    // The spy has to exist before the click, or a check that finishes quickly would be missed.
    QSignalSpy finished(&updater, &update::Updater::checkFinished);
    window.checkUpdatesButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // A check need not present anything, but whatever it does present must name the clicked button
    // as its origin.
    for (auto* sender : presenter->senders)
        EXPECT_EQ(sender, window.checkUpdatesButton());
    // Detaches the updater before it goes out of scope, since the delegate outlives this function.
    delegate->setUpdater(nullptr);
}

TEST_F(SettingsWindowTest, WithoutAnAppDelegateEveryOperationDoesNothing)
{
    SettingsViewController window(nullptr, { alerts, panels });
    // Takes the first box straight from the layout, as nothing has been loaded that would tie
    // boxes to agents.
    auto* box = qobject_cast<QCheckBox*>(window.stackView()->layout()->itemAt(0)->widget());
    ASSERT_NE(box, nullptr);
    const auto title = box->text();
    // Off differs from the on state that loading would show with nothing stored, so an unwanted
    // load would be noticed.
    box->setChecked(false);
    window.refreshRunningStatus();
    window.tabViewDidSelectTabViewItem(window.tabPage("Connection"));
    window.agentValueChangedWithSender(box);
    EXPECT_EQ(box->text(), title);
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(window.checkboxTitles().empty());
    EXPECT_FALSE(window.servicesStopped());
    EXPECT_TRUE(window.certFilenames().empty());
}

} // namespace
} // namespace orvane::testing
