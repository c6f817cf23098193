#include <gtest/gtest.h>

#include <regex>

#include <dirent.h>

#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTableView>
#include <QThreadPool>
#include <QTranslator>

#include "app/settings/PairingDataTable.h"
#include "app/ui/Localization.h"
#include "app/zigbee/PairingStore.h"
#include "tests/fixtures/KeyboardFocus.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const QString kNotFound = QStringLiteral("Zigbee Dongle Not Found.");
const QString kBackupFailed = QStringLiteral("Failed to backup Pairing Data.");
const QString kRestoreFailed = QStringLiteral("Failed to restore Pairing Data.");
const QString kRestored = QStringLiteral("Pairing Data has been restored successfully.");
constexpr int kCancel = kAlertFirstButtonReturn + 1;
const std::string kDevice = "/dev/cu.usbserial-A1B2C3D4";
const std::string kBackupHeader = "ORVANE-ZIGBEE-PAIRING r1\n";

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

struct Buttons {
    bool backup, restore, remove;
    bool operator==(const Buttons&) const = default;
};

void PrintTo(const Buttons& buttons, std::ostream* out)
{
    *out << "backup " << buttons.backup << " restore " << buttons.restore << " delete " << buttons.remove;
}

class PairingTabTest : public SettingsWindowFixture {
protected:
    void SetUp() override
    {
        // The device tools find their sandbox as the receiver script does.
        ::setenv("ORVANE_SANDBOX_ROOT", sandbox.root().c_str(), 1);
        fs::create_directories(folder());
    }
    void TearDown() override
    {
        SettingsWindowFixture::TearDown();
        ::unsetenv("ORVANE_SANDBOX_ROOT");
    }

    fs::path folder() const { return systemPath("/Library/Application Support/Tamrix/spmgr/backup_zigbee"); }

    void receiver(const std::string& arguments)
    {
        ASSERT_EQ(runShell(shellWord(ORVANE_SOURCE_DIR "/sandbox/receiver") + " "
                      + shellWord(sandbox.root().string()) + " " + arguments + " >/dev/null"),
            0)
            << arguments;
    }
    std::string receiverState(const std::string& key) const
    {
        std::istringstream state(readFile(systemPath("/var/db/receiver")));
        std::string value;
        for (std::string line; std::getline(state, line);)
            if (line.starts_with(key + "="))
                value = line.substr(key.size() + 1);
        return value;
    }
    std::string receiverLog() const { return readFile(systemPath("/var/log/receiver.log")); }

    // Launches (the fresh suite is stopped) and shows the Zigbee tab.
    void openZigbeeTab()
    {
        ASSERT_NO_FATAL_FAILURE(launch());
        delegate->settingsItem()->trigger();
        ASSERT_NE(opener->window(), nullptr);
        ASSERT_NO_FATAL_FAILURE(selectTab("Zigbee"));
    }

