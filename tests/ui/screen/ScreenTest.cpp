#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>

#include "app/ui/AlertPresenter.h"
#include "tests/fixtures/QtWidgetTests.h"
#include "tests/fixtures/RealScreen.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

RealScreen* screen = nullptr;

// Skips only where the machine has no Xvfb; a server that does not start fails.
#define REQUIRE_REAL_SCREEN()                                                                                \
    do {                                                                                                     \
        ASSERT_NE(screen, nullptr);                                                                          \
        if (screen->absent())                                                                                \
            GTEST_SKIP() << screen->missing();                                                               \
        ASSERT_EQ(screen->missing(), "");                                                                    \
    } while (false)

const std::string kLongBackup = "usbserial-A1B2C3D4-2027-01-02-01-30-00-a-rather-long-backup-name.zbk";

// A label shows its whole text: on the lines it has, or wrapped within its width.
::testing::AssertionResult showsWhole(const QLabel& label)
{
    const int width = label.contentsRect().width();
    const int needed = label.minimumSizeHint().width() - (label.width() - width);
    const int height
        = label.hasHeightForWidth() ? label.heightForWidth(label.width()) : label.sizeHint().height();
    if (needed <= width && height <= label.height())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << "\"" << label.text().toStdString() << "\" needs " << needed << "x" << height << " in " << width
        << "x" << label.height() << (label.wordWrap() ? " (wrapped)" : " (not wrapped)");
}

