#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>

#include <unistd.h>

#include "app/core/AgentCatalogue.h"
#include "app/core/ApplicationBundle.h"
#include "app/core/Deployment.h"
#include "app/core/ErrorText.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane {

void PrintTo(ServiceState state, std::ostream* out)
{
    static const char* names[] = { "allRunning", "partiallyRunning", "stopped" };
    *out << names[static_cast<int>(state)];
}

namespace {

constexpr std::size_t kCoordinator = kCoordinatorIndex;
constexpr std::size_t kMqtt = 7;

EnabledFlags allFlags(bool value)
{
    EnabledFlags flags;
    flags.fill(value);
    return flags;
}

EnabledFlags only(std::size_t index)
{
    auto flags = allFlags(false);
    flags[index] = true;
    return flags;
}

EnabledFlags allBut(std::size_t index)
{
    auto flags = allFlags(true);
    flags[index] = false;
    return flags;
}

AgentStatuses statusesOf(std::initializer_list<std::uint64_t> raw)
{
    return agentStatuses(StatusArray(raw));
}

// Every agent with `raw`, except the listed indices, which get `other`.
AgentStatuses everyAgent(
    std::uint64_t raw, std::initializer_list<std::size_t> except = {}, std::uint64_t other = 0)
{
    StatusArray values(kAgentCount, raw);
    for (auto index : except)
        values[index] = other;
    return agentStatuses(values);
}

struct PresentationCase {
    const char* name;
    EnabledFlags enabled;
    AgentStatuses statuses;
    ServiceState state;
    StatusImage image;
    const char* title;
    bool start;
    bool stop;
    bool setup;
};

const char* const kRunningTitle = "Orvane Tamrix services are running";
const char* const kStoppedTitle = "Orvane Tamrix services are stopped";

void PrintTo(const PresentationCase& c, std::ostream* out)
{
    *out << c.name;
}

class PresentationTest : public ::testing::TestWithParam<PresentationCase> { };

TEST_P(PresentationTest, StateAndMenu)
{
    const auto& c = GetParam();
    const auto state = serviceState(c.enabled, c.statuses);
    EXPECT_EQ(state, c.state);
    const auto shown = presentServiceState(state, c.statuses);
    EXPECT_EQ(shown.image, c.image);
    EXPECT_STREQ(shown.title.source, c.title);
    EXPECT_STREQ(shown.title.comment, "menu item");
    EXPECT_EQ(shown.startEnabled, c.start);
    EXPECT_EQ(shown.stopEnabled, c.stop);
    EXPECT_EQ(shown.setupEnabled, c.setup);
}

using S = ServiceState;
using I = StatusImage;

INSTANTIATE_TEST_SUITE_P(Rules, PresentationTest,
    ::testing::Values(PresentationCase { "AllRunning", allFlags(true), everyAgent(2), S::allRunning,
                          I::available, kRunningTitle, false, true, true },
        PresentationCase { "SomeRunning", allFlags(true), everyAgent(2, { kMqtt }, 1), S::partiallyRunning,
            I::partiallyAvailable, kRunningTitle, false, true, true },
        // The console follows the coordinator's status, not its flag.
        PresentationCase { "SomeRunningCoordinatorNot", allFlags(true), everyAgent(2, { kCoordinator }, 1),
            S::partiallyRunning, I::partiallyAvailable, kRunningTitle, false, true, false },
        PresentationCase { "NoneRunning", allFlags(true), everyAgent(1), S::stopped, I::unavailable,
            kStoppedTitle, true, false, false },
        PresentationCase { "NoneListed", allFlags(true), everyAgent(0), S::stopped, I::unavailable,
            kStoppedTitle, true, false, false },
        PresentationCase { "AllFlagsFalseWhileAllRun", allFlags(false), everyAgent(2), S::stopped,
            I::unavailable, kStoppedTitle, true, false, true },
        PresentationCase { "OnlyCoordinatorEnabledAndRunning", only(kCoordinator),
            everyAgent(0, { kCoordinator }, 2), S::allRunning, I::available, kRunningTitle, false, true,
            true },
        PresentationCase { "CoordinatorDisabledButRunningWithTheRest", allBut(kCoordinator), everyAgent(2),
            S::allRunning, I::available, kRunningTitle, false, true, true },
        PresentationCase { "CoordinatorDisabledButRunningAlone", allBut(kCoordinator),
            everyAgent(1, { kCoordinator }, 2), S::stopped, I::unavailable, kStoppedTitle, true, false,
            true },
        PresentationCase { "CoordinatorEnabledNotRunning", only(kCoordinator),
            everyAgent(2, { kCoordinator }, 1), S::stopped, I::unavailable, kStoppedTitle, true, false,
            false },
        PresentationCase { "StatusesEmpty", allFlags(true), {}, S::stopped, I::unavailable, kStoppedTitle,
            true, false, false },
        // Agents beyond the end of the list count as not running.
        PresentationCase { "StatusesShorterRunningPart", allFlags(true), statusesOf({ 2, 2, 2 }),
            S::partiallyRunning, I::partiallyAvailable, kRunningTitle, false, true, false },
        PresentationCase { "StatusesShorterCoversEnabled", only(1), statusesOf({ 0, 2 }), S::allRunning,
            I::available, kRunningTitle, false, true, false },
        PresentationCase { "StatusesShorterMissesEnabled", only(kCoordinator), statusesOf({ 2, 2, 2, 2, 2 }),
            S::stopped, I::unavailable, kStoppedTitle, true, false, false },
        // Only the raw value 2 is running.
        PresentationCase { "UnknownRawValueIsNotRunning", only(0), statusesOf({ 3 }), S::stopped,
            I::unavailable, kStoppedTitle, true, false, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PresentationTest, MissingDaemonOffersOnlyTheInstallation)
{
    const auto shown = presentMissingDaemon();
    EXPECT_EQ(shown.image, StatusImage::none);
    EXPECT_STREQ(shown.title.source, "Install Helper");
    EXPECT_STREQ(shown.title.comment, "menu item");
    EXPECT_FALSE(shown.startEnabled);
    EXPECT_FALSE(shown.stopEnabled);
    EXPECT_FALSE(shown.setupEnabled);
}

TEST(PresentationTest, RefusedStatusOffersStartAndStopAndSaysItCannotCheck)
{
    const auto shown = presentStatusRefused();
    EXPECT_EQ(std::string(shown.title.source) + " / " + shown.title.comment,
        "Orvane Tamrix services cannot be checked / menu item");
    EXPECT_EQ(std::tuple(shown.image, shown.startEnabled, shown.stopEnabled, shown.setupEnabled),
        std::tuple(StatusImage::none, true, true, false));
}

TEST(ErrorTextTest, RefusalsAndExitStatusesSayWhy)
{
    const std::string malformedToken = ErrorValue::osStatus(-50).localizedDescription;
    struct Case {
        ErrorValue error;
        const char* starts;
        bool actionable;
    };
    const Case cases[] = {
        { { NSOSStatusErrorDomain, -60005, kRefusedOutsideActiveSession },
            "Orvane Tamrix may do this only from the active desktop session at this machine", true },
        { ErrorValue::osStatus(-60007),
            "This needs a password, an administrator's or your own, and no "
            "authentication agent",
            true },
        { ErrorValue::osStatus(-60005), "The system's rules do not allow Orvane Tamrix to do this.", false },
        { ErrorValue::osStatus(-60006), "The request for a password was dismissed.", false },
        { ErrorValue::posix(2), "The suite's script ended with exit status 2.", false },
        // Only the OSStatus domain's codes are refusals.
        { { "OrvaneHelperErrorDomain", -60007, "The script /r/loadAgents.sh is not run: gone" },
            "The script /r/loadAgents.sh is not run: gone", false },
        { ErrorValue::osStatus(-50), malformedToken.c_str(), false },
        { { "OrvaneServiceManagementErrorDomain", 13,
              "You were added to the group orvane-tamrix after you logged in. Log out and in again so that "
              "it counts." },
            "You were added to the group orvane-tamrix after you logged in.", false },
        { { "OrvaneServiceManagementErrorDomain", 13,
              "Only members of the group staff may use the helper tool. Ask an administrator to add you to "
              "it, then log out and in again." },
            "Only members of the group staff may use the helper tool.", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.error));
        const auto text = localizedErrorText(c.error).toStdString();
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_EQ(actionableRefusal(c.error).has_value(), c.actionable);
    }
}

TEST(StartFlagsTest, OneTextPerAgentInCatalogueOrder)
{
    EXPECT_EQ(startFlags(allFlags(false)), Strings(kAgentCount, "false"));
    auto flags = Strings(kAgentCount, "false");
    flags[kCoordinator] = "true";
    EXPECT_EQ(startFlags(only(kCoordinator)), flags);
    EXPECT_EQ(agentLabels().at(kCoordinator), "com.kestrum.orvane.coordinator.agent");
}

// The catalogue's labels and preference keys, in order, as the stored
// preferences and the suite's jobs spell them.
TEST(CatalogueTest, LabelsAndEnableKeysAreTheLiteralTexts)
{
    const std::pair<const char*, const char*> expected[kAgentCount] = {
        { "com.kestrum.orvane.controlmanager.agent", "ControlManagerEnabled" },
        { "com.kestrum.orvane.triggermanager.agent", "TriggerManagerEnabled" },
        { "com.kestrum.orvane.actionmanager.agent", "ActionManagerEnabled" },
        { "com.kestrum.orvane.serialportmanager.agent", "SerialPortManagerEnabled" },
        { "com.kestrum.orvane.bluetooth.agent", "BluetoothEnabled" },
        { "com.kestrum.orvane.videomanager.agent", "VideoManagerEnabled" },
        { "com.kestrum.orvane.imageprocessingmanager.agent", "ImageProcessingManagerEnabled" },
        { "com.kestrum.orvane.mqttmanager.agent", "MQTTManagerEnabled" },
        { "com.kestrum.orvane.appservice.agent", "AppServiceEnabled" },
        { "com.kestrum.orvane.coordinator.agent", "CoordinatorEnabled" },
        { "com.kestrum.orvane.mcpserver.agent", "MCPServerEnabled" },
        { "com.kestrum.orvane.logsmanager.agent", "LogsManagerEnabled" },
    };
    for (std::size_t index = 0; index < kAgentCount; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(kAgentCatalogue[index].label, expected[index].first);
        EXPECT_EQ(kAgentCatalogue[index].enabledKey, expected[index].second);
    }
    EXPECT_EQ(kCoordinator, 9u);
}

// The deployment file decides which system the application talks to.
class DeploymentTest : public ::testing::Test {
protected:
    testing::TempFolder folder { "orvane deployment " };
};

TEST_F(DeploymentTest, ReadsTheSystemRootOrFallsBackToTheDefault)
{
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::filesystem::path root;
    };
    const Case cases[] = {
        { "missing file", std::nullopt, "/" },
        { "root given", R"({"SystemRoot": "/tmp/orvane sandbox/it's"})", "/tmp/orvane sandbox/it's" },
        { "no member", R"({"Other": "/tmp"})", "/" },
        { "not JSON", "SystemRoot=/tmp", "/" },
        { "top level array", R"(["/tmp"])", "/" },
        { "root a number", R"({"SystemRoot": 1})", "/" },
        { "root relative", R"({"SystemRoot": "sandbox"})", "/" },
        { "empty file", "", "/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / (std::string(c.name) + ".json");
        if (c.content)
            testing::writeFile(file, *c.content);
        EXPECT_EQ(readDeployment(file).systemRoot, c.root);
    }
}

// The daemon acts as root on the paths the settings decide: they come from a
// file that only root can change, unless the process is root itself or the
// user's own file names a root of the user's own (whose daemon must then be
// the user's too).
TEST_F(DeploymentTest, SettingsThatSteerRootComeFromRootUnlessTheRootIsTheUsersOwn)
{
    namespace fs = std::filesystem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr uid_t kUser = 4242;
    const auto settings = [&](const std::string& name, const fs::path& root) {
        const auto file = folder / (name + ".json");
        testing::writeFile(file, "{\"SystemRoot\": \"" + root.string() + "\"}");
        return file;
    };
    const fs::path adminRoot = folder / "admin root";
    const fs::path ownRoot = folder / "own root";
    fs::create_directories(adminRoot);
    fs::create_directories(ownRoot);
    ASSERT_EQ(::chown(ownRoot.c_str(), kUser, kUser), 0);
    fs::create_directory_symlink(ownRoot, folder / "linked root");
    const auto trusted = settings("trusted", adminRoot);
    const auto writable = settings("writable", "/elsewhere");
    fs::permissions(writable, fs::perms::others_write, fs::perm_options::add);

    struct Case {
        const char* name;
        std::vector<fs::path> trusted;
        std::optional<fs::path> userRoot;
        uid_t self;
        fs::path root;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        { "the administrator's file", { trusted }, std::nullopt, kUser, adminRoot, std::nullopt },
        { "the first present one counts", { folder / "missing.json", trusted }, std::nullopt, kUser,
            adminRoot, std::nullopt },
        { "one that others may change", { writable }, std::nullopt, kUser, "/", std::nullopt },
        { "the user's for a root of the user's", { trusted }, ownRoot, kUser, ownRoot, kUser },
        { "the user's for root's root", { trusted }, fs::path("/"), kUser, adminRoot, std::nullopt },
        { "the user's through a link", { trusted }, folder / "linked root", kUser, adminRoot, std::nullopt },
        { "root's own", { trusted }, fs::path("/"), 0, "/", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeploymentSources sources { c.trusted, c.userRoot ? settings("user", *c.userRoot) : fs::path(),
            c.self };
        const auto deployment = loadDeployment(sources);
        EXPECT_EQ(deployment.systemRoot, c.root);
        EXPECT_EQ(deployment.systemRootOwner, c.owner);
    }
}

TEST_F(DeploymentTest, ProxyPasswordKeyIs64HexDigitsOrAnError)
{
    const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    struct Case {
        const char* name;
        std::optional<std::string> content;
        bool valid;
    };
    const Case cases[] = {
        { "missing file", std::nullopt, false },
        { "key given", R"({"SystemRoot": "/tmp", "ProxyPasswordKey": ")" + digits + "\"}", true },
        { "key without root", R"({"ProxyPasswordKey": ")" + digits + "\"}", true },
        { "no key", R"({"SystemRoot": "/tmp"})", false },
        { "too short", R"({"ProxyPasswordKey": ")" + digits.substr(2) + "\"}", false },
        { "too long", R"({"ProxyPasswordKey": ")" + digits + "00\"}", false },
        { "not hex", R"({"ProxyPasswordKey": ")" + digits.substr(1) + "g\"}", false },
        { "spaced", R"({"ProxyPasswordKey": " )" + digits.substr(1) + "\"}", false },
        { "a number", R"({"ProxyPasswordKey": 7})", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / (std::string(c.name) + ".json");
        if (c.content)
            testing::writeFile(file, *c.content);
        const auto key = readDeployment(file).proxyPasswordKey;
        ASSERT_EQ(bool(key), c.valid) << key.error();
        if (c.valid) {
            for (std::size_t i = 0; i < key->size(); ++i)
                EXPECT_EQ((*key)[i], i);
        } else {
            EXPECT_NE(key.error().find("ProxyPasswordKey"), std::string::npos);
        }
    }
}

