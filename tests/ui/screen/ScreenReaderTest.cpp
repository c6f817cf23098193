#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <unistd.h>

#include <QProcess>
#include <QTabBar>

#include "tests/fixtures/QtWidgetTests.h"
#include "tests/fixtures/RealScreen.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";

// A private session bus, on which the accessibility bus is started on
// demand as on a desktop. Stopped by its pid; the accessibility bus's
// launcher ends with it.
class SessionBus {
public:
    SessionBus()
        : m_address(spawnAndReadLine({ kBusDaemon, "--session", "--nofork", "--print-address=3" }, m_pid))
    {
        if (!m_address.empty())
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~SessionBus() { stopStarted(m_pid); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return !m_address.empty(); }

private:
    pid_t m_pid = 0;
    const std::string m_address;
};

RealScreen* screen = nullptr;
SessionBus* bus = nullptr;

// What a screen reader needs here, and why it is missing, or empty.
std::string screenReaderMissing()
{
    if (::access(kBusLauncher, X_OK) != 0 || ::access(kBusDaemon, X_OK) != 0)
        return "the accessibility bus is not installed (Debian packages at-spi2-core, dbus-daemon)";
    QProcess probe;
    probe.start(QString::fromLatin1(kPython), { QStringLiteral("-c"), QStringLiteral("import pyatspi") });
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
        return "the screen reader's library is not installed (Debian package python3-pyatspi)";
    return {};
}

class ScreenReaderTest : public SettingsWindowFixture { };

// The window and every page as a screen reader reads them over the
// accessibility bus: the reader runs beside the application, whose main
// loop answers it meanwhile.
TEST_F(ScreenReaderTest, EveryPageReadsWithNamesOverTheAccessibilityBus)
{
    ASSERT_NE(screen, nullptr);
    if (screen->absent())
        GTEST_SKIP() << screen->missing();
    ASSERT_EQ(screen->missing(), "");
    if (const auto missing = screenReaderMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    ASSERT_TRUE(bus && bus->running()) << "no session bus";

    writeFile(systemPath("/Library/Application Support/Tamrix/spmgr/backup_zigbee/small.zbk"),
        std::string(55, 'x'));
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Page by page, reached as the keyboard reaches them, each read by the reader.
    for (int index = 0; index < window.mainView()->count(); ++index) {
        if (index > 0)
            QTest::keyClick(window.mainView()->tabBar(), Qt::Key_PageDown, Qt::ControlModifier);
        ASSERT_EQ(window.mainView()->currentIndex(), index);
        const QString page = window.mainView()->currentWidget()->accessibleName();
        SCOPED_TRACE(page.toStdString());
        QProcess reader;
        reader.setProcessChannelMode(QProcess::MergedChannels);
        reader.start(QString::fromLatin1(kPython),
            { QStringLiteral(ORVANE_SOURCE_DIR "/tests/ui/screen/read_settings_window.py"),
                QString::number(QCoreApplication::applicationPid()), page });
        ASSERT_TRUE(reader.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 60000))
            << reader.readAll().toStdString();
        const std::string heard = reader.readAll().toStdString();
        EXPECT_EQ(reader.exitStatus(), QProcess::NormalExit) << heard;
        EXPECT_EQ(reader.exitCode(), 0) << heard;
    }
}

} // namespace
} // namespace orvane::testing

int main(int argc, char** argv)
{
    const bool listing = orvane::testing::listingTests(argc, argv);
    // Test discovery needs no screen and no bus.
    std::optional<orvane::testing::RealScreen> real;
    std::optional<orvane::testing::SessionBus> bus;
    if (!listing) {
        orvane::testing::screen = &real.emplace();
        orvane::testing::bus = &bus.emplace();
    }
    if (listing || real->absent())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The toolkit speaks to the accessibility bus whether or not a reader has asked.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    return orvane::testing::runWidgetTests(argc, argv);
}
