#include "platform/servicemanagement/ServiceManagement.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SigningAnchor.h"
#include "platform/authorization/Authorization.h"
#include "tests/fixtures/DaemonFixture.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using authorization::AuthorizationRef;
using authorization::AuthorizationServices;
using nlohmann::json;
using namespace servicemanagement;

// One string serves as the program's file name in the bundle, its installed name, the job's Label,
// the Mach service name and the signing identifier, so these have to change together.
constexpr const char* kLabel = "com.kestrum.mac.orvane.helper";

// Ties a program to the signing key, the identifier and the team at once. The refusal cases below
// break the identifier and the team one at a time, against this same requirement.
codesign::Requirement helperRequirement()
{
    return { std::vector<std::uint8_t>(std::begin(kSigningAnchorKey), std::end(kSigningAnchorKey)), kLabel,
        ORVANE_TEAM_IDENTIFIER };
}

bool isAlive(pid_t pid)
{
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // exists but belongs to someone else. A process that has exited still counts as alive until
    // its parent has reaped it.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Lists names only, without descending into subfolders. The set makes the comparison independent
// of the order in which the file system returns entries.
std::set<std::string> folderEntries(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code error;
    // With the error code overload a missing folder yields an empty range instead of an exception,
    // so "no folder" and "empty folder" both come back as an empty set.
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

class BlessHelperTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use `auth` without
    // checking it again.
    void SetUp() override { ASSERT_EQ(services.create(&auth), authorization::errAuthorizationSuccess); }
    void TearDown() override { services.free(auth, authorization::kAuthorizationFlagDefaults); }

    // The braces fill HelperInstallation by position, so the order of the values must follow its
    // fields. Tests that need another root or answer limit change the returned object.
    HelperInstallation installation(const fs::path& bundle) const
    {
        return { SystemRoot(sandbox.root()), bundle, ::getuid(), helperRequirement(),
            std::chrono::seconds(10) };
    }

    // A bundle folder holding `program` under the daemon's name, and its signature if asked.
    fs::path bundleWith(const std::string& name, const fs::path& program, bool withSignature = true) const
    {
        // The name must be new within a test, because copy_file throws when its target already
        // exists. Working on a copy lets a case re-sign or alter the program without touching the
        // build output that other tests use.
        const fs::path bundle = bundles / name;
        fs::create_directories(bundle);
        fs::copy_file(program, bundle / kLabel);
        if (withSignature)
            fs::copy_file(signatureOf(program), signatureOf(bundle / kLabel));
        return bundle;
    }
    static fs::path signatureOf(fs::path program)
    {
        // Appending with += keeps the whole file name: "x.helper" becomes "x.helper.sig". The /
        // operator would make a child path, and replacing the extension would cut off ".helper".
        program += ".sig";
        return program;
    }
    // Signs a program in place through the command line tool. A failed ASSERT returns from this
    // function only, so the calling case goes on and then fails at its own checks.
    static void sign(const fs::path& program, const std::string& identifier, const std::string& team)
    {
        ASSERT_EQ(runShell(shellWord(ORVANE_CODESIGN_TOOL) + " sign --key " + shellWord(ORVANE_SIGNING_KEY)
                      + " --identifier " + shellWord(identifier) + " --team " + shellWord(team) + " "
                      + shellWord(program.string())),
            0);
    }

    fs::path installedProgram() const
    {
        return sandbox.path("/Library/PrivilegedHelperTools/com.kestrum.mac.orvane.helper");
    }
    fs::path jobFile() const
    {
        return sandbox.path("/Library/LaunchDaemons/com.kestrum.mac.orvane.helper.plist");
    }

    // The daemon's pid as the root's launchctl lists it; none when it is not listed or has no process.
    std::optional<pid_t> listedPid() const
    {
        // A line has three columns parted by tabs: pid, status, label. For "812\t0\t" followed by
        // the label, the tabs are at 3 and 5, the label starts at 6 and the pid is "812".
        std::istringstream lines(shellOutput(sandbox.launchctl() + " list"));
        std::string line;
        while (std::getline(lines, line)) {
            // Without a tab, firstTab is npos and firstTab + 1 wraps to 0. The second search then
            // starts at the beginning and finds nothing either, so the line is skipped.
            const auto firstTab = line.find('\t');
            const auto secondTab = line.find('\t', firstTab + 1);
            if (firstTab == std::string::npos || secondTab == std::string::npos
                || line.substr(secondTab + 1) != kLabel)
                continue;
            const std::string pid = line.substr(0, firstTab);
            // A dash stands in the pid column of a job that is loaded but has no running process.
            if (pid == "-")
                return std::nullopt;
            return static_cast<pid_t>(std::stol(pid));
        }
        return std::nullopt;
    }
    // Searches the whole listing for the label, so a job without a process is found too. That
    // makes it the stricter check when a test wants to show that nothing was loaded.
    bool isListed() const
    {
        return shellOutput(sandbox.launchctl() + " list").find(kLabel) != std::string::npos;
    }

    std::optional<std::string> daemonVersion() const
    {
        // A new client for each call means a new connection, so after a replacement the answer
        // cannot come over a connection to the old daemon.
        SyncClient client(socketPath(sandbox));
        return client.version().value;
    }

    // Must stay declared before `services`, whose initializer reads the sandbox root. Members are
    // initialized in the order of declaration.
    SandboxRoot sandbox;
    AuthorizationServices services { SystemRoot(sandbox.root()) };
    AuthorizationRef auth = nullptr;
    // The space and the apostrophe in the name are deliberate: paths below this folder reach shell
    // commands, and quoting that is missing or wrong would show up as a failed signing.
    TempFolder bundles { "orvane bundles '" };
};

TEST_F(BlessHelperTest, InstallsTheDaemonAndStartsIt)
{
    // The log folder is made by the installation when it is missing.
    fs::remove_all(sandbox.path("/Library/Logs/Tamrix"));
    const fs::path bundle = ORVANE_DAEMON_BUNDLE;

    const OptionalError error = blessHelper(services, auth, kLabel, installation(bundle));
    ASSERT_FALSE(error) << describe(error);

    EXPECT_EQ(readFile(installedProgram()), readFile(bundle / kLabel));
    EXPECT_EQ(readFile(signatureOf(installedProgram())), readFile(signatureOf(bundle / kLabel)));
    // The expected bits add up to 0755: 0700 for the owner, 050 for the group, 05 for others. The
    // mask drops bits beyond these nine, such as setuid, from the comparison.
    EXPECT_EQ(fs::status(installedProgram()).permissions() & fs::perms::all,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    // Comparing the complete set also catches temporary files left behind in the folder.
    EXPECT_EQ(folderEntries(installedProgram().parent_path()),
        (std::set<std::string> { kLabel, std::string(kLabel) + ".sig" }));

    // The job is expected to name the root with symbolic links resolved, so the path is resolved
    // here before comparing.
    const std::string root = fs::canonical(sandbox.root()).string();
    // Compares the entire job, so an extra key fails as well as a missing one. The root appears in
    // the arguments and at the front of PATH, while the program and log paths stay as they are
    // seen from inside the root. nlohmann::json reads a list of pairs that begin with strings as
    // an object, and the argument list as an array.
    EXPECT_EQ(json::parse(readFile(jobFile())),
        json({
            { "Label", kLabel },
            { "ProgramArguments",
                { "/Library/PrivilegedHelperTools/com.kestrum.mac.orvane.helper", "--system-root", root,
                    "--client-uid", std::to_string(::getuid()) } },
            { "StandardOutPath", "/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log" },
            { "StandardErrorPath", "/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log" },
            { "EnvironmentVariables", { { "PATH", root + "/usr/bin:/usr/bin:/bin:/usr/sbin:/sbin" } } },
            { "MachServices", { { kLabel, { { "SockPathOwner", ::getuid() } } } } },
        }));

    // Answering at once: the socket accepts, and the daemon of this build replies.
    EXPECT_TRUE(listedPid().has_value());
    EXPECT_TRUE(socketAnswers(sandbox));
    EXPECT_EQ(daemonVersion(), std::optional<std::string>(ORVANE_BUILD_NUMBER));
    EXPECT_TRUE(fs::is_directory(sandbox.path("/Library/Logs/Tamrix")));
}

TEST_F(BlessHelperTest, ReplacesADaemonThatRuns)
{
    ASSERT_FALSE(blessHelper(services, auth, kLabel, installation(ORVANE_OLD_DAEMON_BUNDLE)));
    EXPECT_EQ(daemonVersion(), std::optional<std::string>("1439"));
    // Taken before the second installation, since afterwards the listing can only give the new
    // process.
    const auto oldPid = listedPid();
    ASSERT_TRUE(oldPid);

    const OptionalError error = blessHelper(services, auth, kLabel, installation(ORVANE_DAEMON_BUNDLE));
    ASSERT_FALSE(error) << describe(error);
    const auto newPid = listedPid();
    ASSERT_TRUE(newPid);
    EXPECT_NE(*newPid, *oldPid);
    // The old process may need a moment to disappear after the new one answers, hence the wait
    // instead of a single check.
    EXPECT_TRUE(waitFor([&] { return !isAlive(*oldPid); })) << "the old daemon still runs";
    EXPECT_EQ(daemonVersion(), std::optional<std::string>(ORVANE_BUILD_NUMBER));
    EXPECT_EQ(readFile(installedProgram()), readFile(fs::path(ORVANE_DAEMON_BUNDLE) / kLabel));
}

// Each refusal leaves the system as it was: nothing installed, no job file, nothing loaded.
TEST_F(BlessHelperTest, RefusesWhatItMustNotInstall)
{
    const fs::path daemon = fs::path(ORVANE_DAEMON_BUNDLE) / kLabel;
    const fs::path standIns = ORVANE_STAND_IN_BUNDLES;
    struct Case {
        const char* name;
        // A function rather than a path, so the bundle is built inside the loop, where
        // SCOPED_TRACE names the case if something fails.
        std::function<fs::path()> bundle;
        std::int64_t code;
        // Only the start of the message is compared, so a case can leave out details that follow
        // the colon.
        std::string description;
        bool validAuthorization = true;
    };
    const std::vector<Case> cases = {
        { "no valid authorization", [&] { return bundleWith("no authorization", daemon); },
            kErrorInvalidAuthorization, "The authorization is not valid (OSStatus error -60002).", false },
        { "no daemon in the bundle",
            [&] {
                fs::create_directories(bundles / "empty");
                return bundles / "empty";
            },
            kErrorHelperMissing,
            "The helper tool is missing from the application bundle: "
                + (bundles / "empty" / kLabel).string() },
        { "unsigned copy", [&] { return bundleWith("unsigned", daemon, false); }, kErrorInvalidSignature,
            "The helper tool's signature is not valid: there is no signature file "
                + signatureOf(bundles / "unsigned" / kLabel).string() },
        { "signed as another program",
            [&] {
                const fs::path bundle = bundleWith("other identifier", daemon, false);
                sign(bundle / kLabel, "com.kestrum.mac.orvane4", ORVANE_TEAM_IDENTIFIER);
                return bundle;
            },
            kErrorInvalidSignature, "The helper tool's signature is not valid: " },
        { "signed by another team",
            [&] {
                const fs::path bundle = bundleWith("other team", daemon, false);
                sign(bundle / kLabel, kLabel, "Q9X2R4M7T1");
                return bundle;
            },
            kErrorInvalidSignature, "The helper tool's signature is not valid: " },
        { "changed after signing",
            [&] {
                const fs::path bundle = bundleWith("changed", daemon);
                // Adds one byte after the valid signature was copied. The temporary stream closes
                // at the end of the statement, so the byte is on disk before blessHelper reads the
                // file.
                std::ofstream(bundle / kLabel, std::ios::binary | std::ios::app) << '\0';
                return bundle;
            },
            kErrorInvalidSignature, "The helper tool's signature is not valid: " },
        { "a signed program that carries no lists",
            [&] {
                // Signed with the right key, identifier and team, this program passes the
                // signature check, so the refusal has to come from the missing embedded lists.
                const fs::path bundle
                    = bundleWith("launchctl", fs::path(ORVANE_BIN_DIR) / "launchctl", false);
                sign(bundle / kLabel, kLabel, ORVANE_TEAM_IDENTIFIER);
                return bundle;
            },
            kErrorInvalidInfo, "The helper tool's embedded information is not valid: " },
        { "information of another identifier",
            [&] { return standIns / "servicemanagement_other_identifier"; }, kErrorInvalidInfo,
            "The helper tool's embedded information is not valid: its CFBundleIdentifier is not "
            "\"com.kestrum.mac.orvane.helper\"" },
        { "job of another label", [&] { return standIns / "servicemanagement_other_label"; },
            kErrorInvalidJobDescription,
            "The helper tool's embedded launchd property list is not valid: its Label is not "
            "\"com.kestrum.mac.orvane.helper\"" },
    };
    // The cases share one sandbox, so anything that a refused bundle leaves behind would also fail
    // the checks of the cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = c.bundle();
        const OptionalError error
            = blessHelper(services, c.validAuthorization ? auth : nullptr, kLabel, installation(bundle));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "OrvaneServiceManagementErrorDomain");
        EXPECT_EQ(error->code, c.code) << error->localizedDescription;
        // Searching backwards from position 0 can only match at 0, which makes this a test for a
        // prefix.
        EXPECT_EQ(error->localizedDescription.rfind(c.description, 0), 0u) << error->localizedDescription;
        // The user is shown the bundle's file, never the installer's temporary copy.
        EXPECT_EQ(error->localizedDescription.find(".tmp"), std::string::npos) << error->localizedDescription;
        EXPECT_EQ(
            error->localizedDescription.find(installedProgram().parent_path().string()), std::string::npos)
            << error->localizedDescription;

        EXPECT_EQ(folderEntries(installedProgram().parent_path()), std::set<std::string> {});
        EXPECT_FALSE(fs::exists(jobFile()));
        EXPECT_FALSE(isListed());
    }
}