TEST_F(DeploymentTest, ServerSettingsKeepTheirDefaultsUnlessUsable)
{
    struct Case {
        const char* name;
        std::string content;
        std::string host;
        std::filesystem::path authorities;
    };
    const Deployment defaults;
    const Case cases[] = {
        { "both given",
            R"({"FirmwareServerHost": "127.0.0.1:4433", "CertificateAuthorities": "/tmp/ca.pem"})",
            "127.0.0.1:4433", "/tmp/ca.pem" },
        { "none given", R"({"SystemRoot": "/tmp"})", defaults.firmwareServerHost, "" },
        { "host with a path", R"({"FirmwareServerHost": "evil.example/x?"})", defaults.firmwareServerHost,
            "" },
        { "host with a user", R"({"FirmwareServerHost": "user@evil.example"})", defaults.firmwareServerHost,
            "" },
        { "empty host", R"({"FirmwareServerHost": ""})", defaults.firmwareServerHost, "" },
        { "relative authorities", R"({"CertificateAuthorities": "ca.pem"})", defaults.firmwareServerHost,
            "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / (std::string(c.name) + ".json");
        testing::writeFile(file, c.content);
        const auto deployment = readDeployment(file);
        EXPECT_EQ(deployment.firmwareServerHost, c.host);
        EXPECT_EQ(deployment.certificateAuthorities, c.authorities);
    }
    // A bad server member does not cost the system root.
    testing::writeFile(folder / "mixed.json", R"({"SystemRoot": "/tmp/root", "FirmwareServerHost": 3})");
    EXPECT_EQ(readDeployment(folder / "mixed.json").systemRoot, "/tmp/root");
}

TEST_F(DeploymentTest, UpdateSettingsAreAnHttpsFeedAndA32ByteKey)
{
    const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    struct Case {
        const char* name;
        std::string content;
        std::string feed;
        bool key;
    };
    const Case cases[] = {
        { "both given",
            R"({"UpdateFeedURL": "https://u.example/feed.json", "UpdatePublicKey": ")" + digits + "\"}",
            "https://u.example/feed.json", true },
        { "none given", R"({"SystemRoot": "/tmp"})", "", false },
        { "plain http", R"({"UpdateFeedURL": "http://u.example/feed.json"})", "", false },
        { "feed a number", R"({"UpdateFeedURL": 1})", "", false },
        { "key too short", R"({"UpdatePublicKey": ")" + digits.substr(2) + "\"}", "", false },
        { "key not hex", R"({"UpdatePublicKey": ")" + digits.substr(1) + "x\"}", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / (std::string(c.name) + ".json");
        testing::writeFile(file, c.content);
        const auto deployment = readDeployment(file);
        EXPECT_EQ(deployment.updateFeedUrl, c.feed);
        ASSERT_EQ(deployment.updatePublicKey.size(), c.key ? 32u : 0u);
        for (std::size_t i = 0; i < deployment.updatePublicKey.size(); ++i)
            EXPECT_EQ(deployment.updatePublicKey[i], i);
    }
}

TEST_F(DeploymentTest, StandardFileFollowsTheConfigurationHome)
{
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";

    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    EXPECT_EQ(standardDeploymentFile(), folder / "orvane-tamrix" / "deployment.json");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(standardDeploymentFile(),
        std::filesystem::path(home) / ".config" / "orvane-tamrix" / "deployment.json");

    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
}

TEST_F(DeploymentTest, ResourcesFolderOnlyWhenTheBundleHasOne)
{
    EXPECT_EQ(ApplicationBundle::at(folder).resourcePath, std::nullopt);
    std::filesystem::create_directories(folder / "Resources");
    EXPECT_EQ(ApplicationBundle::at(folder).resourcePath, (folder / "Resources").string());
    EXPECT_EQ(ApplicationBundle::at(folder).version, ORVANE_BUILD_NUMBER);
}

} // namespace
} // namespace orvane
