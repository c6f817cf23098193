#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <sys/stat.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSslConfiguration>

#include "app/core/NetworkTrust.h"
#include "app/settings/FirmwareTab.h"
#include "tests/fixtures/HttpsServer.h"
#include "tests/fixtures/KeyboardFocus.h"
#include "tests/fixtures/SettingsWindowFixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const QString kNone = QStringLiteral("---");
// These paths serve twice: as request paths when the server is told what to answer, and through
// served() as files under its root folder.
const std::string kR1List = "/zigbeefirmware/latest_zigbeefirmware.txt";
const std::string kR3List = "/zigbeefirmware_rev3/or3-latest-firmware.txt";
const std::string kR3Image = "/zigbeefirmware_rev3/OrvaneReceiver3-3.1.4.0.ozf";

// The Firmware tab against the real daemon, the sandbox's receiver tools and
// its HTTPS firmware server.
class FirmwareTabTest : public SettingsWindowFixture {
protected:
    void SetUp() override
    {
        // Saved once, at the first SetUp of the process, before any test has added its own
        // authority.
        static const QSslConfiguration systemTrust = QSslConfiguration::defaultConfiguration();
        // Goes back to the saved trust before each test, so the authorities of earlier servers do
        // not pile up in the process-wide default.
        QSslConfiguration::setDefaultConfiguration(systemTrust);
        server = std::make_unique<HttpsServer>(sandbox.path("/srv/firmware"), sandbox.path("/etc/https"));
        // The server comes first because it provides the authority file that is trusted here.
        ASSERT_TRUE(trustCertificateAuthorities(server->caFile()));
        ::setenv("ORVANE_SANDBOX_ROOT", sandbox.root().c_str(), 1);
        firmwareServerHost = server->host();
    }
    void TearDown() override
    {
        // The base class shuts down while the server still exists, so requests made until then
        // still have something to reach.
        SettingsWindowFixture::TearDown();
        server.reset();
        ::unsetenv("ORVANE_SANDBOX_ROOT");
    }

    // The folder of the firmware file the last update handed to the tool.
    fs::path flashedFolder()
    {
        const std::string log = receiverLog();
        // Searches from the end, because one test can run several updates and only the last one
        // counts.
        const auto start = log.rfind("update ");
        if (start == std::string::npos)
            return {};
        std::istringstream line(log.substr(start));
        std::string word, generation, device, file;
        line >> word >> generation >> device;
        // The path is the whole rest of the line, since it may contain spaces. The two words after
        // "update" are read only to get past them.
        std::getline(line >> std::ws, file);
        return fs::path(file).parent_path();
    }
    fs::path served(const std::string& path) const { return sandbox.path("/srv/firmware" + path); }

