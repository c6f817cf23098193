#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>

#include "app/core/CertificateStore.h"
#include "app/settings/OpenPanelPresenter.h"
#include "tests/fixtures/KeyboardFocus.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Shown as a real table row when there are no certificates, so rows() has one entry while
// certFilenames() is empty.
const QString kPlaceholder = QStringLiteral("No Client Certificates are in use.");
// Nothing in it may reach the shell as syntax.
const std::string kAwkwardName = "it's a \"$HOME\" `id` $(id) cert.cer";

// Helpers for the certificate tests. Those containing ASSERT macros return early on failure, so
// callers wrap them in ASSERT_NO_FATAL_FAILURE to stop the test as well.
class CertificatesTabTest : public SettingsWindowFixture {
protected:
    fs::path certFolder() const { return systemPath("/Library/Application Support/Tamrix/clientcert"); }
    fs::path stagingParent() const { return systemPath("/tmp"); }

    // Opens the window on the Connection tab.
    SettingsViewController& openConnectionTab()
    {
        auto& window = openSettings();
        selectTab("Connection");
        return window;
    }
    QStringList rows()
    {
        QStringList texts;
        auto* model = settings().certificateTable()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, 0).data().toString();
        return texts;
    }
    void selectRow(int row) { settings().certificateTable()->selectRow(row); }
    std::optional<QString> selectedName()
    {
        // Reads the selection from the table itself, so nullopt means no row is selected, whatever
        // was added or deleted before.
        const auto rows = settings().certificateTable()->selectionModel()->selectedRows();
        if (rows.isEmpty())
            return std::nullopt;
        return rows.front().data().toString();
    }
    // A file the user picks, outside the suite's folders.
    fs::path chosenFile(const std::string& name, const std::string& content)
    {
        const auto file = sandbox.root() / "Downloads" / name;
        writeFile(file, content);
        return file;
    }
    // The system's sudo refuses (or works again): every privileged command fails.
    void refuseSudo(bool refuse)
    {
        const auto sudo = systemPath("/usr/bin/sudo");
        const auto kept = systemPath("/usr/bin/sudo.kept");
        if (refuse) {
            // Moves the working sudo aside so that it can be put back. Calls must alternate: a
            // second refusal in a row would rename the stub over the kept original.
            std::filesystem::rename(sudo, kept);
            writeFile(sudo, "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n", true);
        } else {
            std::filesystem::rename(kept, sudo);
        }
    }
    bool stagingLeft() const
    {
        std::error_code error;
        // A missing parent folder counts as nothing left, because staging may never have started.
        return fs::exists(stagingParent(), error) && !fs::is_empty(stagingParent(), error);
    }
    // Adds `file` through the button and the panel; waits until the outcome shows.
    void add(const fs::path& file)
    {
        // Counted before the click, so that only a sheet raised by this add ends the wait, not one
        // from an earlier step.
        const auto sheets = alerts->sheets.size();
        settings().addCertButton()->click();
        ASSERT_EQ(panels->panels.size(), 1u);
        ASSERT_TRUE(panels->choose(file));
        // Forgets the answered panel, so the next add() again finds exactly one.
        panels->panels.clear();
        ASSERT_TRUE(waitUntil([&] {
            // Success raises no sheet and shows only as the new selection. If the same name was
            // selected before the call, this would hold at once, so callers must select another
            // row first or none.
            return alerts->sheets.size() > sheets
                || selectedName() == QString::fromStdString(file.filename().string());
        }));
    }
    // Deletes the selected row, answering the sheet with `button`.
    void deleteSelected(int button = kAlertFirstButtonReturn)
    {
        const auto sheets = alerts->sheets.size();
        settings().deleteCertButton()->click();
        // The question must appear during the click itself; there is no wait here. What follows
        // the answer is asynchronous and is left to the caller to wait for.
        ASSERT_EQ(alerts->sheets.size(), sheets + 1);
        ASSERT_TRUE(alerts->answer(button));
    }
};

