#include "rights/Common.h"

#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/authorization/Authorization.h"
#include "shared/SystemRoot.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace {

using nlohmann::json;
using orvane::Common;
using orvane::SystemRoot;
using orvane::testing::readFile;
using orvane::testing::TempFolder;
using orvane::testing::writeFile;
namespace auth = orvane::authorization;

const std::string kPrefix = "com.kestrum.mac.orvane.helper.";

// One expected row: the command is the lookup key, rightName is the right it needs, and
// description is the English text stored at registration. A suffix cannot be worked out from its
// command: checkAgentStatusWithNames goes with checkstatus, in lower case.
struct Row {
    std::string command;
    std::string rightName;
    std::string description;
};

// Written out in full rather than built from the code's constants, so that a
// changed selector or suffix shows here.
const std::vector<Row> kRows = {
    { "loadAgentsWithPath:names:startFlags:auth:reply:", kPrefix + "loadAgents",
        "OrvaneServices is trying to start all agents." },
    { "unloadAgents:auth:reply:", kPrefix + "unloadAgents",
        "OrvaneServices is trying to stop its all agents." },
    { "uninstall:auth:withReply:", kPrefix + "uninstall", "OrvaneServices is trying to uninstall." },
    { "checkAgentStatusWithNames:auth:reply:", kPrefix + "checkstatus",
        "OrvaneServices is checking Agents Status." },
    { "setUseClientCertificates:auth:replay:", kPrefix + "useclientcertificates",
        "OrvaneServices uses Client Certificates." },
    { "execShellCommand:auth:replay:", kPrefix + "execShellCommand", "OrvaneServices execs shell command." },
    { "unloadHelperWithAuth:", kPrefix + "unloadhelper", "OrvaneServices is unloading Helper." },
};

// Equal sizes together with a lookup of each expected row rule out both a missing and an extra
// row.
TEST(RightsTableTest, HoldsTheSevenRowsExactly)
{
    const json& table = Common::commandInfo();
    ASSERT_TRUE(table.is_object());
    EXPECT_EQ(table.size(), kRows.size());
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.command);
        // The table is const, and nlohmann's operator[] on a const object is undefined for a
        // missing key, so presence has to be asserted before the row is read below.
        ASSERT_TRUE(table.contains(row.command));
        const json expected = { { "authRightName", row.rightName }, { "authRightDefault", "allow" },
            { "authRightDescription", row.description } };
        // Compares the whole object, so an unexpected extra field fails as well as a wrong value.
        EXPECT_EQ(table[row.command], expected);
        EXPECT_EQ(Common::authorizationRightForCommand(row.command), row.rightName);
        EXPECT_EQ(Common::defaultRuleForRight(row.rightName), "allow");
    }
}

// The lookup takes the command as an exact string. A changed case, a lost colon or a leading space
// gives nullopt, never the nearest row.
TEST(RightsTableTest, CommandsWithoutARowGiveNoRight)
{
    const std::vector<std::string> commands = {
        "connectWithEndpointReply:", "getVersionWithReply:", "",
        "loadAgentsWithPath:names:startFlags:auth:reply", // last colon missing
        "LoadAgentsWithPath:names:startFlags:auth:reply:", "unloadhelperwithauth:", "unloadHelperWithAuth",
        "execShellCommand:auth:reply:", // the wire says "replay"
        "setUseClientCertificates:auth:reply:", "uninstall:auth:reply:", " unloadHelperWithAuth:",
        "loadAgents", // a suffix is not a command
        kPrefix + "loadAgents", // nor is a right name
    };
    for (const auto& command : commands) {
        // The quotes make stray spaces visible in a failure message.
        SCOPED_TRACE("\"" + command + "\"");
        EXPECT_EQ(Common::authorizationRightForCommand(command), std::nullopt);
    }
}

// Looks up by right name instead of by command, just as strictly: checkStatus misses the row for
// checkstatus, and a full command is not accepted in place of its right.
TEST(RightsTableTest, OnlyTableRightsHaveADefaultRule)
{
    const std::vector<std::string> rights = {
        "",
        "loadAgents",
        kPrefix,
        kPrefix + "loadagents",
        kPrefix + "checkStatus",
        kPrefix + "execshellcommand",
        "com.kestrum.mac.orvane.helperloadAgents",
        "com.kestrum.mac.orvane.helper..loadAgents",
        "loadAgentsWithPath:names:startFlags:auth:reply:",
    };
    for (const auto& right : rights) {
        SCOPED_TRACE("\"" + right + "\"");
        EXPECT_EQ(Common::defaultRuleForRight(right), std::nullopt);
    }
}

// visits counts the calls for each name, while seen keeps the latest rule and text. Both are
// needed, as a second visit with equal values would leave no trace in seen.
TEST(RightsTableTest, EnumerationVisitsEachRightOnce)
{
    std::map<std::string, int> visits;
    std::map<std::string, std::pair<json, std::string>> seen;
    Common::enumerateRightsUsingBlock(
        [&](const std::string& name, const json& rule, const std::string& text) {
            ++visits[name];
            seen[name] = { rule, text };
        });
    // Has to come before the loop: visits[...] inserts a zero count for an unknown name and would
    // change the size.
    ASSERT_EQ(visits.size(), kRows.size());
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.rightName);
        EXPECT_EQ(visits[row.rightName], 1);
        EXPECT_EQ(seen[row.rightName].first, "allow");
        EXPECT_EQ(seen[row.rightName].second, row.description);
    }
}

