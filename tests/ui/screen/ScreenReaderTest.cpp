#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QTabBar>

#include "tests/fixtures/QtWidgetTests.h"
#include "tests/fixtures/RealScreen.h"
#include "tests/fixtures/SettingsWindowFixture.h"

extern char** environ;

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
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
        std::string arguments[] = { kBusDaemon, "--session", "--nofork", "--print-address=3" };
        char* argv[]
            = { arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(), nullptr };
        if (::posix_spawn(&m_pid, kBusDaemon, &actions, nullptr, argv, environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        std::string address;
        pollfd ready { pipe[0], POLLIN, 0 };
        char c = 0;
        while (m_pid > 0 && ::poll(&ready, 1, 20000) == 1 && ::read(pipe[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(pipe[0]);
        if (!address.empty())
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_address = address;
    }
    ~SessionBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return !m_address.empty(); }

private:
    pid_t m_pid = 0;
    std::string m_address;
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
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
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
