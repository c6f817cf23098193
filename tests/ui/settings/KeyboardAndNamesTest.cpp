#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTableView>
#include <QTranslator>

#include "app/settings/Accessibility.h"
#include "app/ui/AlertPresenter.h"
#include "app/ui/Localization.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

QString accessibleText(QObject* object, QAccessible::Text text = QAccessible::Name)
{
    auto* iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(text) : QString();
}

// What a keyboard user reaches on the page shown, in screen order.
std::vector<QWidget*> reachableControls(QWidget* page)
{
    std::vector<QWidget*> controls;
    for (auto* widget : page->findChildren<QWidget*>())
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)
            && !widget->focusProxy())
            controls.push_back(widget);
    std::stable_sort(controls.begin(), controls.end(), [](QWidget* a, QWidget* b) {
        const QPoint pa = a->mapToGlobal(QPoint(0, 0));
        const QPoint pb = b->mapToGlobal(QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return controls;
}

QString describe(const QWidget* widget)
{
    return widget ? widget->objectName() + QStringLiteral(" (")
            + QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(')')
                  : QStringLiteral("nothing");
}

class KeyboardAndNamesTest : public SettingsWindowFixture {
protected:
    void SetUp() override
    {
        writeFile(systemPath("/Library/Application Support/Tamrix/spmgr/backup_zigbee/small.zbk"),
            std::string(55, 'x'));
        writeFile(systemPath("/Library/Application Support/Tamrix/clientcert/client.cer"), "cert");
    }

    SettingsViewController& openActive()
    {
        auto& window = openSettings();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        return window;
    }

    static QWidget* focus() { return QApplication::focusWidget(); }
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = focus() ? focus() : QApplication::activeWindow();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, key, modifiers);
    }
    QTabBar* tabBar() { return settings().mainView()->tabBar(); }

    // Tab (or Shift+Tab) from the tab bar round the page back to the tab bar.
    std::vector<QWidget*> walk(bool forward)
    {
        tabBar()->setFocus(Qt::OtherFocusReason);
        std::vector<QWidget*> visited;
        for (int step = 0; step < 60; ++step) {
            QWidget* before = focus();
            press(Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
            EXPECT_NE(focus(), before) << "Tab cannot leave " << describe(before).toStdString();
            if (focus() == before || focus() == tabBar() || !focus())
                break;
            visited.push_back(focus());
        }
        return visited;
    }
};

TEST_F(KeyboardAndNamesTest, EveryPageNamesItsControlsAndTabReachesEachInScreenOrder)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openActive();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&window)->role(), QAccessible::Window);
    EXPECT_EQ(accessibleText(&window), QStringLiteral("Settings"));

    for (int index = 0; index < window.mainView()->count(); ++index) {
        // Reached from the keyboard: Ctrl+PgDn from the tab bar.
        if (index > 0) {
            tabBar()->setFocus(Qt::OtherFocusReason);
            press(Qt::Key_PageDown, Qt::ControlModifier);
        }
        ASSERT_EQ(window.mainView()->currentIndex(), index);
        QWidget* page = window.mainView()->currentWidget();
        const auto pageName = withoutMnemonic(window.mainView()->tabText(index));
        SCOPED_TRACE(pageName.toStdString());
        ASSERT_TRUE(waitUntil([&] { return !reachableControls(page).empty(); }, 5000));
        // Let a tab's own refresh (lists fetched, files read) settle.
        QTest::qWait(50);
        EXPECT_EQ(accessibleText(page), pageName);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(page)->role(), QAccessible::Pane);

        auto forward = walk(true);
        const auto reachable = reachableControls(page);
        EXPECT_EQ(forward, reachable) << "Tab misses a control or leaves screen order";
        auto backward = walk(false);
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward, reachable) << "Shift+Tab misses a control or leaves screen order";

        for (auto* control : reachable)
            EXPECT_FALSE(accessibleText(control).isEmpty()) << describe(control).toStdString();
    }

    // The pairing table was reached by Tab: it selected the row it landed on,
    // so Restore and Delete were in the walk above.
    EXPECT_TRUE(window.restoreButton()->isEnabled());
    EXPECT_TRUE(window.deleteButton()->isEnabled());

    for (auto* named : std::initializer_list<QWidget*> { window.certificateTable(), window.pairingDataTable(),
             window.progressIndicator(), window.backupProgressIndicator(), window.messageLabel(),
             window.zigbeeCoverView() })
        EXPECT_FALSE(accessibleText(named).isEmpty()) << describe(named).toStdString();
    // Values read with their captions; no header or cell is a bare number, and a size has its unit.
    EXPECT_EQ(accessibleText(window.receiverModelLabel()), QStringLiteral("Receiver model: none"));
    EXPECT_EQ(accessibleText(window.latestFirmwareLabel()), QStringLiteral("Latest firmware: none"));
    EXPECT_EQ(window.findChild<QLabel*>("currentFirmwareCaption")->buddy(), window.currentFirmwareLabel());
    for (auto* table : { window.certificateTable(), window.pairingDataTable() }) {
        std::set<QString> names;
        auto* iface = QAccessible::queryAccessibleInterface(table);
        for (int child = 0; child < iface->childCount(); ++child)
            names.insert(iface->child(child)->text(QAccessible::Name));
        for (const auto& name : names)
            EXPECT_FALSE(QRegularExpression(QStringLiteral("^\\d+$")).match(name).hasMatch())
                << describe(table).toStdString() << " reads " << name.toStdString();
        if (table == window.pairingDataTable())
            EXPECT_TRUE(names.count(QStringLiteral("55 bytes"))) << "the size is read without its unit";
        else
            EXPECT_TRUE(names.count(QStringLiteral("Certificate file")));
    }
}