    Buttons buttons()
    {
        return { settings().backupButton()->isEnabled(), settings().restoreButton()->isEnabled(),
            settings().deleteButton()->isEnabled() };
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> result;
        for (const auto& item : settings().pairingData())
            result.push_back(item.filename);
        return result;
    }
    std::set<std::string> folderEntries() const
    {
        std::set<std::string> entries;
        for (const auto& entry : fs::directory_iterator(folder()))
            entries.insert(entry.path().filename().string());
        return entries;
    }
    QTableView* table() { return settings().pairingDataTable(); }
    std::optional<int> selectedRow()
    {
        const auto rows = table()->selectionModel()->selectedRows();
        if (rows.isEmpty())
            return std::nullopt;
        return rows.front().row();
    }
    // As a click does: the row becomes the current one too.
    void selectRow(int row)
    {
        table()->selectionModel()->setCurrentIndex(
            table()->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    int rowOf(const std::string& name)
    {
        auto all = names();
        auto found = std::find(all.begin(), all.end(), name);
        return found == all.end() ? -1 : static_cast<int>(found - all.begin());
    }
    QString cellText(int row, int column, int role = Qt::DisplayRole)
    {
        return table()->model()->index(row, column).data(role).toString();
    }

    bool busy()
    {
        return settings().isUpdatingDongle() || !settings().backupProgressIndicator()->isHidden()
            || !settings().zigbeeCoverView()->isHidden();
    }
    // Clicks and waits for the busy state to end and the next sheet to open.
    const Alert* clickAndWaitForSheet(QPushButton* button)
    {
        const auto before = alerts->sheets.size();
        button->click();
        if (!waitUntil([&] { return alerts->sheets.size() > before && !busy(); }))
            return nullptr;
        return &alerts->sheets.back().alert;
    }
    // Answers the confirmation that `button` asks and waits for the message that follows.
    const Alert* confirmAndWaitForMessage(QPushButton* button)
    {
        button->click();
        if (alerts->openCount() != 1)
            return nullptr;
        const auto before = alerts->sheets.size();
        alerts->answer();
        if (!waitUntil([&] { return alerts->sheets.size() > before && !busy(); }))
            return nullptr;
        return &alerts->sheets.back().alert;
    }
};

// The list's model reads the window's own state: a window that goes right
// after its list was loaded takes its views down first.
TEST_F(PairingTabTest, AWindowClosedRightAfterItsListLoadedGoesCleanly)
{
    writeFile(folder() / "small.zbk", std::string(1023, 'x'));
    writeFile(folder() / ".hidden", "h");
    fs::create_directory(folder() / "sub folder");
    std::ofstream(folder() / "giga.zbk").close();
    fs::resize_file(folder() / "giga.zbk", 1073741824);
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto listed = names();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string> { ".hidden", "giga.zbk", "small.zbk", "sub folder" }));
    EXPECT_EQ(table()->model()->rowCount(), 4);

    settings().show();
    const QPointer<QTableView> view = table();
    EXPECT_TRUE(settings().close());
    ASSERT_TRUE(waitUntil([&] { return opener->window() == nullptr && view.isNull(); }))
        << "the window and its views are gone";

    // The next window lists the folder afresh.
    delegate->settingsItem()->trigger();
    ASSERT_NE(opener->window(), nullptr);
    ASSERT_NO_FATAL_FAILURE(selectTab("Zigbee"));
    EXPECT_EQ(table()->model()->rowCount(), 4);
}

// Every name whole, and date and size each in a column of its own with its heading, all in view.
TEST_F(PairingTabTest, ColumnsFitTheirContentsInTheWindow)
{
    const std::string longName = "usbserial-A1B2C3D4-2027-01-02-01-30-00-backup.zbk";
    writeFile(folder() / longName, std::string(4000, 'x'));
    std::ofstream(folder() / "giga.zbk").close();
    fs::resize_file(folder() / "giga.zbk", 1073741824);
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    settings().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings()));
    QCoreApplication::processEvents();

    auto* header = table()->horizontalHeader();
    ASSERT_EQ(table()->model()->columnCount(), 3);
    EXPECT_EQ(table()->model()->headerData(0, Qt::Horizontal).toString(), "Name");
    EXPECT_EQ(table()->model()->headerData(1, Qt::Horizontal).toString(), "Date");
    EXPECT_EQ(table()->model()->headerData(2, Qt::Horizontal).toString(), "Size");
    const QFontMetrics metrics(table()->font());
    for (int row = 0; row < table()->model()->rowCount(); ++row) {
        for (int column = 0; column < 3; ++column) {
            const QString text = cellText(row, column);
            SCOPED_TRACE(text.toStdString());
            EXPECT_GT(header->sectionSize(column), metrics.horizontalAdvance(text)) << "column " << column;
        }
    }
    EXPECT_EQ(cellText(rowOf(longName), PairingDataModel::kFilenameColumn), QString::fromStdString(longName));
    EXPECT_EQ(cellText(rowOf("giga.zbk"), PairingDataModel::kSizeColumn), "1.00 GB");
    // Nothing needs scrolling sideways: the columns lie within the table, and it within the window.
    EXPECT_TRUE(waitUntil([&] { return header->length() <= table()->viewport()->width(); }))
        << header->length() << " " << table()->viewport()->width();
    EXPECT_TRUE(settings().rect().contains(QRect(table()->mapTo(&settings(), QPoint()), table()->size())));
}