TEST_F(CertificatesTabTest, EmptyOrMissingFolderShowsThePlaceholderRow)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    EXPECT_EQ(rows(), QStringList { kPlaceholder });
    selectRow(0);
    EXPECT_FALSE(window.deleteCertButton()->isEnabled());
    // Called directly because the button is disabled: the method must itself refuse the
    // placeholder row, without asking.
    window.deleteCertificate();
    EXPECT_TRUE(alerts->sheets.empty());

    fs::remove_all(certFolder());
    // Leaving the tab and coming back makes the window read the folder again, which is now missing
    // rather than empty.
    selectTab("Services");
    selectTab("Connection");
    EXPECT_EQ(rows(), QStringList { kPlaceholder });
    EXPECT_TRUE(window.certFilenames().empty());
}

TEST_F(CertificatesTabTest, ListingIsEveryEntrySortedAndDeleteFollowsTheSelection)
{
    // Written out of order on purpose. The expected order is by character code: the dot (46), then
    // A (65), a (97) and b (98), so case is not folded and hidden files are listed.
    for (const char* name : { "b.cer", ".hidden", "A.cer", "a.cer" })
        writeFile(certFolder() / name, name);
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    EXPECT_EQ(rows(), (QStringList { ".hidden", "A.cer", "a.cer", "b.cer" }));
    EXPECT_EQ(window.certificateTable()->model()->columnCount(), 1);
    EXPECT_TRUE(window.enableCCA()->isEnabled());
    EXPECT_TRUE(window.addCertButton()->isEnabled());
    EXPECT_FALSE(window.deleteCertButton()->isEnabled());
    selectRow(2);
    EXPECT_TRUE(window.deleteCertButton()->isEnabled());
    // The button must follow the selection in both directions, not just turn on with the first
    // one.
    window.certificateTable()->clearSelection();
    EXPECT_FALSE(window.deleteCertButton()->isEnabled());
}

TEST_F(CertificatesTabTest, AddCopiesTheFileUnderExactlyItsNameAndSelectsIt)
{
    writeFile(certFolder() / "z.cer", "z");
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    const auto file = chosenFile(kAwkwardName, "certificate body");

    window.addCertButton()->click();
    ASSERT_EQ(panels->panels.size(), 1u);
    const auto& panel = panels->panels.front();
    EXPECT_EQ(panel.window, &window);
    EXPECT_EQ(panel.request.fileTypes, QStringList { "cer" });
    EXPECT_EQ(panel.request.startFolder, downloadsFolder());
    ASSERT_TRUE(panels->choose(file));
    // Nothing was selected before, so any selection can only come from the finished add.
    ASSERT_TRUE(waitUntil([&] { return selectedName().has_value(); }));

    EXPECT_EQ(readFile(certFolder() / kAwkwardName), "certificate body");
    // The name starts with i and so sorts before z.cer, which shows that the new row is placed in
    // order and not appended.
    EXPECT_EQ(rows(), (QStringList { QString::fromStdString(kAwkwardName), "z.cer" }));
    EXPECT_EQ(selectedName(), QString::fromStdString(kAwkwardName));
    EXPECT_TRUE(window.deleteCertButton()->isEnabled());
    EXPECT_TRUE(alerts->sheets.empty());
    EXPECT_FALSE(stagingLeft());
}

// An added or deleted file is told where the keyboard is: on Add, and on
// the list once Delete has nothing left to act on.
TEST_F(CertificatesTabTest, AddAndDeleteFromTheKeyboardTellTheirOutcome)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    ASSERT_NO_FATAL_FAILURE(activate(window));
    window.addCertButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window.addCertButton(), Qt::Key_Return);
    ASSERT_TRUE(panels->choose(chosenFile("new.cer", "certificate body")));
    ASSERT_TRUE(waitUntil([&] { return selectedName() == QStringLiteral("new.cer"); }));
    EXPECT_EQ(window.focusWidget(), window.addCertButton());
    EXPECT_EQ(toldOn(window.addCertButton()), QStringLiteral("new.cer was added."));

    window.deleteCertButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window.deleteCertButton(), Qt::Key_Return);
    alerts->answer();
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(certFolder() / "new.cer") && !selectedName(); }));
    EXPECT_EQ(window.focusWidget(), window.certificateTable());
    EXPECT_EQ(toldOn(window.certificateTable()), QStringLiteral("new.cer was deleted."));
}