TEST_F(BlessHelperTest, RefusesALabelThatIsNotAFileName)
{
    // The label becomes part of file paths. "../" in front of it would move the program from
    // PrivilegedHelperTools up into /Library. The bundle is the good one, so only the label can
    // cause the refusal.
    for (const char* label : { "", "../com.kestrum.mac.orvane.helper", ".hidden", "with space" }) {
        SCOPED_TRACE(label);
        const OptionalError error = blessHelper(services, auth, label, installation(ORVANE_DAEMON_BUNDLE));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kErrorInvalidLabel);
    }
}

TEST_F(BlessHelperTest, ReportsAJobThatCannotBeLoaded)
{
    struct Case {
        const char* name;
        // Without a value the sandbox has no launchctl at all; otherwise this is the script that
        // takes its place.
        std::optional<std::string> launchctl;
        std::string description;
    };
    const std::vector<Case> cases = {
        { "no launchctl", std::nullopt, "The helper tool's job could not be loaded: " },
        { "launchctl refuses", "#!/bin/sh\nexit 3\n",
            "The helper tool's job could not be loaded: launchctl load exited with status 3" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path launchctl = sandbox.path("/usr/bin/launchctl");
        // In the second case the file is already gone. That is no error: remove just returns false
        // then.
        fs::remove(launchctl);
        if (c.launchctl)
            writeFile(launchctl, *c.launchctl, true);
        const OptionalError error = blessHelper(services, auth, kLabel, installation(ORVANE_DAEMON_BUNDLE));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kErrorLoadFailed);
        EXPECT_EQ(error->localizedDescription.rfind(c.description, 0), 0u) << error->localizedDescription;
    }
}