TEST_F(PairingTabTest, ListShowsEveryEntryWithDateAndSizeNewestFirst)
{
    writeFile(folder() / "small.zbk", std::string(1023, 'x'));
    writeFile(folder() / "one kilo.zbk", std::string(1024, 'x'));
    writeFile(folder() / ".hidden", "h");
    fs::create_directory(folder() / "sub folder");
    // Links are listed as themselves, never followed: the size is the link's.
    fs::create_symlink("/etc/passwd", folder() / "link.zbk");
    fs::create_symlink("/no/such/file", folder() / "dangling.zbk");
    for (auto [name, size] : { std::pair { "almost mega.zbk", 1048575 }, std::pair { "mega.zbk", 1048576 },
             std::pair { "giga.zbk", 1073741824 } }) {
        std::ofstream(folder() / name).close();
        fs::resize_file(folder() / name, size);
    }
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();

    ASSERT_EQ(window.pairingData().size(), 9u);
    const std::map<std::string, QString> sizes { { "small.zbk", "1023" }, { "one kilo.zbk", "1.00 KB" },
        { "almost mega.zbk", "1024.00 KB" }, { "mega.zbk", "1.00 MB" }, { "giga.zbk", "1.00 GB" },
        { ".hidden", "1" }, { "link.zbk", "11" }, { "dangling.zbk", "13" } };
    for (const auto& [name, size] : sizes) {
        const int row = rowOf(name);
        ASSERT_GE(row, 0) << name;
        EXPECT_EQ(cellText(row, PairingDataModel::kFilenameColumn), QString::fromStdString(name));
        EXPECT_EQ(cellText(row, PairingDataModel::kDetailsColumn, PairingDataModel::kSizeTextRole), size)
            << name;
        const auto& item = window.pairingData()[static_cast<std::size_t>(row)];
        EXPECT_EQ(
            cellText(row, PairingDataModel::kDetailsColumn), QString::fromStdString(item.dateTimeString));
        EXPECT_NE(item.dateTimeString, "") << name;
    }
    EXPECT_GE(rowOf("sub folder"), 0);

    // Newest first; equal times in the order the folder lists them.
    std::vector<std::string> listing;
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder().c_str()), ::closedir);
    while (auto* entry = ::readdir(directory.get()))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
            listing.push_back(entry->d_name);
    const auto& items = window.pairingData();
    for (std::size_t i = 1; i < items.size(); ++i) {
        ASSERT_GE(items[i - 1].dateTime, items[i].dateTime);
        if (items[i - 1].dateTime == items[i].dateTime) {
            EXPECT_LT(std::find(listing.begin(), listing.end(), items[i - 1].filename),
                std::find(listing.begin(), listing.end(), items[i].filename));
        }
    }

    // Re-read on every selection of the tab; a missing folder is an empty list.
    fs::remove_all(folder());
    selectTab("Services");
    selectTab("Zigbee");
    EXPECT_EQ(table()->model()->rowCount(), 0);
    EXPECT_EQ(buttons(), (Buttons { true, false, false }));
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(PairingTabTest, ButtonsFollowTheServicesTheBusyStateAndTheSelection)
{
    writeFile(folder() / "a.zbk", kBackupHeader);
    writeFile(folder() / "b.zbk", kBackupHeader);
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    EXPECT_EQ(buttons(), (Buttons { true, false, false }));
    selectRow(1);
    EXPECT_EQ(buttons(), (Buttons { true, true, true }));

    // The certificate table's selection is not the pairing table's, and the reverse.
    table()->clearSelection();
    EXPECT_EQ(buttons(), (Buttons { true, false, false }));
    window.certificateTable()->selectRow(0);
    EXPECT_EQ(buttons(), (Buttons { true, false, false }));
    const bool deleteCert = window.deleteCertButton()->isEnabled();
    selectRow(0);
    EXPECT_EQ(window.deleteCertButton()->isEnabled(), deleteCert);

    // Busy: a selection enables nothing.
    table()->clearSelection();
    window.setUpdatingDongle(true);
    selectRow(1);
    EXPECT_EQ(buttons(), (Buttons { true, false, false }));
    window.setUpdatingDongle(false);

    startServices();
    EXPECT_EQ(buttons(), (Buttons { false, false, false }));
    selectRow(0);
    EXPECT_EQ(buttons(), (Buttons { false, false, false }));
    stopServices();
    EXPECT_EQ(buttons(), (Buttons { true, true, true }));
}