TEST_F(CertificatesTabTest, CancelledPanelOrAnotherTypeAddsNothing)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    window.addCertButton()->click();
    ASSERT_TRUE(panels->choose(std::nullopt));
    // These two calls skip the panel and its type filter, so addCertificateFile itself has to turn
    // away a wrong extension and a folder.
    window.addCertificateFile(chosenFile("key.pem", "pem"));
    window.addCertificateFile(sandbox.root() / "Downloads");
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(fs::is_empty(certFolder()));
    EXPECT_TRUE(alerts->sheets.empty());
    // Not even the parent was created, so the refusal comes before any staging.
    EXPECT_FALSE(fs::exists(stagingParent()));
}

TEST_F(CertificatesTabTest, AddBeforeTheHelperClientExistsLeavesNoStagingFolder)
{
    makeDelegate();
    auto& window = openSettings();
    ASSERT_EQ(delegate->helperClient(), nullptr);
    window.addCertificateFile(chosenFile("site.cer", "x"));
    EXPECT_FALSE(stagingLeft());
    EXPECT_FALSE(fs::exists(certFolder() / "site.cer"));
}

TEST_F(CertificatesTabTest, AddingAListedNameReplacesTheFileOnlyWhenTheCopyWorks)
{
    writeFile(certFolder() / "a.cer", "old");
    writeFile(certFolder() / "b.cer", "b");
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();

    // A copy that fails leaves the old file: still "Failed to add.".
    refuseSudo(true);
    ASSERT_NO_FATAL_FAILURE(add(chosenFile("a.cer", "new")));
    // Restored before the second add, which needs a working sudo to succeed.
    refuseSudo(false);
    ASSERT_EQ(alerts->sheets.size(), 1u);
    EXPECT_EQ(alerts->sheets[0].alert.messageText, "Failed to add.");
    EXPECT_EQ(alerts->sheets[0].alert.buttons, QStringList { "OK" });
    EXPECT_EQ(readFile(certFolder() / "a.cer"), "old");
    EXPECT_FALSE(stagingLeft());
    ASSERT_TRUE(alerts->answer());

    // Replaced: the list is reloaded and the existing row selected.
    selectRow(1);
    // With b.cer selected beforehand, add() can end only when the selection moves to a.cer or a
    // sheet appears.
    ASSERT_NO_FATAL_FAILURE(add(chosenFile("a.cer", "new")));
    // Still the one sheet from the failed attempt, so replacing a file asks no question and
    // reports nothing.
    EXPECT_EQ(alerts->sheets.size(), 1u);
    EXPECT_EQ(readFile(certFolder() / "a.cer"), "new");
    EXPECT_EQ(rows(), (QStringList { "a.cer", "b.cer" }));
    EXPECT_EQ(selectedName(), "a.cer");
    // The selection must move from b.cer to a.cer, not grow to include both.
    EXPECT_EQ(window.certificateTable()->selectionModel()->selectedRows().size(), 1);
    EXPECT_FALSE(stagingLeft());
}