// Each test runs in a process of its own, so this is the table's first use.
TEST(RightsTableTest, FirstUseFromManyThreadsBuildsOneTable)
{
    constexpr int kThreads = 16;
    // Holds each thread until all 16 have arrived, so that their first calls to commandInfo fall
    // as close together as possible.
    std::latch start(kThreads);
    // Sized up front and never resized; each thread writes only to its own index, so the results
    // need no lock.
    std::vector<const json*> tables(kThreads);
    std::vector<std::optional<std::string>> rights(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            tables[i] = &Common::commandInfo();
            rights[i] = Common::authorizationRightForCommand("execShellCommand:auth:replay:");
        });
    }
    // Joining makes the threads' writes visible here, so the results may be read only after this
    // loop.
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i) {
        // Equal addresses, not just equal contents, show that all the threads got the same table.
        EXPECT_EQ(tables[i], &Common::commandInfo());
        EXPECT_EQ(rights[i], kPrefix + "execShellCommand");
    }
    EXPECT_EQ(Common::commandInfo().size(), kRows.size());
}

// Registration against a real policy database in a temporary system root.
class RightsRegistrationTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely on
    // ref.
    void SetUp() override { ASSERT_EQ(services.create(&ref), auth::errAuthorizationSuccess); }
    void TearDown() override { EXPECT_EQ(services.free(ref, auth::kAuthorizationFlagDefaults), 0); }

    std::filesystem::path database() const { return services.databasePath(); }
    // Reads the file anew on each call. Bad JSON or a missing "rights" throws, which fails the
    // test instead of comparing against nothing.
    json storedRights() const { return json::parse(readFile(database())).at("rights"); }
    static json entry(const std::string& rule, const std::string& description)
    {
        return { { "rule", rule }, { "description", description }, { "table", "Common" } };
    }
    // Makes the comparison independent of order, but a set also hides duplicates: a right reported
    // twice shows only where the test checks failures.size() too. Each entry must also carry a
    // status other than success.
    static std::set<std::string> failedRights(const std::vector<Common::RegistrationFailure>& failures)
    {
        std::set<std::string> names;
        for (const auto& failure : failures) {
            EXPECT_NE(failure.status, auth::errAuthorizationSuccess) << failure.rightName;
            names.insert(failure.rightName);
        }
        return names;
    }
    static std::set<std::string> allRights()
    {
        std::set<std::string> names;
        for (const auto& row : kRows)
            names.insert(row.rightName);
        return names;
    }

    TempFolder root;
    auth::AuthorizationServices services { SystemRoot(root.path()), Common::defaultRuleForRight };
    auth::AuthorizationRef ref = nullptr;
};

// Starts without any database, so registration has to create the file along with its folders. The
// result is checked twice, in the raw JSON and through rightGet.
TEST_F(RightsRegistrationTest, FreshRootGetsEveryRightAllowed)
{
    EXPECT_EQ(database(), root.path() / "var/db/auth.json");
    EXPECT_TRUE(Common::setupAuthorizationRights(services, ref).empty());

    const json rights = storedRights();
    EXPECT_EQ(rights.size(), kRows.size());
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.rightName);
        // value() returns null for a missing right, so the gap is reported as a mismatch and the
        // loop goes on to the next row.
        EXPECT_EQ(rights.value(row.rightName, json()), entry("allow", row.description));
        json definition;
        EXPECT_EQ(services.rightGet(row.rightName, &definition), auth::errAuthorizationSuccess);
        EXPECT_EQ(definition["rule"], "allow");
    }
}

// Seeds three of the table's rights with other definitions, plus one foreign right and an
// unrelated top-level key. All of that must survive, while the four remaining rights are added
// with their defaults.
TEST_F(RightsRegistrationTest, DefinedRightsAreNeverOverwritten)
{
    const json seeded = {
        { "rights",
            {
                { kPrefix + "execShellCommand", { { "rule", "deny" }, { "description", "No shell." } } },
                { kPrefix + "loadAgents", { { "rule", "authenticate-admin" } } },
                // Even a definition this layer cannot make sense of belongs to the administrator.
                { kPrefix + "unloadhelper", "odd" },
                { "org.example.other", { { "rule", "allow" } } },
            } },
        { "version", 3 },
    };
    writeFile(database(), seeded.dump());

    EXPECT_TRUE(Common::setupAuthorizationRights(services, ref).empty());

    const json stored = json::parse(readFile(database()));
    EXPECT_EQ(stored["version"], 3);
    const json& rights = stored["rights"];
    for (const auto& [name, definition] : seeded["rights"].items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rights.value(name, json()), definition);
    }
    for (const auto& row : kRows) {
        if (seeded["rights"].contains(row.rightName))
            continue;
        SCOPED_TRACE(row.rightName);
        EXPECT_EQ(rights.value(row.rightName, json()), entry("allow", row.description));
    }
    // Seven table rights and org.example.other make eight; the three seeded ones are not counted
    // twice.
    EXPECT_EQ(rights.size(), kRows.size() + 1);
}