TEST_F(PairingTabTest, BackupAddsTheNewFileAsTheSelectedFirstRow)
{
    writeFile(folder() / "older.zbk", kBackupHeader);
    receiver("plug r1");
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();

    window.backupButton()->click();
    EXPECT_TRUE(window.isUpdatingDongle());
    EXPECT_FALSE(window.backupProgressIndicator()->isHidden());
    EXPECT_FALSE(window.zigbeeCoverView()->isHidden());
    EXPECT_EQ(buttons(), (Buttons { false, false, false }));
    EXPECT_FALSE(window.windowShouldClose());
    ASSERT_TRUE(waitUntil([&] { return !busy() && selectedRow() == 0; }));

    ASSERT_EQ(window.pairingData().size(), 2u);
    const std::string name = window.pairingData()[0].filename;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(A1B2C3D4-\d{8}-\d{6}\.zbk)"))) << name;
    EXPECT_EQ(readFile(folder() / name), kBackupHeader + "PAN 1A2B channel 15 devices 3\n");
    EXPECT_NE(receiverLog().find("pairing backup " + kDevice + " " + name), std::string::npos);
    EXPECT_EQ(buttons(), (Buttons { true, true, true }));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_TRUE(window.windowShouldClose());

    // The same name again (same receiver, same second) replaces its row where it stands.
    fs::remove(folder() / "older.zbk");
    writeFile(folder() / "older.zbk", kBackupHeader);
    window.loadPairingData();
    ASSERT_EQ(names(), (std::vector<std::string> { "older.zbk", name }));
    receiver("set pairing 'PAN 9F9F channel 20 devices 8'");
    ASSERT_EQ(runShell(shellWord(sandbox.path("/usr/bin/sudo").string()) + " "
                  + shellWord(ORVANE_BIN_DIR "/Resources/dvcosx/zigbeeutil") + " -d " + kDevice + " -backup "
                  + shellWord(name) + " >/dev/null"),
        0);
    selectRow(0);
    window.finishPairingBackup(name);
    ASSERT_TRUE(waitUntil([&] { return selectedRow() == 1; }));
    EXPECT_EQ(names(), (std::vector<std::string> { "older.zbk", name }));
    EXPECT_EQ(window.pairingData()[1].size, static_cast<std::int64_t>(fs::file_size(folder() / name)));
}

TEST_F(PairingTabTest, FailedBackupsTellTheUserAndLeaveTheListAlone)
{
    writeFile(folder() / "kept.zbk", kBackupHeader);
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    selectRow(0);

    struct Case {
        const char* setup;
        QString message;
    };
    const Case cases[] = {
        { "unplug", kNotFound },
        { "plug r3", kNotFound },
        { "set pairing_fault no-file", kBackupFailed },
        { "set pairing_fault empty-file", kBackupFailed },
        { "set pairing_fault fail", kBackupFailed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        receiver("plug r1");
        receiver(c.setup);
        const auto* alert = clickAndWaitForSheet(window.backupButton());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->messageText, c.message);
        EXPECT_TRUE(alert->informativeText.isEmpty());
        EXPECT_EQ(names(), (std::vector<std::string> { "kept.zbk" }));
        EXPECT_EQ(folderEntries(), (std::set<std::string> { "kept.zbk" }));
        EXPECT_EQ(buttons(), (Buttons { true, true, true }));
        EXPECT_TRUE(window.windowShouldClose());
        alerts->answer();
        receiver("set pairing_fault none");
    }
    // Without a receiver nothing reached the utility.
    EXPECT_EQ(occurrences(receiverLog(), "pairing backup " + kDevice), 3u);
}