// Only a plain file of a certificate's size is taken, told at once and
// without waiting on it; what root stores is root's and readable by all,
// whatever the mode of the chosen file.
TEST_F(CertificatesTabTest, OnlyAPlainFileIsTakenAndTheStoredCopyIsReadableByAll)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    openConnectionTab();
    const auto privateFile = chosenFile("private.cer", "only mine");
    fs::permissions(privateFile, fs::perms::owner_read | fs::perms::owner_write);
    const auto fifo = sandbox.root() / "Downloads" / "fifo.cer";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto large = chosenFile("large.cer", "");
    fs::resize_file(large, CertificateStore::kContentLimit + 1);

    struct Case {
        fs::path chosen;
        std::optional<QString> refusal; // the sheet's informative text; none: added
    };
    const Case cases[] = {
        { privateFile, std::nullopt },
        { fifo, "fifo.cer is not a plain file." },
        { large, "large.cer is larger than 16 MiB, far more than any certificate." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.filename().string());
        alerts->sheets.clear();
        ASSERT_NO_FATAL_FAILURE(add(c.chosen));
        EXPECT_FALSE(stagingLeft());
        const auto stored = certFolder() / c.chosen.filename();
        if (c.refusal) {
            ASSERT_EQ(alerts->sheets.size(), 1u);
            EXPECT_EQ(alerts->sheets[0].alert.messageText, "Failed to add.");
            EXPECT_EQ(alerts->sheets[0].alert.informativeText, *c.refusal);
            EXPECT_FALSE(fs::exists(stored));
            ASSERT_TRUE(alerts->answer());
            continue;
        }
        EXPECT_TRUE(alerts->sheets.empty());
        EXPECT_EQ(readFile(stored), "only mine");
        struct stat info { };
        ASSERT_EQ(::stat(stored.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

TEST_F(CertificatesTabTest, AddWhileTheDaemonIsUnreachableFailsAndLeavesNoStagingFolder)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    runShell(sandbox.launchctl() + " unload "
        + shellWord(systemPath("/Library/LaunchDaemons/com.kestrum.mac.orvane.helper.plist").string())
        + " >/dev/null 2>&1");
    // Waits until the socket has stopped answering; otherwise the add could still reach the daemon
    // and succeed.
    ASSERT_TRUE(waitUntil([&] { return !socketAnswers(sandbox); }));

    ASSERT_NO_FATAL_FAILURE(add(chosenFile("site.cer", "x")));
    ASSERT_EQ(alerts->sheets.size(), 1u);
    EXPECT_EQ(alerts->sheets[0].window, &window);
    EXPECT_EQ(alerts->sheets[0].alert.messageText, "Failed to add.");
    EXPECT_FALSE(fs::exists(certFolder() / "site.cer"));
    EXPECT_FALSE(stagingLeft());
    EXPECT_EQ(rows(), QStringList { kPlaceholder });
}

TEST_F(CertificatesTabTest, DeleteAsksFirstAndRemovesExactlyTheNamedFile)
{
    writeFile(certFolder() / kAwkwardName, "x");
    writeFile(certFolder() / "it's a.cer", "y");
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    // A space sorts before the dot.
    ASSERT_EQ(rows(), (QStringList { QString::fromStdString(kAwkwardName), "it's a.cer" }));
    selectRow(0);

    ASSERT_NO_FATAL_FAILURE(deleteSelected());
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 1; }));
    EXPECT_FALSE(fs::exists(certFolder() / kAwkwardName));
    EXPECT_TRUE(fs::exists(certFolder() / "it's a.cer"));
    EXPECT_EQ(rows(), QStringList { "it's a.cer" });
    EXPECT_EQ(selectedName(), std::nullopt) << "the selection went with its row";
    EXPECT_FALSE(window.deleteCertButton()->isEnabled());

    // The last file: the placeholder row again.
    selectRow(0);
    ASSERT_NO_FATAL_FAILURE(deleteSelected());
    ASSERT_TRUE(waitUntil([&] { return window.certFilenames().empty(); }));
    EXPECT_TRUE(fs::is_empty(certFolder()));
    EXPECT_EQ(rows(), QStringList { kPlaceholder });
    EXPECT_FALSE(window.deleteCertButton()->isEnabled()) << "nothing is left to delete";
    EXPECT_EQ(selectedName(), std::nullopt);
    EXPECT_EQ(alerts->sheets.size(), 2u) << "two questions, no message";
}

TEST_F(CertificatesTabTest, DeleteThatLeavesTheFileReportsIt)
{
    writeFile(certFolder() / "a.cer", "a");
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    selectRow(0);
    refuseSudo(true);
    ASSERT_NO_FATAL_FAILURE(deleteSelected());
    // The first sheet is the question and the second the failure report.
    ASSERT_TRUE(waitUntil([&] { return alerts->sheets.size() == 2; }));
    EXPECT_EQ(alerts->sheets[1].alert.messageText, "Failed to delete.");
    EXPECT_EQ(window.certFilenames(), std::vector<std::string> { "a.cer" });
    EXPECT_EQ(rows(), QStringList { "a.cer" });
}