    void receiver(const std::string& arguments)
    {
        // The script path and the sandbox root are quoted, but the arguments are passed as shell
        // text, so one string can carry several words. Callers must quote values that contain
        // spaces or backslashes.
        ASSERT_EQ(runShell(shellWord(ORVANE_SOURCE_DIR "/sandbox/receiver") + " "
                      + shellWord(sandbox.root().string()) + " " + arguments),
            0);
    }
    std::string receiverFirmware()
    {
        std::ifstream in(sandbox.path("/var/db/receiver"));
        std::string firmware;
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("firmware="))
                firmware = line.substr(9);
        return firmware;
    }
    std::string receiverLog() { return readFile(sandbox.path("/var/log/receiver.log")); }

    // Launches the core and opens the Firmware tab, which fetches both lists.
    void openFirmwareTab()
    {
        ASSERT_NO_FATAL_FAILURE(launch());
        openSettings();
        ASSERT_NO_FATAL_FAILURE(selectTab(QStringLiteral("Firmware")));
        ASSERT_TRUE(waitUntil([&] { return server->requests().size() >= 2; }));
        ASSERT_NO_FATAL_FAILURE(refetch());
    }
    // Both lists again, waiting for them to be stored.
    void refetch()
    {
        bool done = false;
        settings().fetchLatestFirmwareLists(true, [&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    // Clicks the check button and waits for the labels to be assigned.
    void check()
    {
        auto& window = settings();
        window.receiverModelLabel()->setText(QStringLiteral("(checking)"));
        ASSERT_TRUE(window.firmwareCheckButton()->isEnabled());
        window.firmwareCheckButton()->click();
        ASSERT_TRUE(
            waitUntil([&] { return window.receiverModelLabel()->text() != QStringLiteral("(checking)"); }));
        EXPECT_TRUE(window.progressIndicator()->isHidden());
    }
    // Starts the update as the button does, whatever the button's state, and waits for its end.
    void update()
    {
        auto& window = settings();
        window.runFirmwareUpdate();
        ASSERT_TRUE(window.isUpdatingDongle());
        ASSERT_TRUE(waitUntil([&] { return !window.isUpdatingDongle(); }, 60000));
    }
    // The receiver as the check found it, before the update.
    void foundOldFirmware()
    {
        settings().setDongleEntry(SettingsViewController::DongleEntry {
            "/dev/cu.usbmodem14101", "Orvane Receiver 3", zigbee::SerialProtocolVersion::v2, "3.1.2.0" });
    }
    QString message() { return settings().messageLabel()->text(); }
    std::vector<QString> labels()
    {
        auto& window = settings();
        return { window.receiverModelLabel()->text(), window.currentFirmwareLabel()->text(),
            window.latestFirmwareLabel()->text() };
    }

    std::unique_ptr<HttpsServer> server;
};

TEST_F(FirmwareTabTest, FirstGenerationOn2021IsLatestWhateverTheList)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r1 2.0.2.1"));
    ::testing::internal::CaptureStdout();
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("r1 firmware fetched\n"), std::string::npos);
    EXPECT_NE(printed.find("r3 firmware fetched\n"), std::string::npos);

    for (bool listServed : { true, false }) {
        SCOPED_TRACE(listServed ? "list served" : "list answers 404");
        if (!listServed) {
            server->answer(kR1List, 404);
            // The window keeps the list it fetched earlier, so the 404 matters only after another
            // fetch.
            ASSERT_NO_FATAL_FAILURE(refetch());
            EXPECT_EQ(settings().latestR1Firmware(), std::nullopt) << "an error page is no list";
        }
        ASSERT_NO_FATAL_FAILURE(check());
        // The third label repeats the receiver's own version in both rounds, so for this version
        // the result does not depend on the list.
        EXPECT_EQ(labels(), (std::vector<QString> { "Orvane Receiver", "2.0.2.1", "2.0.2.1" }));
        EXPECT_EQ(message(), "Your firmware is the latest version.");
        EXPECT_TRUE(settings().firmwareCheckButton()->isEnabled());
        EXPECT_FALSE(settings().firmwareUpdateButton()->isEnabled());
    }
}

// Each work button disables itself while it works; the keyboard comes back
// to it, or to Check once Update has nothing left to offer, and the result
// it shows is told there.
TEST_F(FirmwareTabTest, WorkButtonsFromTheKeyboardKeepTheFocusAndTellTheResult)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    auto& window = settings();
    ASSERT_NO_FATAL_FAILURE(activate(window));
    ASSERT_NO_FATAL_FAILURE(check());
    ASSERT_TRUE(window.firmwareUpdateButton()->isEnabled());
    const struct {
        QPushButton* button;
        QString result;
    } steps[] = {
        { window.firmwareUpdateButton(), "Firmware update completed." },
        { window.firmwareCheckButton(), "Your firmware is the latest version." },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.button->objectName().toStdString());
        step.button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(step.button, Qt::Key_Return);
        ASSERT_TRUE(waitUntil(
            [&] {
                return message() == step.result && !window.isUpdatingDongle()
                    && window.progressIndicator()->isHidden();
            },
            60000));
        EXPECT_EQ(window.focusWidget(), window.firmwareCheckButton());
        EXPECT_EQ(toldOn(window.firmwareCheckButton()), step.result);
        EXPECT_EQ(window.messageLabel()->accessibleDescription(), step.result);
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.currentFirmwareLabel())->text(QAccessible::Name),
        QStringLiteral("Current firmware: 3.1.4.0"));
}