TEST_F(BlessHelperTest, ReportsADaemonThatNeverAnswers)
{
    HelperInstallation silent = installation(fs::path(ORVANE_STAND_IN_BUNDLES) / "servicemanagement_silent");
    // Shortens the wait from the fixture's default, since this test has to sit through the whole
    // limit.
    silent.answerLimit = std::chrono::milliseconds(300);
    const OptionalError error = blessHelper(services, auth, kLabel, silent);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorNotAnswering);
    EXPECT_EQ(error->localizedDescription,
        "The helper tool did not answer on its socket in time: " + socketPath(sandbox).string());
}

TEST_F(BlessHelperTest, RefusesASystemRootThatDoesNotExist)
{
    HelperInstallation nowhere = installation(ORVANE_DAEMON_BUNDLE);
    // Only the installation gets the missing root. The authorization still comes from the existing
    // sandbox, so it is not what causes the refusal.
    nowhere.root = SystemRoot(sandbox.root() / "missing");
    const OptionalError error = blessHelper(services, auth, kLabel, nowhere);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorInvalidSystemRoot);
    // The refusal must not create the root as a side effect, which making the folders below it
    // would do.
    EXPECT_FALSE(fs::exists(sandbox.root() / "missing"));
}

} // namespace
} // namespace orvane::testing