// A right that needs a password nobody can ask for is told with the failure,
// and the log names the command that failed, not only the status's texts.
TEST_F(CertificatesTabTest, RefusalsTheUserCanMendAreToldWithTheFailure)
{
    writeFile(certFolder() / "a.cer", "a");
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    setRule(sandbox, "execShellCommand", "authenticate-admin");
    setRule(sandbox, "useclientcertificates", "authenticate-admin");
    logs.clear();

    selectRow(0);
    ASSERT_NO_FATAL_FAILURE(deleteSelected());
    ASSERT_TRUE(waitUntil([&] { return alerts->sheets.size() == 2; }));
    ASSERT_TRUE(alerts->answer());
    ASSERT_NO_FATAL_FAILURE(add(chosenFile("b.cer", "b")));
    ASSERT_EQ(alerts->sheets.size(), 3u);
    ASSERT_TRUE(alerts->answer());
    window.enableCCA()->click();
    ASSERT_TRUE(waitUntil([&] { return alerts->sheets.size() == 4; }));
    EXPECT_FALSE(window.enableCCA()->isChecked());

    const QString messages[]
        = { "Failed to delete.", "Failed to add.", "Client certificates could not be switched." };
    for (std::size_t i = 0; i < std::size(messages); ++i) {
        const auto& alert = alerts->sheets[i + 1].alert;
        EXPECT_EQ(alert.messageText, messages[i]);
        EXPECT_TRUE(alert.informativeText.contains("no authentication agent"))
            << alert.informativeText.toStdString();
    }
    EXPECT_EQ(logs.count("Status helper failed, "), 3);
    EXPECT_EQ(logs.count("Status helper failed for execShellCommand:auth:replay:\n"), 2);
    EXPECT_EQ(logs.count("Status helper failed for setUseClientCertificates:auth:replay:\n"), 1);
    EXPECT_EQ(rows(), QStringList { "a.cer" });
}

TEST_F(CertificatesTabTest, AMissingSuiteIsToldOnAddAndSwitch)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    const auto config = systemPath("/Library/Application Support/Tamrix/ctrlmgr/config/config.json");
    fs::remove_all(certFolder());
    fs::remove(config);

    ASSERT_NO_FATAL_FAILURE(add(chosenFile("site.cer", "x")));
    ASSERT_EQ(alerts->sheets.size(), 1u);
    EXPECT_EQ(alerts->sheets[0].alert.messageText, "Failed to add.");
    EXPECT_EQ(alerts->sheets[0].alert.informativeText.toStdString(),
        certFolder().string()
            + "/ does not exist or cannot be read: the Orvane Tamrix suite is not installed.");
    EXPECT_FALSE(stagingLeft());
    ASSERT_TRUE(alerts->answer());

    window.enableCCA()->click();
    ASSERT_TRUE(waitUntil([&] { return alerts->sheets.size() == 2; }));
    EXPECT_FALSE(window.enableCCA()->isChecked());
    EXPECT_EQ(alerts->sheets[1].alert.messageText, "Client certificates could not be switched.");
    EXPECT_EQ(alerts->sheets[1].alert.informativeText.toStdString(),
        config.string() + " does not exist or cannot be read: the Orvane Tamrix suite is not installed.");
}

TEST_F(CertificatesTabTest, DeleteFindsItsRowByNameAfterTheListChanged)
{
    for (const char* name : { "a.cer", "b.cer", "c.cer" })
        writeFile(certFolder() / name, name);
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    selectRow(1);
    ASSERT_NO_FATAL_FAILURE(deleteSelected());
    // The list is read again before the daemon's answer is applied.
    writeFile(certFolder() / "0.cer", "0");
    // Reloaded before any wait lets the answer be handled. Row 1 was b.cer when the delete was
    // confirmed, but with 0.cer in front it is now a.cer, so removing by the old row number would
    // drop the wrong name.
    window.reloadCertificateList();
    ASSERT_TRUE(waitUntil([&] { return window.certFilenames().size() == 3; }));
    EXPECT_EQ(rows(), (QStringList { "0.cer", "a.cer", "c.cer" }));

    // Gone from the list by then: nothing to take away, nothing beyond the end.
    selectRow(2);
    ASSERT_NO_FATAL_FAILURE(deleteSelected());
    // Takes away the two files ahead of c.cer, so its old row number 2 now lies past the end of
    // the reloaded list.
    fs::remove(certFolder() / "0.cer");
    fs::remove(certFolder() / "a.cer");
    window.reloadCertificateList();
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(certFolder() / "c.cer"); }));
    // The file can vanish before the window has handled the daemon's answer, so events are given
    // time once more before the rows are checked.
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(rows(), QStringList { kPlaceholder });
}