TEST_F(FirmwareTabTest, AReceiverNewerThanTheListIsOfferedTheListsVersion)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r1 2.0.3.0"));
    writeFile(served(kR1List), "2.0.2.9\nOrvaneReceiver-2.0.3.0.ozf\n");
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    EXPECT_EQ(labels(), (std::vector<QString> { "Orvane Receiver", "2.0.3.0", "2.0.2.9" }));
    EXPECT_EQ(message(), "");
    EXPECT_TRUE(settings().firmwareUpdateButton()->isEnabled());

    // While the suite runs neither button can be used.
    ASSERT_NO_FATAL_FAILURE(startServices());
    EXPECT_FALSE(settings().firmwareCheckButton()->isEnabled());
    EXPECT_FALSE(settings().firmwareUpdateButton()->isEnabled());
}

TEST_F(FirmwareTabTest, NoReceiverOrNoListIsReported)
{
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    EXPECT_EQ(labels(), (std::vector<QString> { kNone, kNone, kNone }));
    EXPECT_EQ(message(), "Please ensure your Orvane Receiver is connected.");
    EXPECT_FALSE(settings().firmwareUpdateButton()->isEnabled());

    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    server->answer(kR3List, 404);
    ASSERT_NO_FATAL_FAILURE(refetch());
    ASSERT_NO_FATAL_FAILURE(check());
    // The receiver's model and version are still shown without a list; only the latest version is
    // blank.
    EXPECT_EQ(labels(), (std::vector<QString> { "Orvane Receiver 3", "3.1.2.0", kNone }));
    EXPECT_EQ(message(), "No latest firmware information found on the server.");
    EXPECT_FALSE(settings().firmwareUpdateButton()->isEnabled());

    // A version query without a usable answer: no version, the update offered.
    server->clearAnswers();
    ASSERT_NO_FATAL_FAILURE(refetch());
    // The leading v is what makes this answer unusable. The single quotes keep the shell from
    // touching the backslash.
    ASSERT_NO_FATAL_FAILURE(receiver("set version_output 'v3.1.2.0\\n'"));
    ASSERT_NO_FATAL_FAILURE(check());
    EXPECT_EQ(labels(), (std::vector<QString> { "Orvane Receiver 3", kNone, "3.1.4.0" }));
    EXPECT_EQ(message(), "");
    EXPECT_TRUE(settings().firmwareUpdateButton()->isEnabled());
}

TEST_F(FirmwareTabTest, UpdateFlashesTheListsFileAndTheWindowStaysOpenMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    // The window has to be visible for the refused close() and the isVisible() check below to mean
    // anything.
    settings().show();
    ASSERT_NO_FATAL_FAILURE(check());
    ASSERT_TRUE(settings().firmwareUpdateButton()->isEnabled());

    settings().firmwareUpdateButton()->click();
    // This and the following checks run before any wait, so they see the state the click itself
    // sets.
    EXPECT_TRUE(settings().isUpdatingDongle());
    EXPECT_EQ(message(), "Updating... It may take several minutes.");
    EXPECT_FALSE(settings().progressIndicator()->isHidden());
    EXPECT_FALSE(settings().firmwareCheckButton()->isEnabled());
    EXPECT_FALSE(settings().close()) << "the window cannot close during an update";
    EXPECT_TRUE(settings().isVisible());
    ASSERT_TRUE(waitUntil([&] { return !settings().isUpdatingDongle(); }, 60000));

    EXPECT_EQ(message(), "Firmware update completed.");
    EXPECT_EQ(labels(), (std::vector<QString> { "Orvane Receiver 3", "3.1.4.0", "3.1.4.0" }));
    EXPECT_EQ(receiverFirmware(), "3.1.4.0");
    EXPECT_TRUE(settings().progressIndicator()->isHidden());
    EXPECT_TRUE(settings().firmwareCheckButton()->isEnabled());
    EXPECT_FALSE(settings().firmwareUpdateButton()->isEnabled());
    const auto folder = flashedFolder();
    // Needed before the next check, because an empty path does not exist either and would pass it.
    ASSERT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder)) << "the file and its folder are gone";
    EXPECT_TRUE(settings().close());
}