TEST_F(PairingTabTest, RestoreAsksThenLoadsTheSelectedFileIntoTheReceiver)
{
    const std::string name = "it's a \"saved\" $(pairing).zbk";
    writeFile(folder() / name, kBackupHeader + "PAN 7777 channel 25 devices 12\n");
    receiver("plug r1");
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    selectRow(0);

    const auto* alert = confirmAndWaitForMessage(window.restoreButton());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->messageText, kRestored);
    EXPECT_TRUE(alert->informational) << "a success is no warning";
    EXPECT_TRUE(alert->informativeText.isEmpty());
    EXPECT_EQ(receiverState("pairing"), "PAN 7777 channel 25 devices 12");
    EXPECT_NE(receiverLog().find("pairing restore " + kDevice + " " + (folder() / name).string()),
        std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string> { name }));
    EXPECT_EQ(selectedRow(), 0);
    EXPECT_EQ(buttons(), (Buttons { true, true, true }));
}

// A shell command refused for want of an authentication agent says so with
// each failure; the list and the folder stay as they were.
TEST_F(PairingTabTest, RefusalsTheUserCanMendAreTold)
{
    writeFile(folder() / "kept.zbk", kBackupHeader + "PAN 1 channel 11 devices 1\n");
    receiver("plug r1");
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    setRule(sandbox, "execShellCommand", "authenticate-admin");

    struct Case {
        QPushButton* button;
        bool asks;
        QString message;
    };
    const Case cases[] = {
        { window.backupButton(), false, kBackupFailed },
        { window.restoreButton(), true, kRestoreFailed },
        { window.deleteButton(), true, QStringLiteral("Failed to delete.") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        selectRow(0);
        const auto* alert = c.asks ? confirmAndWaitForMessage(c.button) : clickAndWaitForSheet(c.button);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->messageText, c.message);
        EXPECT_TRUE(alert->informativeText.contains("no authentication agent"))
            << alert->informativeText.toStdString();
        alerts->answer();
        EXPECT_EQ(folderEntries(), (std::set<std::string> { "kept.zbk" }));
        EXPECT_EQ(names(), (std::vector<std::string> { "kept.zbk" }));
    }
}

TEST_F(PairingTabTest, RestoreCountsOnlySuccessAtTheStartOfTheOutput)
{
    writeFile(folder() / "a.zbk", kBackupHeader + "PAN 1 channel 11 devices 1\n");
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    selectRow(0);

    struct Case {
        const char* setup;
        QString message;
        QString detail;
    };
    const Case cases[] = {
        { "set restore_output 'SUCCESS (12 devices)\\n'", kRestored, "" },
        { "set restore_output 'restore: SUCCESS\\n'", kRestoreFailed, "restore: SUCCESS\n" },
        { "set restore_output 'success\\n'", kRestoreFailed, "success\n" },
        { "set restore_output '\\c'", kRestoreFailed, "" },
        { "set pairing_fault fail", kRestoreFailed, "ERROR: writing the pairing table failed\n" },
        { "unplug", kNotFound, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        receiver("plug r1");
        receiver(c.setup);
        const auto* alert = confirmAndWaitForMessage(window.restoreButton());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->messageText, c.message);
        EXPECT_EQ(alert->informational, c.message == kRestored);
        EXPECT_EQ(alert->informativeText, c.detail);
        EXPECT_EQ(buttons(), (Buttons { true, true, true }));
        alerts->answer();
        receiver("set restore_output ''");
        receiver("set pairing_fault none");
    }
    EXPECT_EQ(receiverState("pairing"), "PAN 1A2B channel 15 devices 3");
    EXPECT_EQ(occurrences(receiverLog(), "pairing restore " + kDevice), 5u);
}

TEST_F(PairingTabTest, DeleteAsksThenRemovesTheFileAndItsRow)
{
    const std::string name = "it's \"old\" `x`.zbk";
    writeFile(folder() / name, kBackupHeader);
    fs::create_directory(folder() / "a folder");
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    ASSERT_EQ(window.pairingData().size(), 2u);

    // A folder cannot be removed with rm -f: it stays, and so does its row.
    selectRow(rowOf("a folder"));
    const auto* alert = confirmAndWaitForMessage(window.deleteButton());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->messageText, QStringLiteral("Failed to delete."));
    EXPECT_EQ(window.pairingData().size(), 2u);
    alerts->answer();

    selectRow(rowOf(name));
    const auto before = alerts->sheets.size();
    window.deleteButton()->click();
    EXPECT_FALSE(busy());
    alerts->answer();
    ASSERT_TRUE(waitUntil([&] { return window.pairingData().size() == 1; }));
    EXPECT_FALSE(fs::exists(folder() / name));
    EXPECT_EQ(names(), (std::vector<std::string> { "a folder" }));
    EXPECT_EQ(alerts->sheets.size(), before + 1);
    // The selection went with its row: nothing is left for restore or delete to act on.
    EXPECT_EQ(selectedRow(), std::nullopt);
    EXPECT_EQ(buttons(), (Buttons { true, false, false }));

    // The last row.
    fs::remove(folder() / "a folder");
    writeFile(folder() / "last.zbk", kBackupHeader);
    selectTab("Services");
    selectTab("Zigbee");
    selectRow(0);
    window.deleteButton()->click();
    alerts->answer();
    ASSERT_TRUE(waitUntil([&] { return window.pairingData().empty(); }));
    EXPECT_EQ(table()->model()->rowCount(), 0);
    EXPECT_EQ(buttons(), (Buttons { true, false, false }));
}