TEST_F(CertificatesTabTest, ToggleEndsShowingWhatTheConfigurationHolds)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    const auto config = systemPath("/Library/Application Support/Tamrix/ctrlmgr/config/config.json");
    ASSERT_FALSE(window.enableCCA()->isChecked());

    window.enableCCA()->click();
    // The box changes on the click alone, so the test waits for the helper client's value, which
    // shows that the change was carried out.
    ASSERT_TRUE(waitUntil([&] { return delegate->helperClient()->useClientCertificates(); }));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(window.enableCCA()->isChecked());

    // A refused change flips the box back, without a message.
    const auto database = systemPath("/var/db/auth.json");
    auto document = nlohmann::json::parse(readFile(database));
    auto right = document["rights"].find("com.kestrum.mac.orvane.helper.useclientcertificates");
    // The right must be present before its rule is overwritten through the iterator in the next
    // step.
    ASSERT_NE(right, document["rights"].end());
    (*right)["rule"] = "deny";
    writeFile(database, document.dump());
    // Taken before the click, so the comparison below shows that a refused change left the file
    // identical byte for byte.
    const auto before = readFile(config);
    window.enableCCA()->click();
    // Checked straight after the click, before events are processed: the box first shows the
    // requested state, and only the refusal flips it back.
    EXPECT_FALSE(window.enableCCA()->isChecked());
    ASSERT_TRUE(waitUntil([&] { return window.enableCCA()->isChecked(); }));
    EXPECT_EQ(readFile(config), before);
    EXPECT_TRUE(alerts->sheets.empty());
}

// The box shows what is stored, on every selection, also read-only while the suite runs.
TEST_F(CertificatesTabTest, SelectingTheTabShowsAStoredTrue)
{
    const auto config = systemPath("/Library/Application Support/Tamrix/ctrlmgr/config/config.json");
    writeFile(config, R"({"Client": {"UseClientCertificates": true, "Server": "localhost"}, "Version": 1})");
    const std::string stored = readFile(config);
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    EXPECT_TRUE(window.enableCCA()->isChecked());
    EXPECT_TRUE(window.enableCCA()->isEnabled());

    selectTab("Services");
    window.enableCCA()->setChecked(false);
    ASSERT_NO_FATAL_FAILURE(startServices());
    selectTab("Connection");
    EXPECT_TRUE(window.enableCCA()->isChecked());
    EXPECT_FALSE(window.enableCCA()->isEnabled());
    EXPECT_EQ(readFile(config), stored) << "selecting changes nothing stored";
}

TEST_F(CertificatesTabTest, SelectingTheTabWhileTheServicesRunKeepsASelectedDelete)
{
    writeFile(certFolder() / "a.cer", "a");
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openConnectionTab();
    selectRow(0);
    ASSERT_TRUE(window.deleteCertButton()->isEnabled());
    // Moves away first, so that selecting Connection later happens while the services are already
    // running.
    selectTab("Services");
    ASSERT_NO_FATAL_FAILURE(startServices());
    EXPECT_FALSE(window.enableCCA()->isEnabled());
    EXPECT_FALSE(window.certificateTable()->isEnabled());
    EXPECT_FALSE(window.addCertButton()->isEnabled());
    EXPECT_FALSE(window.deleteCertButton()->isEnabled());

    selectTab("Connection");
    EXPECT_FALSE(window.enableCCA()->isEnabled());
    EXPECT_FALSE(window.certificateTable()->isEnabled());
    EXPECT_FALSE(window.addCertButton()->isEnabled());
    // Selecting the tab sets this button from the selection alone, while the other three controls
    // keep following the running state.
    EXPECT_TRUE(window.deleteCertButton()->isEnabled());
    EXPECT_EQ(selectedName(), "a.cer");

    // The next refresh applies the full rule; a stop enables everything.
    window.refreshRunningStatus();
    EXPECT_FALSE(window.deleteCertButton()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(stopServices());
    EXPECT_TRUE(window.enableCCA()->isEnabled());
    EXPECT_TRUE(window.certificateTable()->isEnabled());
    EXPECT_TRUE(window.addCertButton()->isEnabled());
    // Enabled again because a.cer stayed selected through the start and the stop.
    EXPECT_TRUE(window.deleteCertButton()->isEnabled());
}

} // namespace
} // namespace orvane::testing