TEST_F(KeyboardAndNamesTest, NoControlKeepsTheTabKeysOrEscape)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openActive();
    const int count = window.mainView()->count();
    const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> nextKeys
        = { { Qt::Key_Tab, Qt::ControlModifier }, { Qt::Key_PageDown, Qt::ControlModifier } };
    const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> previousKeys
        = { { Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier },
              { Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier },
              { Qt::Key_PageUp, Qt::ControlModifier } };
    for (int index = 0; index < count; ++index) {
        window.mainView()->setCurrentIndex(index);
        QTest::qWait(20);
        for (auto* control : reachableControls(window.mainView()->currentWidget())) {
            SCOPED_TRACE(describe(control).toStdString());
            for (const auto& [key, modifiers] : nextKeys) {
                window.mainView()->setCurrentIndex(index);
                control->setFocus(Qt::OtherFocusReason);
                press(key, modifiers);
                EXPECT_EQ(window.mainView()->currentIndex(), (index + 1) % count);
            }
            for (const auto& [key, modifiers] : previousKeys) {
                window.mainView()->setCurrentIndex(index);
                control->setFocus(Qt::OtherFocusReason);
                press(key, modifiers);
                EXPECT_EQ(window.mainView()->currentIndex(), (index + count - 1) % count);
            }
        }
    }

    // Escape and Ctrl+W close the window, from a table too, unless the receiver is busy.
    window.mainView()->setCurrentWidget(window.tabPage("Zigbee"));
    window.pairingDataTable()->setFocus(Qt::TabFocusReason);
    window.setUpdatingDongle(true);
    press(Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
    window.setUpdatingDongle(false);
    press(Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return opener->window() == nullptr; }, 5000));
    auto& again = openActive();
    press(Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return opener->window() == nullptr; }, 5000));
    (void)again;
}