TEST_F(FirmwareTabTest, UpdateOutcomes)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    const std::string list = readFile(served(kR3List));

    struct Case {
        const char* name;
        std::string updateOutput;
        QString message;
    };
    const Case cases[] = {
        { "success among errors", "Writing\\nERROR: retry 1\\nSUCCESS\\n", "Firmware update completed." },
        { "not configured", "Writing\\nERROR: device not configured\\n",
            "Firmware update error: Device not configured." },
        { "other case", "ERROR: Device not configured\\n", "ERROR: Device not configured" },
        { "lower-case only", "an error occurred\\nerror: device not configured\\n",
            "Firmware update failed." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(receiver("set update_output " + shellWord(c.updateOutput)));
        settings().setDongleEntry(SettingsViewController::DongleEntry {
            "/dev/cu.usbmodem14101", "Orvane Receiver 3", zigbee::SerialProtocolVersion::v2, "3.1.2.0" });
        ASSERT_NO_FATAL_FAILURE(update());
        EXPECT_EQ(message(), c.message);
        EXPECT_TRUE(settings().firmwareCheckButton()->isEnabled());
        EXPECT_FALSE(settings().firmwareUpdateButton()->isEnabled());
        EXPECT_FALSE(fs::exists(flashedFolder()));
    }
    ASSERT_NO_FATAL_FAILURE(receiver("set update_output ''"));

    // A file name with folder parts is saved under a name of ours with its extension.
    fs::create_directories(served("/zigbeefirmware_rev3/sub/dir"));
    fs::copy_file(served(kR3Image), served("/zigbeefirmware_rev3/sub/dir/OrvaneReceiver3-3.1.4.0.ozf"));
    writeFile(served(kR3List), "3.1.4.0\nsub/dir/OrvaneReceiver3-3.1.4.0.ozf\n");
    ASSERT_NO_FATAL_FAILURE(refetch());
    ASSERT_NO_FATAL_FAILURE(update());
    EXPECT_EQ(message(), "Firmware update completed.");
    EXPECT_NE(receiverLog().find("/firmware.ozf\n"), std::string::npos);
    EXPECT_EQ(receiverLog().find("/sub/dir/"), std::string::npos);
    EXPECT_EQ(receiverLog().find("OrvaneReceiver3"), std::string::npos);
    EXPECT_FALSE(fs::exists(flashedFolder()));

    // The tool echoes the path: a name the server chose must not make a
    // failed flash read as a success.
    writeFile(served("/zigbeefirmware_rev3/SUCCESS.ozf"), "not an image\n");
    writeFile(served(kR3List), "3.1.4.0\nSUCCESS.ozf\n");
    ASSERT_NO_FATAL_FAILURE(refetch());
    ASSERT_NO_FATAL_FAILURE(update());
    EXPECT_EQ(message(), "ERROR: not a firmware image for this receiver");
    EXPECT_EQ(receiverLog().find("SUCCESS"), std::string::npos);
}

TEST_F(FirmwareTabTest, SelectingTheTabAgainFetchesBothListsAgain)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    ASSERT_TRUE(settings().latestR3Firmware());
    ASSERT_TRUE(settings().latestR1Firmware());

    // The receiver is now the list's version: the update is offered no longer.
    writeFile(served(kR3List), "3.1.2.0\nOrvaneReceiver3-3.1.4.0.ozf\n");
    writeFile(served(kR1List), "2.0.9.9\nOrvaneReceiver-2.0.3.0.ozf\n");
    ASSERT_TRUE(settings().firmwareUpdateButton()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(selectTab(QStringLiteral("Services")));
    ASSERT_NO_FATAL_FAILURE(selectTab(QStringLiteral("Firmware")));
    ASSERT_TRUE(waitUntil([&] {
        return settings().latestR3Firmware() && settings().latestR3Firmware()->Version == "3.1.2.0"
            && settings().latestR1Firmware() && settings().latestR1Firmware()->Version == "2.0.9.9";
    }));
    ASSERT_TRUE(waitUntil([&] { return !settings().firmwareUpdateButton()->isEnabled(); }));
    EXPECT_EQ(labels(), (std::vector<QString> { "Orvane Receiver 3", "3.1.2.0", "3.1.4.0" }))
        << "a list download alone does not change the labels";
}

