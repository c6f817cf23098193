#include "platform/defaults/UserDefaults.h"
#include "tests/fixtures/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::defaults::UserDefaults;

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting an empty buffer sets the fail bit on the string stream, but str() still returns
    // the empty text, so empty and unreadable files both read as "".
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    // Only names the path. The file does not exist until a test or a store writes it.
    fs::path file() const { return m_folder / "defaults.json"; }

    orvane::testing::TempFolder m_folder { "orvane-defaults-" };
};

// The enabled-flag reading rule, both for values this store wrote and for
// a file another program wrote.
TEST_F(UserDefaultsTest, ReadingRuleFollowsTheStoredKind)
{
    struct Case {
        const char* name;
        // An empty optional means the key is absent, which differs from json(nullptr), a key
        // stored with the value null.
        std::optional<json> stored;
        bool expected;
    };
    // Only a stored false and a numeric zero, whole or fractional, read as false. Text is not
    // interpreted, so "0" and "false" count as true, and so do null, containers and an absent key.
    const std::vector<Case> cases = {
        { "true", json(true), true },
        { "false", json(false), false },
        { "zero", json(0), false },
        { "one", json(1), true },
        { "minus one", json(-1), true },
        { "large unsigned", json(18446744073709551615ULL), true },
        { "two and a half", json(2.5), true },
        { "zero point zero", json(0.0), false },
        { "text false", json("false"), true },
        { "text 0", json("0"), true },
        { "empty text", json(""), true },
        { "null", json(nullptr), true },
        { "empty array", json::array(), true },
        { "array holding false", json::array({ false }), true },
        { "object", json::object({ { "value", false } }), true },
        { "missing", std::nullopt, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the store would open on the previous row's file, and the row that stores
        // nothing would find an old value.
        fs::remove(file());
        {
            // Each row is read three ways: from the store that set the value, from a store
            // reopened on its file, and from a file written by hand. The block ends the first
            // store before the second one opens.
            UserDefaults defaults(file());
            if (c.stored) {
                ASSERT_TRUE(defaults.setObject("AgentEnabled", *c.stored));
            }
            EXPECT_EQ(defaults.boolForKeyDefaultingToTrue("AgentEnabled"), c.expected);
        }
        EXPECT_EQ(UserDefaults(file()).boolForKeyDefaultingToTrue("AgentEnabled"), c.expected);

        // For the absent key this writes an empty object, so the default is also tested with a
        // file that exists and is valid.
        json written = json::object();
        if (c.stored)
            written["AgentEnabled"] = *c.stored;
        writeText(file(), written.dump());
        EXPECT_EQ(UserDefaults(file()).boolForKeyDefaultingToTrue("AgentEnabled"), c.expected);
    }
}

TEST_F(UserDefaultsTest, ValuesSurviveReopeningWithTheirKinds)
{
    {
        // The store is gone at the end of this block, so the checks that follow depend on what
        // reached the file.
        UserDefaults defaults(file());
        ASSERT_TRUE(defaults.setBool("NotRunningWarningEnabled", false));
        ASSERT_TRUE(defaults.setObject("Count", 0));
        ASSERT_TRUE(defaults.setObject("Ratio", 2.5));
        ASSERT_TRUE(defaults.setObject("Name", "false"));
        ASSERT_TRUE(defaults.setObject("List", json::array({ 1, "two" })));
        ASSERT_TRUE(defaults.setObject("Gone", true));
        ASSERT_TRUE(defaults.removeObject("Gone"));
    }
    UserDefaults reopened(file());
    EXPECT_EQ(reopened.objectForKey("NotRunningWarningEnabled"), json(false));
    EXPECT_TRUE(reopened.objectForKey("NotRunningWarningEnabled")->is_boolean());
    // The JSON library compares 0 and 0.0 as equal, so an equality check would miss an integer
    // that came back as a floating-point number.
    EXPECT_TRUE(reopened.objectForKey("Count")->is_number_integer());
    EXPECT_EQ(reopened.objectForKey("Ratio"), json(2.5));
    EXPECT_TRUE(reopened.objectForKey("Name")->is_string());
    EXPECT_EQ(reopened.objectForKey("List"), json::array({ 1, "two" }));
    EXPECT_EQ(reopened.objectForKey("Gone"), std::nullopt);
    EXPECT_TRUE(reopened.boolForKeyDefaultingToTrue("Gone"));
}

TEST_F(UserDefaultsTest, AnotherWritersKeysAreKept)
{
    // Both stores open before anything is saved, so neither has seen the other's key. A store that
    // simply dumped its own memory would erase it.
    UserDefaults first(file());
    UserDefaults second(file());
    ASSERT_TRUE(first.setBool("CoordinatorEnabled", false));
    ASSERT_TRUE(second.setBool("MqttEnabled", false));
    // Removing an absent key succeeds and leaves the file's content as it was, but it makes the
    // first store take in MqttEnabled, saved by the second one in between.
    ASSERT_TRUE(first.removeObject("Unrelated"));

    const json stored = json::parse(readText(file()));
    EXPECT_EQ(stored, json({ { "CoordinatorEnabled", false }, { "MqttEnabled", false } }));
    // Each write also brings in what the other one saved.
    EXPECT_FALSE(first.boolForKeyDefaultingToTrue("MqttEnabled"));
    // The second store wrote after the first, so its own write had already picked up this key.
    EXPECT_FALSE(second.boolForKeyDefaultingToTrue("CoordinatorEnabled"));
}

TEST_F(UserDefaultsTest, AFileThatCannotBeUsedIsNeverOverwritten)
{
    struct Case {
        const char* name;
        std::string content;
    };
    // The array and the bare value are valid JSON but not objects, so parsing alone is not enough.
    // The binary row gives its length of 3 because it starts with a NUL byte, where a plain C
    // string would end.
    const std::vector<Case> cases = {
        { "broken JSON", "{\"CoordinatorEnabled\": fal" },
        { "an array", "[false]" },
        { "a bare value", "false" },
        { "binary", std::string("\x00\xff{", 3) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file(), c.content);
        UserDefaults defaults(file());
        std::vector<std::string> reported;
        // The failure must be told twice over: through the returned result and through exactly one
        // call of this handler.
        defaults.setWriteFailureHandler([&](const std::string& why) { reported.push_back(why); });

        EXPECT_EQ(defaults.objectForKey("CoordinatorEnabled"), std::nullopt);
        EXPECT_TRUE(defaults.boolForKeyDefaultingToTrue("CoordinatorEnabled"));
        const auto saved = defaults.setBool("CoordinatorEnabled", false);
        EXPECT_FALSE(saved);
        EXPECT_EQ(reported.size(), 1u);
        // Compared byte for byte, so even a reformatted copy of the unusable content would fail.
        EXPECT_EQ(readText(file()), c.content);
        // The change still holds for this run.
        EXPECT_FALSE(defaults.boolForKeyDefaultingToTrue("CoordinatorEnabled"));
    }
}

TEST_F(UserDefaultsTest, AFolderInThePlaceOfTheFileIsLeftAlone)
{
    fs::create_directory(file());
    UserDefaults defaults(file());
    // The save fails but the value stays in memory, as the last check of this test shows.
    EXPECT_FALSE(defaults.setBool("CoordinatorEnabled", false));
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(defaults.boolForKeyDefaultingToTrue("CoordinatorEnabled"));
}

TEST_F(UserDefaultsTest, UnsavedChangesAreSavedWithTheNextWriteThatSucceeds)
{
    writeText(file(), "not json");
    UserDefaults defaults(file());
    EXPECT_FALSE(defaults.setBool("CoordinatorEnabled", false));
    // The store never held this key, yet the removal has to be remembered, because the repaired
    // file brings the key back.
    EXPECT_FALSE(defaults.removeObject("MqttEnabled"));

    // Someone repairs the file; the next change lands together with the earlier ones.
    writeText(file(), R"({"MqttEnabled": true, "SerialEnabled": 0})");
    // The write starts from the repaired file and applies the pending changes: CoordinatorEnabled
    // is added as false, MqttEnabled is dropped although the file says true, SerialEnabled stays
    // 0, and ConsoleEnabled joins them.
    ASSERT_TRUE(defaults.setBool("ConsoleEnabled", true));
    EXPECT_EQ(json::parse(readText(file())),
        json({ { "CoordinatorEnabled", false }, { "SerialEnabled", 0 }, { "ConsoleEnabled", true } }));
    EXPECT_FALSE(defaults.boolForKeyDefaultingToTrue("SerialEnabled"));
}

TEST_F(UserDefaultsTest, MissingFoldersAndEmptyFilesAreFine)
{
    // Neither of the two folders in between exists yet, so the write has to create both.
    const fs::path nested = m_folder / "config" / "orvane-tamrix" / "defaults.json";
    // Each temporary store ends with its statement, so the next line reads the value from disk.
    ASSERT_TRUE(UserDefaults(nested).setBool("CoordinatorEnabled", false));
    EXPECT_FALSE(UserDefaults(nested).boolForKeyDefaultingToTrue("CoordinatorEnabled"));

    // A file of zero length counts as an empty store and may be written, unlike the broken content
    // tested above.
    writeText(file(), "");
    ASSERT_TRUE(UserDefaults(file()).setBool("MqttEnabled", false));
    EXPECT_EQ(json::parse(readText(file())), json({ { "MqttEnabled", false } }));
}

TEST_F(UserDefaultsTest, WritesKeepTheFileToItsOwner)
{
    UserDefaults defaults(file());
    ASSERT_TRUE(defaults.setBool("CoordinatorEnabled", false));
    // Equality, not a bit test: owner read and write must be set and the other permission bits
    // clear, which is mode 0600.
    EXPECT_EQ(
        fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);
}

// Sets one environment variable for the lifetime of the object, or unsets it when the value is
// null, and puts the earlier state back on destruction. The environment is shared by the whole
// process, so this suits tests that run one at a time.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value)
        : m_name(name)
    {
        // The old value is copied before the change because setenv and unsetenv may invalidate the
        // pointer from getenv. An empty optional records that the variable was unset, as opposed
        // to set to empty text.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    // Holds the caller's pointer without copying the text, so the name must outlive the object;
    // the tests pass string literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(UserDefaultsStandardFile, FollowsTheConfigFolderConvention)
{
    struct Case {
        const char* configHome;
        const char* home;
        const char* expected;
    };
    // XDG_CONFIG_HOME counts only when it holds an absolute path. Unset, empty and relative values
    // all fall back to .config under HOME.
    const std::vector<Case> cases = {
        { "/tmp/config", "/home/ada", "/tmp/config/orvane-tamrix/defaults.json" },
        { nullptr, "/home/ada", "/home/ada/.config/orvane-tamrix/defaults.json" },
        { "", "/home/ada", "/home/ada/.config/orvane-tamrix/defaults.json" },
        { "relative/config", "/home/ada", "/home/ada/.config/orvane-tamrix/defaults.json" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configHome ? c.configHome : "(unset)");
        // Both guards end with the loop pass, so each row starts from the original environment.
        EnvironmentVariable configHome("XDG_CONFIG_HOME", c.configHome);
        EnvironmentVariable home("HOME", c.home);
        EXPECT_EQ(UserDefaults::standardFile(), fs::path(c.expected));
    }
}

} // namespace