TEST_F(KeyboardAndNamesTest, ReturnPressesTheFocusedButtonAndTheDefaultOneOfASheet)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openActive();
    window.mainView()->setCurrentWidget(window.tabPage("Connection"));
    window.addCertButton()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    EXPECT_EQ(panels->panels.size(), 1u);

    MessageBoxAlertPresenter sheets;
    std::optional<int> answered;
    sheets.begin(&window,
        { QStringLiteral("Question"), {}, { QStringLiteral("OK"), QStringLiteral("Cancel") } },
        [&answered](AlertResponse response) { answered = response.button; });
    ASSERT_TRUE(
        waitUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }, 5000));
    QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return answered.has_value(); }, 5000));
    EXPECT_EQ(*answered, kAlertFirstButtonReturn);
}

// Within each page (its buttons and labels with the tab titles) no
// mnemonic is taken twice, in English or German, and every tab has one.
TEST_F(KeyboardAndNamesTest, MnemonicsReachEveryTabAndNeverClash)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    for (const auto& locale :
        { QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany) }) {
        SCOPED_TRACE(locale.name().toStdString());
        const auto translators = installTranslators(locale);
        auto& window = openActive();
        // The window speaks the language asked for.
        EXPECT_EQ(window.mainView()->tabText(0),
            locale.language() == QLocale::German ? QStringLiteral("&Dienste") : QStringLiteral("&Services"));
        auto letter = [](const QString& text) -> std::optional<QChar> {
            const auto match = QRegularExpression(QStringLiteral("(?<!&)&([^&])")).match(text);
            if (!match.hasMatch())
                return std::nullopt;
            return match.captured(1).at(0).toLower();
        };
        std::map<QChar, QString> tabs;
        for (int index = 0; index < window.mainView()->count(); ++index) {
            const auto mark = letter(window.mainView()->tabText(index));
            ASSERT_TRUE(mark) << window.mainView()->tabText(index).toStdString();
            EXPECT_TRUE(tabs.emplace(*mark, window.mainView()->tabText(index)).second)
                << window.mainView()->tabText(index).toStdString();
        }
        for (int index = 0; index < window.mainView()->count(); ++index) {
            auto taken = tabs;
            QWidget* page = window.mainView()->widget(index);
            for (auto* button : page->findChildren<QAbstractButton*>()) {
                if (const auto mark = letter(button->text())) {
                    EXPECT_TRUE(taken.emplace(*mark, button->text()).second)
                        << button->text().toStdString() << " and " << taken[*mark].toStdString();
                }
            }
            for (auto* label : page->findChildren<QLabel*>())
                if (const auto mark = label->buddy() ? letter(label->text()) : std::nullopt)
                    taken.emplace(*mark, label->text());
        }
        for (int index = window.mainView()->count() - 1; index >= 0; --index) {
            const auto mark = letter(window.mainView()->tabText(index));
            tabBar()->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(&window, mark->toLatin1(), Qt::AltModifier);
            EXPECT_EQ(window.mainView()->currentIndex(), index)
                << window.mainView()->tabText(index).toStdString();
        }
        window.close();
        ASSERT_TRUE(waitUntil([&] { return opener->window() == nullptr; }, 5000));
    }
}

TEST_F(KeyboardAndNamesTest, PagesThatAreReadOnlyWhileTheSuiteRunsSayWhy)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openActive();
    auto descriptions = [&] {
        std::map<QString, bool> described;
        for (int index = 0; index < window.mainView()->count(); ++index) {
            auto* page = window.mainView()->widget(index);
            described[page->property("identifier").toString()]
                = !accessibleText(page, QAccessible::Description).isEmpty();
        }
        return described;
    };
    const std::map<QString, bool> none = { { "Services", false }, { "Connection", false }, { "Proxy", false },
        { "Firmware", false }, { "Zigbee", false } };
    EXPECT_EQ(descriptions(), none);
    ASSERT_NO_FATAL_FAILURE(startServices());
    const std::map<QString, bool> running = { { "Services", false }, { "Connection", true },
        { "Proxy", true }, { "Firmware", true }, { "Zigbee", true } };
    EXPECT_EQ(descriptions(), running);
    ASSERT_NO_FATAL_FAILURE(stopServices());
    EXPECT_EQ(descriptions(), none);
}

} // namespace
} // namespace orvane::testing
