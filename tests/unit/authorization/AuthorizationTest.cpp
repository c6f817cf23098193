#include "platform/authorization/Authorization.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rights/Common.h"
#include "shared/SystemRoot.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace {

using nlohmann::json;
using orvane::SystemRoot;
using orvane::testing::TempFolder;
using orvane::testing::writeFile;
using namespace orvane::authorization;

// Ends in a dot, so a suffix such as loadAgents completes a right name. Case counts: loadAgents is
// allowed by default and loadagents is denied.
const std::string kPrefix = "com.kestrum.mac.orvane.helper.";

// The daemon receives exactly 32 bytes, so padding or an added field has to stop the build rather
// than shift what the other side reads.
static_assert(sizeof(AuthorizationExternalForm) == 32);

class AuthorizationTest : public ::testing::Test {
protected:
    // A gtest ASSERT can only be used in a function returning void, so this helper uses EXPECT and
    // hands back whatever ref holds even after a failure. The caller owns the reference and has to
    // free it.
    AuthorizationRef make()
    {
        AuthorizationRef ref = nullptr;
        EXPECT_EQ(services.create(&ref), errAuthorizationSuccess);
        EXPECT_NE(ref, nullptr);
        return ref;
    }
    AuthorizationExternalForm formOf(AuthorizationRef ref)
    {
        AuthorizationExternalForm form;
        EXPECT_EQ(services.makeExternalForm(ref, &form), errAuthorizationSuccess);
        return form;
    }

    // Declared before services, which takes its path from it. Members are destroyed in reverse
    // order, so the folder also outlasts the services that work in it.
    TempFolder root;
    // The second argument is asked for a rule when the database does not define a right; the bare
    // services further down leave it out.
    AuthorizationServices services { SystemRoot(root.path()), orvane::Common::defaultRuleForRight };
};