// Each column of `table` is as wide as its widest cell and its heading, and
// all are in view; the table and its window follow a change of the header a
// few turns of the event loop later.
::testing::AssertionResult columnsFitTheirContents(QTableView& table)
{
    auto* header = table.horizontalHeader();
    // What each column's cells and heading need, and what it has.
    auto widths = [&] {
        std::vector<std::pair<int, int>> columns;
        for (int column = 0; column < table.model()->columnCount(); ++column)
            columns.emplace_back(std::max(static_cast<QAbstractItemView&>(table).sizeHintForColumn(column),
                                     header->sectionSizeHint(column)),
                header->sectionSize(column));
        return columns;
    };
    auto fits = [&] {
        const auto columns = widths();
        return std::all_of(columns.begin(), columns.end(), [](auto c) { return c.second >= c.first; })
            && table.viewport()->width() >= header->length();
    };
    if (QTest::qWaitFor(fits, 5000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(widths()) << " (needed, has); "
                                         << header->length() << " in " << table.viewport()->width();
}

class ScreenTest : public SettingsWindowFixture {
protected:
    SettingsViewController& openShown()
    {
        auto& window = openSettings();
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        return window;
    }

    // The sheet `alert` makes on `window` with the real message box, shown.
    QMessageBox* showSheet(QWidget& window, const Alert& alert)
    {
        MessageBoxAlertPresenter().begin(&window, alert, {});
        auto boxes = window.findChildren<QMessageBox*>();
        if (boxes.isEmpty())
            return nullptr;
        auto* box = boxes.back();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        QCoreApplication::processEvents();
        return box;
    }
};

// Every sheet of the settings window lies within it, and each of its texts
// shows whole and exactly as asked, a long name included.
TEST_F(ScreenTest, EverySheetsTextFitsOrWrapsWithinItsWindow)
{
    REQUIRE_REAL_SCREEN();
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openShown();

    const Alert cases[] = {
        { "Do you want to restore the following data to the connected Zigbee Dongle?",
            QString::fromStdString(kLongBackup), { "OK", "Cancel" } },
        { "Do you want to delete the following data?", QString::fromStdString(kLongBackup),
            { "OK", "Cancel" } },
        { "Do you want to delete the selected cert file?", "a client certificate with a long name.cer",
            { "OK", "Cancel" } },
        { "The proxy settings were not saved: this installation has no valid key for proxy passwords (the "
          "deployment settings have no ProxyPasswordKey).",
            {}, { "OK" } },
        { "Failed to restore Pairing Data.", "ERROR: the receiver did not answer in time", { "OK" } },
        { "Pairing Data has been restored successfully.", {}, { "OK" }, false, true },
    };
    for (const auto& alert : cases) {
        SCOPED_TRACE(alert.messageText.toStdString());
        auto* box = showSheet(window, alert);
        ASSERT_NE(box, nullptr);
        // The box may size itself more than once while it comes up.
        EXPECT_TRUE(QTest::qWaitFor([&] { return box->width() <= window.width(); }, 5000))
            << box->width() << " wide on a window " << window.width() << " wide";
        std::vector<std::string> texts;
        for (auto* label : box->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            texts.push_back(label->text().toStdString());
            EXPECT_TRUE(showsWhole(*label));
            EXPECT_LE(label->mapTo(box, QPoint(label->width(), 0)).x(), box->width());
        }
        std::vector<std::string> asked { alert.messageText.toStdString() };
        if (!alert.informativeText.isEmpty())
            asked.push_back(alert.informativeText.toStdString());
        EXPECT_EQ(texts, asked) << "each text exactly as asked";
        box->reject();
        QCoreApplication::processEvents();
    }
}

// Each column of the pairing table is as wide as its widest cell and its
// heading, after every change to the list: the new row of a backup is its
// confirmation.
TEST_F(ScreenTest, PairingColumnsFitTheirContentsAfterEachChange)
{
    REQUIRE_REAL_SCREEN();
    const auto backups = systemPath("/Library/Application Support/Tamrix/spmgr/backup_zigbee");
    fs::create_directories(backups);
    ASSERT_NO_FATAL_FAILURE(plugReceiver("r1"));
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openShown();
    ASSERT_NO_FATAL_FAILURE(selectTab("Zigbee"));
    auto* table = window.pairingDataTable();
    auto columnsFit
        = [&](const char* after) { EXPECT_TRUE(columnsFitTheirContents(*table)) << "after " << after; };
    auto backUp = [&](std::size_t rows) {
        window.backupButton()->click();
        ASSERT_TRUE(waitUntil([&] {
            return !window.isUpdatingDongle() && window.pairingData().size() == rows
                && table->selectionModel()->hasSelection();
        }));
    };

    columnsFit("loading an empty list");
    ASSERT_NO_FATAL_FAILURE(backUp(1));
    columnsFit("the first backup");
    writeFile(backups / "usbserial-A1B2C3D4-2027-01-02-01-30-00-a-rather-long-backup-name.zbk", "pairing");
    ASSERT_NO_FATAL_FAILURE(selectTab("Services"));
    ASSERT_NO_FATAL_FAILURE(selectTab("Zigbee"));
    columnsFit("a longer name listed");
    table->selectRow(0);
    alerts->answers.push_back({ kAlertFirstButtonReturn, false });
    window.deleteButton()->click();
    ASSERT_TRUE(waitUntil([&] { return window.pairingData().size() == 1; }));
    columnsFit("a delete");
}

// The certificate list's column shows each name whole as names come and go.
TEST_F(ScreenTest, CertificateColumnFitsItsNamesAfterEachChange)
{
    REQUIRE_REAL_SCREEN();
    writeFile(systemPath("/Library/Application Support/Tamrix/clientcert/hub.cer"), "certificate");
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openShown();
    ASSERT_NO_FATAL_FAILURE(selectTab("Connection"));
    auto* table = window.certificateTable();
    EXPECT_TRUE(columnsFitTheirContents(*table)) << "after loading";

    const auto chosen = sandbox.root() / "Downloads/the-client-certificate-of-the-kitchen-hub-2027-01-02.cer";
    writeFile(chosen, "certificate");
    window.addCertButton()->click();
    ASSERT_TRUE(panels->choose(chosen));
    ASSERT_TRUE(waitUntil([&] { return table->model()->rowCount() == 2; }));
    EXPECT_TRUE(columnsFitTheirContents(*table)) << "after an add";

    table->selectRow(1);
    alerts->answers.push_back({ kAlertFirstButtonReturn, false });
    window.deleteCertButton()->click();
    ASSERT_TRUE(waitUntil([&] { return table->model()->rowCount() == 1; }));
    EXPECT_TRUE(columnsFitTheirContents(*table)) << "after a delete";
}

} // namespace
} // namespace orvane::testing

int main(int argc, char** argv)
{
    const bool listing = orvane::testing::listingTests(argc, argv);
    // Test discovery needs no screen.
    std::optional<orvane::testing::RealScreen> real;
    if (!listing)
        orvane::testing::screen = &real.emplace();
    if (listing || real->absent())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return orvane::testing::runWidgetTests(argc, argv);
}