// Without a mouse: Tab reaches the list and selects a row, and each button
// in turn; after its work the keyboard is back where it was (or on the list
// when that button can no longer act) and the outcome has been told.
TEST_F(PairingTabTest, KeyboardOperationsKeepTheFocusAndTellTheirOutcome)
{
    writeFile(folder() / "older.zbk", kBackupHeader);
    receiver("plug r1");
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    ASSERT_NO_FATAL_FAILURE(activate(window));
    auto press = [&](Qt::Key key) { QTest::keyClick(window.focusWidget(), key); };

    window.mainView()->tabBar()->setFocus(Qt::OtherFocusReason);
    press(Qt::Key_Tab);
    ASSERT_EQ(window.focusWidget(), table());
    EXPECT_EQ(selectedRow(), 0);
    press(Qt::Key_Tab);
    ASSERT_EQ(window.focusWidget(), window.backupButton());
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !busy() && names().size() == 2 && selectedRow() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return window.focusWidget() == window.backupButton(); }, 5000))
        << "the keyboard is on "
        << (window.focusWidget() ? window.focusWidget()->objectName().toStdString() : "nothing");
    const auto backup = QString::fromStdString(names().front());
    EXPECT_EQ(toldOn(window.backupButton()), QStringLiteral("Backed up as %1.").arg(backup));

    press(Qt::Key_Tab);
    ASSERT_EQ(window.focusWidget(), window.restoreButton());
    press(Qt::Key_Return);
    ASSERT_EQ(alerts->openCount(), 1u);
    const auto before = alerts->sheets.size();
    alerts->answer();
    ASSERT_TRUE(waitUntil([&] { return alerts->sheets.size() > before && !busy(); }));
    EXPECT_EQ(alerts->sheets.back().alert.messageText, kRestored);
    EXPECT_EQ(window.focusWidget(), window.restoreButton());
    alerts->answer();

    // Delete stays where it is while a row is selected, and hands over to the list when none is.
    press(Qt::Key_Tab);
    ASSERT_EQ(window.focusWidget(), window.deleteButton());
    for (const auto rows : { 1u, 0u }) {
        const auto deleted = QString::fromStdString(names().at(static_cast<std::size_t>(*selectedRow())));
        press(Qt::Key_Return);
        alerts->answer();
        ASSERT_TRUE(waitUntil([&] { return names().size() == rows; }));
        QWidget* expected
            = window.deleteButton()->isEnabled() ? static_cast<QWidget*>(window.deleteButton()) : table();
        EXPECT_EQ(window.focusWidget(), expected);
        EXPECT_EQ(toldOn(expected), QStringLiteral("%1 was deleted.").arg(deleted));
        if (rows > 0) {
            selectRow(0);
            window.deleteButton()->setFocus(Qt::TabFocusReason);
        }
    }
    EXPECT_EQ(window.focusWidget(), table());
}