TEST_F(AuthorizationTest, ReferencesRoundTripThroughTheirExternalForm)
{
    AuthorizationRef first = make();
    AuthorizationRef second = make();
    const auto firstForm = formOf(first);
    // Two live references need different forms, or the bytes of one could be resolved to the
    // other.
    EXPECT_NE(firstForm.bytes, formOf(second).bytes);

    // What the daemon does with the 32 bytes it receives.
    AuthorizationRef received = nullptr;
    ASSERT_EQ(services.createFromExternalForm(firstForm, &received), errAuthorizationSuccess);
    EXPECT_EQ(formOf(received).bytes, firstForm.bytes);
    EXPECT_EQ(services.copyRights(received, { kPrefix + "loadAgents" }, 3), errAuthorizationSuccess);

    // received and first share one external form, yet each is freed once, and first is still
    // accepted after received is gone.
    EXPECT_EQ(services.free(received, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    EXPECT_EQ(services.free(second, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    EXPECT_EQ(services.free(first, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

// Tries made-up forms and near misses of a real one. Each must give errAuthorizationInvalidRef and
// also reset the output, so that a caller who ignores the status does not go on with an old
// reference.
TEST_F(AuthorizationTest, ForeignBytesAreNoReference)
{
    std::vector<std::pair<std::string, AuthorizationExternalForm>> cases;
    cases.emplace_back("zeros", AuthorizationExternalForm {});
    AuthorizationExternalForm random;
    std::random_device device;
    for (auto& byte : random.bytes)
        byte = static_cast<std::uint8_t>(device());
    cases.emplace_back("random", random);
    // Stays live until the loop is over, so the flipped forms are compared with a form that is
    // valid at that very moment.
    AuthorizationRef ref = make();
    const auto valid = formOf(ref);
    for (std::size_t i = 0; i < valid.bytes.size(); ++i) {
        auto flipped = valid;
        // Toggles the lowest bit, for example 0x40 to 0x41, so the copy always differs from the
        // valid form. One case per byte shows that no byte is ignored.
        flipped.bytes[i] ^= 0x01;
        cases.emplace_back("valid form, byte " + std::to_string(i) + " flipped", flipped);
    }

    for (const auto& [name, form] : cases) {
        SCOPED_TRACE(name);
        AuthorizationRef out = ref; // must be cleared
        EXPECT_EQ(services.createFromExternalForm(form, &out), errAuthorizationInvalidRef);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(services.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

// A null reference gives errAuthorizationInvalidRef, a null place for the result gives paramErr.
// The last two refusals use a live reference and a real form, so the missing output is the only
// thing wrong.
TEST_F(AuthorizationTest, MissingReferenceOrOutputIsRefused)
{
    AuthorizationExternalForm form;
    EXPECT_EQ(services.create(nullptr), paramErr);
    EXPECT_EQ(services.makeExternalForm(nullptr, &form), errAuthorizationInvalidRef);
    EXPECT_EQ(services.free(nullptr, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
    EXPECT_EQ(services.copyRights(nullptr, { kPrefix + "loadAgents" }, 3), errAuthorizationInvalidRef);
    AuthorizationRef ref = make();
    EXPECT_EQ(services.makeExternalForm(ref, nullptr), paramErr);
    EXPECT_EQ(services.createFromExternalForm(formOf(ref), nullptr), paramErr);
    EXPECT_EQ(services.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

TEST_F(AuthorizationTest, CopyRightsFollowsEachRightsRule)
{
    writeFile(services.databasePath(),
        json { { "rights",
                   {
                       { "test.allow", { { "rule", "allow" } } },
                       { "test.deny", { { "rule", "deny" } } },
                       { "test.admin", { { "rule", "authenticate-admin" } } },
                       { "test.ALLOW", { { "rule", "ALLOW" } } },
                       { "test.norule", { { "description", "no rule at all" } } },
                       { "test.numeric", { { "rule", 1 } } },
                       { "test.bare", "allow" },
                       { kPrefix + "execShellCommand", { { "rule", "deny" } } },
                   } } }
            .dump());
    struct Case {
        std::vector<std::string> rights;
        OSStatus expected;
    };
    const std::vector<Case> cases = {
        { { "test.allow" }, errAuthorizationSuccess },
        { { "test.deny" }, errAuthorizationDenied },
        { { "test.admin" }, errAuthorizationInteractionNotAllowed },
        { { "test.ALLOW" }, errAuthorizationDenied },
        { { "test.norule" }, errAuthorizationDenied },
        { { "test.numeric" }, errAuthorizationDenied },
        { { "test.bare" }, errAuthorizationDenied },
        { { "test.allow", "test.deny" }, errAuthorizationDenied },
        { { "test.deny", "test.allow" }, errAuthorizationDenied },
        // Undefined rights take the table's default; the database wins where it speaks.
        { { kPrefix + "loadAgents" }, errAuthorizationSuccess },
        { { kPrefix + "loadAgents", "test.allow" }, errAuthorizationSuccess },
        { { kPrefix + "execShellCommand" }, errAuthorizationDenied },
        { { "test.undefined" }, errAuthorizationDenied },
        { { kPrefix + "loadagents" }, errAuthorizationDenied },
    };
    AuthorizationRef ref = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.rights).dump());
        EXPECT_EQ(services.copyRights(
                      ref, c.rights, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights),
            c.expected);
    }
    EXPECT_EQ(services.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

// The same right succeeds with the fixture's services. No database is written here, so without a
// lookup nothing defines the right and it is denied.
TEST_F(AuthorizationTest, UndefinedRightsWithoutALookupAreRefused)
{
    AuthorizationServices bare { SystemRoot(root.path()) };
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(bare.create(&ref), errAuthorizationSuccess);
    EXPECT_EQ(bare.copyRights(ref, { kPrefix + "loadAgents" }, 3), errAuthorizationDenied);
    EXPECT_EQ(bare.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

TEST_F(AuthorizationTest, UnreadableDatabaseRefusesEvenDefaultRights)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        { "not json", [&] { writeFile(services.databasePath(), "{ \"rights\": "); } },
        { "rights not an object", [&] { writeFile(services.databasePath(), "{\"rights\": 7}"); } },
        { "database is a folder", [&] { std::filesystem::create_directories(services.databasePath()); } },
        { "var/db is a file", [&] { writeFile(root.path() / "var/db", "{}"); } },
    };
    AuthorizationRef ref = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since a folder at the database path or a file at
        // var/db would get in the way of the next arrangement.
        std::filesystem::remove_all(root.path() / "var");
        c.arrange();
        EXPECT_EQ(services.copyRights(ref, { kPrefix + "loadAgents" }, 3), errAuthorizationDenied);
    }
    // With no database at all the defaults hold.
    std::filesystem::remove_all(root.path() / "var");
    EXPECT_EQ(services.copyRights(ref, { kPrefix + "loadAgents" }, 3), errAuthorizationSuccess);
    EXPECT_EQ(services.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

TEST_F(AuthorizationTest, AChangeOnDiskIsSeenAtTheNextCheck)
{
    const auto database = services.databasePath();
    auto withRule = [](const std::string& rule) {
        return json { { "rights", { { kPrefix + "loadAgents", { { "rule", rule } } } } } }.dump();
    };
    // Old enough to be remembered, as a database written at installation is.
    auto age = [&] {
        std::filesystem::last_write_time(
            database, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    };
    struct Step {
        std::string name;
        std::function<void()> change;
        OSStatus expected;
    };
    // The steps run in order, each on the file the last one left. Rewriting "allow" as "alloW"
    // keeps the length at five letters but turns the grant into a denial, so an answer remembered
    // from the old content shows up as a failure.
    const std::vector<Step> steps = {
        { "allow, settled",
            [&] {
                writeFile(database, withRule("allow"));
                age();
            },
            errAuthorizationSuccess },
        { "the same again", [] {}, errAuthorizationSuccess },
        // Same file, same size: only its times tell.
        { "rewritten in place", [&] { writeFile(database, withRule("alloW")); }, errAuthorizationDenied },
        { "replaced by rename",
            [&] {
                const auto temporary = database.parent_path() / "auth.json.new";
                writeFile(temporary, withRule("allow"));
                // Dates the replacement before both earlier versions, so looking only for a newer
                // time would miss it.
                std::filesystem::last_write_time(
                    temporary, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
                std::filesystem::rename(temporary, database);
            },
            errAuthorizationSuccess },
        { "removed: the default rule", [&] { std::filesystem::remove(database); }, errAuthorizationSuccess },
        { "written again",
            [&] {
                // The default rule would allow this right, so a denial proves that the new file
                // was read after the removal.
                writeFile(database, withRule("deny"));
                age();
            },
            errAuthorizationDenied },
    };
    // One reference and one services object serve all steps, which gives anything remembered from
    // an earlier check the chance to be stale.
    AuthorizationRef ref = make();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(services.copyRights(ref, { kPrefix + "loadAgents" }, 3), step.expected);
    }
    EXPECT_EQ(services.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

} // namespace