TEST_F(FirmwareTabTest, NothingIsFlashedFromAFailedDownload)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    const std::string image = readFile(served(kR3Image));
    const std::string list = readFile(served(kR3List));

    const std::string checksum = list.substr(list.rfind('\n', list.size() - 2) + 1, 64);
    const std::string withoutChecksum = "3.1.4.0\nOrvaneReceiver3-3.1.4.0.ozf\n";
    const std::string tampered = image.substr(0, image.size() - 8) + "tampered";
    auto& defaults = delegate->userDefaults();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message;
    };
    const Case cases[] = {
        { "server error", [&] { server->answer(kR3Image, 500); }, "Failed to download firmware file." },
        { "server error, no checksum",
            [&] {
                writeFile(served(kR3List), withoutChecksum);
                server->answer(kR3Image, 500);
            },
            "Failed to download firmware file." },
        { "cut short, no checksum",
            [&] {
                writeFile(served(kR3List), withoutChecksum);
                server->cutShort(kR3Image);
            },
            "Failed to download firmware file." },
        { "wrong checksum", [&] { writeFile(served(kR3Image), image + "tampered"); },
            "Failed to download firmware file." },
        { "checksum of 63 digits",
            [&] {
                writeFile(served(kR3List), withoutChecksum + checksum.substr(1) + "\n");
                writeFile(served(kR3Image), tampered);
            },
            "Failed to download firmware file." },
        { "checksum and a space",
            [&] {
                writeFile(served(kR3List), withoutChecksum + checksum + " \n");
                writeFile(served(kR3Image), tampered);
            },
            "Failed to download firmware file." },
        { "over the size bound",
            [&] { ASSERT_TRUE(defaults.setObject("FirmwareSizeLimit", image.size() - 1)); },
            "Failed to download firmware file." },
        { "over the size bound, chunked without a length",
            [&] {
                server->frame(kR3Image, HttpsServer::Framing::chunked);
                ASSERT_TRUE(defaults.setObject("FirmwareSizeLimit", image.size() - 1));
            },
            "Failed to download firmware file." },
        { "empty file name", [&] { writeFile(served(kR3List), "3.1.4.0\n"); },
            "Failed to save firmware file." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ASSERT_NO_FATAL_FAILURE(refetch());
        ASSERT_NO_FATAL_FAILURE(update());
        EXPECT_EQ(message(), c.message);
        EXPECT_TRUE(settings().progressIndicator()->isHidden());
        EXPECT_TRUE(settings().firmwareCheckButton()->isEnabled()) << "the user can try again";
        EXPECT_FALSE(settings().firmwareUpdateButton()->isEnabled());
        server->clearAnswers();
        writeFile(served(kR3Image), image);
        writeFile(served(kR3List), list);
        ASSERT_TRUE(defaults.removeObject("FirmwareSizeLimit"));
    }
    EXPECT_EQ(receiverLog(), "") << "the tool never ran";
    EXPECT_EQ(receiverFirmware(), "3.1.2.0");
}

// Without an announced length a connection cut short ends the body as a
// whole one does: only the list's checksum makes such an answer whole.
TEST_F(FirmwareTabTest, AnAnswerWithoutALengthIsWholeOnlyByTheListsChecksum)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    const std::string list = readFile(served(kR3List));
    const std::string withoutChecksum = "3.1.4.0\nOrvaneReceiver3-3.1.4.0.ozf\n";
    const QString completed = "Firmware update completed.";
    const QString failed = "Failed to download firmware file.";
    using Framing = HttpsServer::Framing;

    struct Case {
        const char* name;
        Framing framing;
        bool cut;
        bool checksum;
        QString message;
    };
    const Case cases[] = {
        { "closed, checksum", Framing::close, false, true, completed },
        { "chunked, checksum", Framing::chunked, false, true, completed },
        { "closed, cut, no checksum", Framing::close, true, false, failed },
        { "closed, cut, checksum", Framing::close, true, true, failed },
        { "closed, no checksum", Framing::close, false, false, failed },
        { "chunked, no checksum", Framing::chunked, false, false, failed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(served(kR3List), c.checksum ? list : withoutChecksum);
        server->frame(kR3Image, c.framing);
        if (c.cut)
            server->cutShort(kR3Image);
        ASSERT_NO_FATAL_FAILURE(refetch());
        ASSERT_NO_FATAL_FAILURE(receiver("set firmware 3.1.2.0"));
        foundOldFirmware();
        ASSERT_NO_FATAL_FAILURE(update());
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(receiverFirmware(), c.message == completed ? "3.1.4.0" : "3.1.2.0");
        EXPECT_TRUE(settings().firmwareCheckButton()->isEnabled());
        server->clearAnswers();
    }

    // A list without a length, cut before a line break: its last line may be
    // cut, or its checksum line lost. A whole one ends with a line break.
    writeFile(served(kR3List), list);
    server->frame(kR3List, Framing::close);
    server->cutShort(kR3List, withoutChecksum.size() - 1);
    ASSERT_NO_FATAL_FAILURE(refetch());
    EXPECT_EQ(settings().latestR3Firmware(), std::nullopt);
    server->cutShort(kR3List, list.size());
    ASSERT_NO_FATAL_FAILURE(refetch());
    ASSERT_TRUE(settings().latestR3Firmware());
    EXPECT_TRUE(settings().latestR3Firmware()->Checksum);
}