TEST_F(PairingTabTest, DeleteFindsItsFileAfterTheListChanged)
{
    for (const char* name : { "a.zbk", "b.zbk", "c.zbk" })
        writeFile(folder() / name, kBackupHeader);
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    const std::string last = window.pairingData().back().filename;
    selectRow(2);
    window.deleteButton()->click();
    ASSERT_EQ(alerts->openCount(), 1u);

    // Behind the open question the list is re-read with fewer rows.
    for (const auto& item : std::vector(window.pairingData()))
        if (item.filename != last)
            fs::remove(folder() / item.filename);
    window.loadPairingData();
    ASSERT_EQ(names(), (std::vector<std::string> { last }));

    alerts->answer();
    ASSERT_TRUE(waitUntil([&] { return window.pairingData().empty(); }));
    EXPECT_FALSE(fs::exists(folder() / last));
    EXPECT_EQ(alerts->openCount(), 0u);
}

TEST_F(PairingTabTest, MessagesAndQuestionsAreLocalized)
{
    writeFile(folder() / "a.zbk", kBackupHeader);
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    auto& window = settings();
    const auto german = installTranslators(QLocale(QLocale::German, QLocale::Germany));

    const auto* alert = clickAndWaitForSheet(window.backupButton());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->messageText, QStringLiteral("Zigbee-Dongle nicht gefunden."));
    alerts->answer();

    selectRow(0);
    window.deleteButton()->click();
    ASSERT_EQ(alerts->openCount(), 1u);
    EXPECT_EQ(
        alerts->sheets.back().alert.messageText, QStringLiteral("Möchten Sie die folgenden Daten löschen?"));
    EXPECT_EQ(alerts->sheets.back().alert.informativeText, QStringLiteral("a.zbk"));
    alerts->answer(kCancel);
}

// A size below a kilobyte is read with its unit, in the plural form of the language.
TEST_F(PairingTabTest, SizesAreReadWithTheirUnitInTheirPluralForm)
{
    writeFile(folder() / "one.zbk", "x");
    writeFile(folder() / "some.zbk", std::string(55, 'x'));
    ASSERT_NO_FATAL_FAILURE(openZigbeeTab());
    const struct {
        QLocale locale;
        QString one, some;
    } cases[] = {
        { QLocale(QLocale::English, QLocale::UnitedStates), "1 byte", "55 bytes" },
        { QLocale(QLocale::German, QLocale::Germany), "1 Byte", "55 Bytes" },
        // Without a translation of its own: English, plural forms included.
        { QLocale(QLocale::French, QLocale::France), "1 byte", "55 bytes" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        const auto translators = installTranslators(c.locale);
        EXPECT_EQ(cellText(rowOf("one.zbk"), PairingDataModel::kSizeColumn, Qt::AccessibleTextRole), c.one);
        EXPECT_EQ(cellText(rowOf("some.zbk"), PairingDataModel::kSizeColumn, Qt::AccessibleTextRole), c.some);
    }
}

TEST_F(PairingTabTest, NoToolsOrNoDaemonClientEndsWithoutABusyWindow)
{
    writeFile(folder() / "a.zbk", kBackupHeader);
    receiver("plug r1");
    // A core that has not launched holds no helper client.
    makeDelegate();
    SettingsViewController window(delegate.get(), { alerts, panels });
    window.loadPairingData();
    ASSERT_EQ(window.pairingData().size(), 1u);

    window.runPairingBackup();
    ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown.back().messageText, kBackupFailed);
    EXPECT_FALSE(window.isUpdatingDongle());
    EXPECT_TRUE(window.zigbeeCoverView()->isHidden());

    window.restorePairingFile(window.pairingData()[0]);
    ASSERT_TRUE(waitUntil([&] { return alerts->shown.size() == 2; }));
    EXPECT_EQ(alerts->shown.back().messageText, kRestoreFailed);
    EXPECT_FALSE(window.isUpdatingDongle());
    EXPECT_EQ(receiverLog().find("pairing"), std::string::npos);

    // Without the device tools, or the pairing tool alone, the buttons do nothing at all.
    for (const bool withIotool : { false, true }) {
        SCOPED_TRACE(withIotool ? "iotool only" : "no tools");
        opener.reset();
        delegate.reset();
        const auto bundle
            = sandbox.root() / (withIotool ? "bundle with iotool only" : "bundle without tools");
        fs::create_directories(bundle);
        if (withIotool)
            writeFile(bundle / "dvcosx/iotool", "#!/bin/sh\necho 6015,0403,usbserial-A1B2C3D4\n", true);
        makeDelegate(bundle.string());
        SettingsViewController bare(delegate.get(), { alerts, panels });
        bare.runPairingBackup();
        EXPECT_FALSE(bare.isUpdatingDongle());
        EXPECT_TRUE(bare.backupProgressIndicator()->isHidden());
        QCoreApplication::processEvents();
        EXPECT_EQ(alerts->shown.size(), 2u);
    }

    // A port listing that is not UTF-8 ends the busy state without a word.
    opener.reset();
    delegate.reset();
    const auto garbled = sandbox.root() / "bundle with a garbled listing";
    writeFile(garbled / "dvcosx/iotool", "#!/bin/sh\nprintf '6015,0403,usbserial-\\377\\n'\n", true);
    writeFile(garbled / "dvcosx/zigbeeutil", "#!/bin/sh\n", true);
    makeDelegate(garbled.string());
    SettingsViewController listing(delegate.get(), { alerts, panels });
    listing.runPairingBackup();
    EXPECT_TRUE(listing.isUpdatingDongle());
    ASSERT_TRUE(waitUntil([&] { return !listing.isUpdatingDongle(); }));
    EXPECT_TRUE(listing.zigbeeCoverView()->isHidden());
    QCoreApplication::processEvents();
    EXPECT_EQ(alerts->shown.size(), 2u);
}