TEST_F(RightsRegistrationTest, SecondRunChangesNothing)
{
    ASSERT_TRUE(Common::setupAuthorizationRights(services, ref).empty());
    const std::string first = readFile(database());
    struct stat before { };
    ASSERT_EQ(::stat(database().c_str(), &before), 0);

    EXPECT_TRUE(Common::setupAuthorizationRights(services, ref).empty());

    struct stat after { };
    ASSERT_EQ(::stat(database().c_str(), &after), 0);
    // Content and inode are both compared: equal bytes alone would hide a rewrite, and an equal
    // inode alone would hide a change made in place.
    EXPECT_EQ(readFile(database()), first);
    // A rewrite, even with the same bytes, would be a new file.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(RightsRegistrationTest, UnwritableDatabaseReportsEveryRight)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        // We run as root, so permissions would not stop us; a file where the folder belongs does.
        { "var/db is a file", [&] { writeFile(root.path() / "var/db", "not a folder\n"); } },
        { "lock is a folder",
            [&] {
                // The database itself is readable and its folder exists, so the blocked lock is
                // the only obstacle in this case.
                writeFile(database(), "{\"rights\": {}}\n");
                std::filesystem::create_directories(root.path() / "var/db/auth.json.lock");
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path() / "var");
        c.arrange();
        // False for the first case, where the path runs through a plain file, and true for the
        // second. Registration must neither create the file in the one nor alter it in the other.
        const bool existed = std::filesystem::is_regular_file(database());
        const std::string before = existed ? readFile(database()) : "";

        std::vector<Common::RegistrationFailure> failures;
        // failures is declared outside because the macro puts its statement in a block of its own,
        // and the result is needed afterwards.
        EXPECT_NO_THROW(failures = Common::setupAuthorizationRights(services, ref));

        EXPECT_EQ(failures.size(), kRows.size());
        EXPECT_EQ(failedRights(failures), allRights());
        EXPECT_EQ(std::filesystem::is_regular_file(database()), existed);
        if (existed) {
            EXPECT_EQ(readFile(database()), before);
        }
    }
}

// Covers broken JSON as well as valid JSON of the wrong shape, such as an array where "rights"
// should be an object. Replacing such a file would lose whatever an administrator had in it.
TEST_F(RightsRegistrationTest, UnreadableDatabaseIsNeverReplaced)
{
    const std::vector<std::string> contents = {
        "{ \"rights\": { \"com.kestrum.mac.orvane.helper.loadAgents\": ",
        "not json at all\n",
        "[]\n",
        "{\"rights\": [\"com.kestrum.mac.orvane.helper.loadAgents\"]}\n",
        "",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE("\"" + content + "\"");
        writeFile(database(), content);

        const auto failures = Common::setupAuthorizationRights(services, ref);

        EXPECT_EQ(readFile(database()), content);
        // The rights are not registered, so the caller must hear of it.
        EXPECT_EQ(failedRights(failures), allRights());
    }
}

// Restores the default localization however the test ends.
struct LocalizerGuard {
    explicit LocalizerGuard(Common::Localizer localizer) { Common::setLocalizer(std::move(localizer)); }
    // Resets to the default rather than to the localizer that was set before, so guards do not
    // nest: the end of an inner one would also drop the outer one's hook.
    ~LocalizerGuard() { Common::setLocalizer({}); }
    // The destructor of a copy would reset the localizer while the first guard is still in scope.
    LocalizerGuard(const LocalizerGuard&) = delete;
    LocalizerGuard& operator=(const LocalizerGuard&) = delete;
};

TEST_F(RightsRegistrationTest, StoredDescriptionIsTheTranslationWhereOneExists)
{
    const std::string english = "OrvaneServices is trying to uninstall.";
    const std::string translated = "OrvaneServices versucht, sich zu deinstallieren.";
    std::set<std::string> tables;
    {
        // Translates one text and returns an empty string for the others, for which the English
        // text must be stored. It also records which table it was asked for.
        LocalizerGuard guard([&](std::string_view table, std::string_view key) {
            tables.insert(std::string(table));
            return key == english ? translated : std::string();
        });
        ASSERT_TRUE(Common::setupAuthorizationRights(services, ref).empty());
    }
    EXPECT_EQ(tables, std::set<std::string> { "Common" });
    const json rights = storedRights();
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.rightName);
        const std::string expected = row.description == english ? translated : row.description;
        EXPECT_EQ(rights[row.rightName]["description"], expected);
    }

    // Without the hook the English text is stored again.
    std::filesystem::remove(database());
    // The file had to go first: a right that is already defined is left alone, so the translated
    // description would have stayed.
    ASSERT_TRUE(Common::setupAuthorizationRights(services, ref).empty());
    EXPECT_EQ(storedRights()[kPrefix + "uninstall"]["description"], english);
}

} // namespace
