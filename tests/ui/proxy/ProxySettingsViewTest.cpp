#include "tests/ui/proxy/ProxyPanelFixture.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include <QUuid>

#include "shared/FileDescriptor.h"

namespace orvane::testing {
namespace {

// Built from the key that main puts in the deployment settings, so the panel and the tests can
// open each other's passwords. It must stay above kStored, whose initializer already encrypts with
// it.
const Cipher kCipher(kTestKey);

// HTTP values come first, then HTTPS. The two differ in every field, so a mix-up between them
// would show. The HTTPS password has outer spaces and non-ASCII characters, which a load must
// keep.
const ProxyProperties kStored { false, "http://proxy.example:3128", "anna",
    encryptPassword(kCipher, "http secret"), true, "https://secure.example:8443", "bert",
    encryptPassword(kCipher, " Grüße 🔑 "), "localhost" };

// What the panel must show for kStored, with the passwords in clear. The order is reversed here:
// HTTPS first, then HTTP.
const Shown kShown { true, "https://secure.example:8443", "bert", " Grüße 🔑 ", false,
    "http://proxy.example:3128", "anna", "http secret" };

using States = std::vector<bool>;

TEST_F(ProxyPanelTest, LoadShowsTheFileEditableOrNot)
{
    ASSERT_NO_FATAL_FAILURE(startCore(false));
    // Keys in another order and members beyond the nine read the same.
    auto document = nlohmann::json::parse(*encodeProxyConfig({ kStored }));
    document["Properties"]["Comment"] = "from elsewhere";
    document["Version"] = 3;
    writeFile(configFile(), document.dump());

    // Turned on by hand so that the check below proves the load turns it off.
    panel->saveButton()->setEnabled(true);
    panel->loadProxyConfig(true);
    EXPECT_EQ(shown(), kShown);
    // Both checkboxes are on, then the three HTTPS fields because HTTPS is ticked in kStored; the
    // three HTTP fields are off because HTTP is not.
    EXPECT_EQ(enabled(), (States { true, true, true, true, true, false, false, false }));
    EXPECT_FALSE(panel->saveButton()->isEnabled());
    EXPECT_EQ(panel->httpsPassword()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(panel->httpPassword()->echoMode(), QLineEdit::Password);

    // Services running: nothing can be changed, the file is still shown.
    panel->loadProxyConfig(false);
    EXPECT_EQ(shown(), kShown);
    EXPECT_EQ(enabled(), States(8, false));
    EXPECT_FALSE(panel->saveButton()->isEnabled());
}

TEST_F(ProxyPanelTest, AFileThatDoesNotDecodeChangesNoField)
{
    ASSERT_NO_FATAL_FAILURE(startCore(false));
    writeConfig(kStored);
    // A good load first gives the fields known values, so the cases below can tell a field left
    // alone from one that was cleared.
    panel->loadProxyConfig(true);
    auto withoutNoProxy = nlohmann::json::parse(*encodeProxyConfig({ kStored }));
    withoutNoProxy["Properties"].erase("NoProxy");
    auto mistyped = nlohmann::json::parse(*encodeProxyConfig({ kStored }));
    mistyped["Properties"]["HTTPProxyEnable"] = "false";

    struct Case {
        const char* name;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        { "missing", std::nullopt },
        { "no NoProxy", withoutNoProxy.dump() },
        { "mistyped", mistyped.dump() },
        { "not JSON", "{" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "missing" case would find the file written above. Removing a path that
        // is already absent is no error, so the case after it passes here too.
        fs::remove(configFile());
        if (c.content)
            writeFile(configFile(), *c.content);
        // Differs from the stored "anna", so a load that filled some fields before it failed would
        // be noticed.
        panel->httpUsername()->setText("typed");
        panel->saveButton()->setEnabled(true);
        panel->loadProxyConfig(false);
        EXPECT_EQ(panel->httpUsername()->text(), "typed");
        EXPECT_EQ(panel->httpsProxyURL()->text(), kShown.httpsURL);
        EXPECT_EQ(enabled(), States(8, false));
        EXPECT_FALSE(panel->saveButton()->isEnabled());
        panel->loadProxyConfig(true);
        // Editable follows the flag alone, whatever the checkboxes show.
        EXPECT_EQ(enabled(), States(8, true));
    }
}

TEST_F(ProxyPanelTest, PasswordsThatDoNotOpenShowEmpty)
{
    ASSERT_NO_FATAL_FAILURE(startCore(false));
    // Any key other than kTestKey will do; the panel's cipher must refuse what this one encrypted.
    const Cipher other(Cipher::Key { 1, 2, 3 });
    auto stored = kStored;
    stored.httpEncryptedPassword = encryptPassword(other, "foreign");
    // 28 decoded bytes: nonce and tag around nothing.
    stored.httpsEncryptedPassword = encodeBase64(*kCipher.encrypt({}));
    writeConfig(stored);
    panel->loadProxyConfig(true);
    auto expected = kShown;
    // Only the two passwords go blank. URLs, user names and checkboxes still load, so a password
    // that does not open does not reject the whole file.
    expected.httpPassword.clear();
    expected.httpsPassword.clear();
    EXPECT_EQ(shown(), expected);
}

TEST_F(ProxyPanelTest, ClicksAndKeystrokesEnableSave)
{
    ASSERT_NO_FATAL_FAILURE(startCore(false));
    writeConfig(kStored);
    panel->loadProxyConfig(true);

    // Sends real key events, so Save is enabled by the panel's own signal handling and not by a
    // direct call.
    QTest::keyClicks(panel->httpsUsername(), "x");
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    // Reloading discards the typed "x" and turns Save off, which gives the next step a clean
    // start.
    panel->loadProxyConfig(true);
    EXPECT_FALSE(panel->saveButton()->isEnabled());
    EXPECT_EQ(panel->httpsUsername()->text(), "bert");

    // Unticking disables the three fields and keeps their texts; ticking enables them.
    panel->httpsEnable()->click();
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    EXPECT_EQ(enabled(), (States { true, true, false, false, false, false, false, false }));
    EXPECT_EQ(shown().httpsURL, kShown.httpsURL);
    panel->httpEnable()->click();
    EXPECT_EQ(enabled(), (States { true, true, false, false, false, true, true, true }));

    panel->loadProxyConfig(true);
    QTest::keyClicks(panel->httpsPassword(), "y");
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    // Only the panel's own checkboxes switch fields.
    panel->loadProxyConfig(true);
    // The sender is the Save button: Save turns on as for a change, but the field states stay as
    // the load left them.
    panel->valueChanged(panel->saveButton());
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    EXPECT_EQ(enabled(), (States { true, true, true, true, true, false, false, false }));
}

TEST_F(ProxyPanelTest, SaveWritesWhatWasTypedThroughTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(startCore());
    auto document = nlohmann::json::parse(*encodeProxyConfig({ kStored }));
    document["Properties"]["Comment"] = "from elsewhere";
    writeFile(configFile(), document.dump());
    panel->loadProxyConfig(true);

    panel->httpsProxyURL()->setText(" \thttps://other.example:8443\t ");
    panel->httpsUsername()->setText("  carla ");
    panel->httpsPassword()->setText("  Pässwörd\t ");
    panel->httpUsername()->setText("\tdora");
    // Unticked: the fields keep their texts and are saved as they are.
    panel->httpsEnable()->click();

    // A sudo that notes its arguments, then waits for a line on its gate before it runs them.
    const auto sudo = sandbox.path("/usr/bin/sudo");
    fs::rename(sudo, sudo.string() + ".real");
    const auto gatePath = sudo.string() + ".gate";
    ASSERT_EQ(::mkfifo(gatePath.c_str(), 0600), 0) << std::strerror(errno);
    // Held open for writing: sudo opens the gate at once and waits for the line, or for the end of a test
    // that stops early.
    const FileDescriptor gate(::open(gatePath.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(gate.get(), 0) << std::strerror(errno);
    writeFile(sudo,
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nread go < \"$0.gate\"\nexec \"$0.real\" \"$@\"\n",
        true);

    panel->saveButton()->click();
    // While the daemon waits: one private folder named by a UUID, holding the new file.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(sudo.string() + ".args"); }));
    const std::vector<fs::path> folders(fs::directory_iterator(temporaryFolder), {});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(QUuid::fromString(QString::fromStdString(folders[0].filename().string())).isNull())
        << folders[0];
    const std::vector<fs::path> files(fs::directory_iterator(folders[0]), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "proxy.conf");
    const auto size = fs::file_size(files[0]);
    ASSERT_TRUE(writeAll(gate.get(), "\n"));
    ASSERT_TRUE(waitUntil([&] { return temporaryFolderEmpty() && !panel->saveButton()->isEnabled(); }));
    // Root takes it with the bundle's script, with a time bound; both paths
    // hold a space and a quote and arrive as one argument each.
    EXPECT_EQ(readFile(sudo.string() + ".args"),
        "/usr/bin/timeout\n30\n" + std::string(ORVANE_BIN_DIR) + "/Resources/takeFile.sh\nplace\n"
            + folders[0].string() + "\nproxy.conf\n" + std::to_string(size) + "\n" + configFile().string()
            + "\n");
    // What root leaves behind is root's and readable by all.
    struct stat placed { };
    ASSERT_EQ(::stat(configFile().c_str(), &placed), 0);
    EXPECT_EQ(placed.st_mode & 07777, 0644u);
    EXPECT_EQ(placed.st_uid, 0u);

    EXPECT_TRUE(sheets().empty()) << sheets().front().toStdString();
    EXPECT_FALSE(panel->saveButton()->isEnabled());
    const auto saved = savedConfig();
    ASSERT_TRUE(saved);
    const auto& p = saved->properties;
    EXPECT_EQ(p,
        (ProxyProperties { false, "http://proxy.example:3128", "dora", p.httpEncryptedPassword, false,
            "https://other.example:8443", "carla", p.httpsEncryptedPassword, "" }));
    EXPECT_EQ(decryptPassword(kCipher, p.httpsEncryptedPassword), "  Pässwörd\t ");
    EXPECT_EQ(decryptPassword(kCipher, p.httpEncryptedPassword), "http secret");
    // The writing form: members beyond the nine gone, sorted keys.
    EXPECT_EQ(readFile(configFile()), *encodeProxyConfig(*saved));
    EXPECT_EQ(readFile(configFile()).find("Comment"), std::string::npos);

    // The same values again: the same clear texts under fresh nonces.
    panel->controlTextDidChange();
    ASSERT_TRUE(writeAll(gate.get(), "\n"));
    saveAndWait();
    const auto again = savedConfig();
    ASSERT_TRUE(again);
    EXPECT_NE(again->properties.httpsEncryptedPassword, p.httpsEncryptedPassword);
    EXPECT_NE(again->properties.httpEncryptedPassword, p.httpEncryptedPassword);
    EXPECT_EQ(decryptPassword(kCipher, again->properties.httpsEncryptedPassword), "  Pässwörd\t ");
    panel->loadProxyConfig(true);
    EXPECT_EQ(shown().httpsPassword, "  Pässwörd\t ");
    EXPECT_EQ(shown().httpsUsername, "carla");
}

TEST_F(ProxyPanelTest, AMissingFileIsCreatedWhole)
{
    ASSERT_NO_FATAL_FAILURE(startCore());
    fs::remove(configFile());
    panel->loadProxyConfig(true);
    panel->httpProxyURL()->setText("http://new.example");
    panel->httpPassword()->setText("p");
    // The load turned Save off, and click() does nothing on a disabled button, so the save depends
    // on this call.
    panel->controlTextDidChange();
    saveAndWait();
    const auto saved = savedConfig();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->properties.httpURL, "http://new.example");
    EXPECT_EQ(decryptPassword(kCipher, saved->properties.httpEncryptedPassword), "p");
    // A blank password is stored as an empty string, not as an encryption of nothing, which would
    // be 28 bytes before encoding.
    EXPECT_EQ(saved->properties.httpsEncryptedPassword, "");
    EXPECT_FALSE(panel->saveButton()->isEnabled());
}

TEST_F(ProxyPanelTest, AMoveThatDidNotHappenIsReported)
{
    ASSERT_NO_FATAL_FAILURE(startCore());
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        { "folder missing", [&] { fs::remove_all(configFile().parent_path()); } },
        { "a folder in its place",
            [&] {
                fs::remove_all(configFile().parent_path());
                // With a folder at the file's own path, mv puts the temporary file inside it and
                // can still succeed. Only a look at the path itself shows that the settings are
                // not there.
                fs::create_directories(configFile());
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The presenter lives for the whole test, so the first case's sheet would otherwise be
        // counted in the second.
        alerts->shown.clear();
        c.arrange();
        panel->controlTextDidChange();
        saveAndWait();
        ASSERT_EQ(sheets().size(), 1u);
        EXPECT_EQ(sheets().front(),
            "The proxy settings were not saved: /Library/Application Support/Tamrix/conf/proxy.conf does not "
            "hold "
            "the new settings.");
        EXPECT_TRUE(panel->saveButton()->isEnabled());
        // A sheet on the panel's window with one "OK".
        EXPECT_EQ(alerts->shown.back().buttons, QStringList { "OK" });
        // This list is not cleared between the cases, so back() picks the newest entry.
        EXPECT_TRUE(alerts->sheets.back().hadWindow);
    }
}

TEST_F(ProxyPanelTest, ATemporaryFileThatCannotBeWrittenIsReportedAndNothingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(startCore());
    writeConfig(kStored);
    const std::string before = readFile(configFile());
    panel->loadProxyConfig(true);
    // Where the staging folder would go, a file.
    fs::remove_all(temporaryFolder);
    writeFile(temporaryFolder, "");
    panel->controlTextDidChange();
    logs.clear();
    panel->saveButton()->click();

    ASSERT_EQ(sheets().size(), 1u);
    EXPECT_TRUE(sheets().front().startsWith("The proxy settings could not be written to a temporary file: "))
        << sheets().front().toStdString();
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    EXPECT_EQ(readFile(configFile()), before);
    EXPECT_FALSE(logs.has("Status helper"));
}

TEST_F(ProxyPanelTest, ADaemonErrorIsShownAndSaveStaysOn)
{
    ASSERT_NO_FATAL_FAILURE(startCore());
    writeConfig(kStored);
    const std::string before = readFile(configFile());
    const auto database = sandbox.path("/var/db/auth.json");
    auto rights = nlohmann::json::parse(readFile(database));
    rights["rights"]["com.kestrum.mac.orvane.helper.execShellCommand"] = { { "rule", "deny" } };
    writeFile(database, rights.dump());

    panel->loadProxyConfig(true);
    panel->controlTextDidChange();
    saveAndWait();
    ASSERT_EQ(sheets().size(), 1u);
    EXPECT_EQ(sheets().front(), "The system's rules do not allow Orvane Tamrix to do this.");
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    EXPECT_EQ(readFile(configFile()), before);
}

TEST_F(ProxyPanelTest, WithoutAHelperClientNothingIsLeftBehind)
{
    ASSERT_NO_FATAL_FAILURE(startCore(false));
    writeConfig(kStored);
    const std::string before = readFile(configFile());
    panel->loadProxyConfig(true);
    panel->controlTextDidChange();
    // No daemon will answer, so there is nothing to wait for: the folder must be empty as soon as
    // the click returns.
    panel->saveButton()->click();
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_TRUE(sheets().empty());
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    EXPECT_EQ(readFile(configFile()), before);

    // The same must hold with no delegate at all. Save is still on after the first attempt, so
    // this second click takes effect.
    panel->setAppDelegate(nullptr);
    panel->saveButton()->click();
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_TRUE(panel->saveButton()->isEnabled());
}

} // namespace
} // namespace orvane::testing

int main(int argc, char** argv)
{
    return orvane::testing::runPanelTests(argc, argv, true);
}