// The workflow without a window: what each operation answers, and that an
// answer comes only while its context lives.
TEST_F(PairingTabTest, PairingStoreAnswersEachOperationOnTheMainQueue)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    const PairingStore store(delegate->systemRoot(), delegate->helperClient(), delegate->resourcePath());
    ASSERT_TRUE(store.hasTools());
    QObject context;
    using Status = PairingStore::Reply::Status;
    auto run = [&](auto operation) {
        std::optional<PairingStore::Reply> reply;
        operation([&](PairingStore::Reply answer) {
            EXPECT_TRUE(dispatch::isMainThread());
            reply = std::move(answer);
        });
        EXPECT_TRUE(waitUntil([&] { return reply.has_value(); }));
        return reply.value_or(PairingStore::Reply {});
    };

    receiver("unplug");
    EXPECT_EQ(run([&](auto done) { store.backup(&context, done); }).status, Status::receiverNotFound);
    EXPECT_TRUE(folderEntries().empty());

    receiver("plug r1");
    const auto backup = run([&](auto done) { store.backup(&context, done); });
    ASSERT_EQ(backup.status, Status::answered);
    EXPECT_EQ(readFile(folder() / backup.filename), kBackupHeader + "PAN 1A2B channel 15 devices 3\n");
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].filename, backup.filename);
    EXPECT_EQ(store.item(backup.filename)->size,
        static_cast<std::int64_t>(fs::file_size(folder() / backup.filename)));

    receiver("set pairing 'PAN 9F9F channel 20 devices 8'");
    const auto restore = run([&](auto done) { store.restore(backup.filename, &context, done); });
    ASSERT_EQ(restore.status, Status::answered);
    EXPECT_TRUE(restoreSucceeded(restore.output)) << restore.output.value_or("(none)");
    EXPECT_EQ(receiverState("pairing"), "PAN 1A2B channel 15 devices 3");

    // Found, but nothing to send it with.
    const PairingStore unsent(delegate->systemRoot(), nullptr, delegate->resourcePath());
    EXPECT_EQ(run([&](auto done) { unsent.backup(&context, done); }).status, Status::notSent);

    std::optional<bool> removed;
    store.remove(backup.filename, &context, [&](bool gone, OptionalError) { removed = gone; });
    ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(folderEntries().empty());

    // A context gone before the receiver is found: nothing is sent, nothing answers.
    auto gone = std::make_unique<QObject>();
    bool answered = false;
    store.backup(gone.get(), [&](PairingStore::Reply) { answered = true; });
    gone.reset();
    // Its listing has run and its hop to the main queue waits ahead of the
    // next operation's: that one's command and answer come after any of its.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    EXPECT_EQ(run([&](auto done) { store.backup(&context, done); }).status, Status::answered);
    EXPECT_FALSE(answered);
    EXPECT_EQ(occurrences(receiverLog(), "pairing backup " + kDevice), 2u);
}

} // namespace
} // namespace orvane::testing