// A server that sends a byte now and then keeps within any silence limit:
// the download's deadline and lowest rate end it. Meanwhile the file lies in
// a folder of the user's alone.
TEST_F(FirmwareTabTest, ADripIsCutOffAndItsFolderIsTheUsersAlone)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    // Lowest rate 40 KiB/s after 3 s; the drip brings 100 bytes a second.
    settings().firmwareTab().setFirmwareTimes(zigbee::FirmwareTimes {}.faster(10));
    server->drip(kR3Image, 10);

    settings().runFirmwareUpdate();
    fs::path folder;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& entry : fs::directory_iterator(sandbox.path("/tmp")))
            if (entry.path().filename().string().starts_with("orvane-firmware-"))
                folder = entry.path();
        return !folder.empty();
    }));
    struct stat facts { };
    ASSERT_EQ(::lstat(folder.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
    EXPECT_EQ(facts.st_uid, ::geteuid());

    ASSERT_TRUE(waitUntil([&] { return !settings().isUpdatingDongle(); }, 20000));
    EXPECT_EQ(message(), "Failed to download firmware file.");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(receiverLog(), "") << "the tool never ran";
}

// A flash takes minutes: root's bound lets it finish, and still ends one that hangs.
TEST_F(FirmwareTabTest, TheFlashIsBoundInMinutes)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    ASSERT_NO_FATAL_FAILURE(receiver("set flash_seconds 3"));

    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> flash;
        bool completes;
    };
    const Case cases[] = {
        // On a clock ten times faster 15 minutes are 90 s.
        { "its own bound", std::nullopt, true },
        { "a bound of 1 s", std::chrono::seconds(1), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto times = zigbee::FirmwareTimes {}.faster(10);
        if (c.flash)
            times.flash = *c.flash;
        settings().firmwareTab().setFirmwareTimes(times);
        ASSERT_NO_FATAL_FAILURE(receiver("set firmware 3.1.2.0"));
        foundOldFirmware();
        ASSERT_NO_FATAL_FAILURE(update());
        EXPECT_EQ(message() == "Firmware update completed.", c.completes) << message().toStdString();
        EXPECT_EQ(receiverFirmware(), c.completes ? "3.1.4.0" : "3.1.2.0");
        EXPECT_TRUE(settings().firmwareCheckButton()->isEnabled());
    }
}

// Another program of the user rewrites the downloaded image after the
// application checked it and before root takes it (here: the moment sudo
// starts): root flashes only an image of the list's checksum.
TEST_F(FirmwareTabTest, AnImageChangedAfterItsCheckIsNotFlashed)
{
    ASSERT_NO_FATAL_FAILURE(receiver("plug r3"));
    ASSERT_NO_FATAL_FAILURE(openFirmwareTab());
    ASSERT_NO_FATAL_FAILURE(check());
    const std::string before = receiverFirmware();
    ASSERT_NE(before, "3.1.4.0");
    const auto sudo = sandbox.path("/usr/bin/sudo");
    fs::rename(sudo, sudo.string() + ".real");
    // timeout SECONDS takeFile.sh run STAGING NAME SIZE SHA256 COMMAND...
    writeFile(sudo,
        "#!/bin/sh\n[ \"$4\" != run ] || printf tampered | dd of=\"$5/$6\" conv=notrunc 2>/dev/null\n"
        "exec \"$0.real\" \"$@\"\n",
        true);
    const std::string log = receiverLog();
    ASSERT_NO_FATAL_FAILURE(update());
    EXPECT_EQ(message(), "Firmware update failed.");
    EXPECT_EQ(receiverFirmware(), before);
    EXPECT_EQ(receiverLog(), log) << "the tool ran on the changed image";
}

} // namespace
} // namespace orvane::testing
