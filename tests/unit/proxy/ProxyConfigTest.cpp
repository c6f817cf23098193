#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/proxy/ProxyConfig.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane {
namespace {

// In this raw string the backslashes in HTTPProxyURL reach the parser, where \/ is a JSON escape
// for a plain slash.
const char* const kFile = R"({
    "Properties": {
        "HTTPProxyEnable": true,
        "HTTPProxyURL": "http:\/\/proxy.example:3128",
        "HTTPProxyUsername": "anna",
        "HTTPProxyPassword": "c2VhbGVk",
        "HTTPSProxyEnable": false,
        "HTTPSProxyURL": "https://secure.example:8443",
        "HTTPSProxyUsername": "",
        "HTTPSProxyPassword": "",
        "NoProxy": "localhost"
    }
})";

// Initialised by position: the four HTTP values, the four HTTPS values, then NoProxy, in the order
// used by kFile.
const ProxyProperties kProperties { true, "http://proxy.example:3128", "anna", "c2VhbGVk", false,
    "https://secure.example:8443", "", "", "localhost" };

// A discarded value asks for the member to be removed. Null cannot serve for that, since a member
// that is present but null is a case of its own.
std::string withMember(const std::string& key, const nlohmann::json& value)
{
    auto document = nlohmann::json::parse(kFile);
    if (value.is_discarded())
        document["Properties"].erase(key);
    else
        document["Properties"][key] = value;
    return document.dump();
}

TEST(ProxyConfigTest, DecodesTheNineMembersInAnyOrderIgnoringOthers)
{
    EXPECT_EQ(decodeProxyConfig(kFile), ProxyConfig { kProperties });

    // Unknown members are ignored both at the top level and inside "Properties".
    const char* reordered = R"({"Extra": [1, 2], "Properties": {"NoProxy": "localhost", "Comment": "kept out",
        "HTTPSProxyPassword": "", "HTTPSProxyUsername": "", "HTTPSProxyURL": "https://secure.example:8443",
        "HTTPSProxyEnable": false, "HTTPProxyPassword": "c2VhbGVk", "HTTPProxyUsername": "anna",
        "HTTPProxyURL": "http://proxy.example:3128", "HTTPProxyEnable": true}})";
    EXPECT_EQ(decodeProxyConfig(reordered), ProxyConfig { kProperties });
}

TEST(ProxyConfigTest, RefusesMissingOrMistypedMembers)
{
    const nlohmann::json missing = nlohmann::json::value_t::discarded;
    struct Case {
        const char* name;
        std::string text;
    };
    // Nothing is converted: 1 and "true" are no booleans. Names are case-sensitive, so
    // "properties" does not count. The invalid UTF-8 case edits the text directly because dump()
    // throws on such a string.
    const Case cases[] = {
        { "no NoProxy", withMember("NoProxy", missing) },
        { "no HTTPProxyEnable", withMember("HTTPProxyEnable", missing) },
        { "no HTTPSProxyPassword", withMember("HTTPSProxyPassword", missing) },
        { "enable as number", withMember("HTTPProxyEnable", 1) },
        { "enable as text", withMember("HTTPSProxyEnable", "true") },
        { "URL as null", withMember("HTTPProxyURL", nullptr) },
        { "NoProxy as array", withMember("NoProxy", nlohmann::json::array()) },
        { "password as number", withMember("HTTPSProxyPassword", 5) },
        { "Properties missing", R"({"properties": {}})" },
        { "Properties an array", R"({"Properties": []})" },
        { "top level array", "[]" },
        { "not JSON", "HTTPProxyEnable=true" },
        { "cut short", std::string(kFile).substr(0, 80) },
        { "empty", "" },
        { "invalid UTF-8", std::string(kFile).replace(std::string(kFile).find("anna"), 4, "an\xffna") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeProxyConfig(c.text), std::nullopt);
    }
}

TEST(ProxyConfigTest, WritesSortedPrettyUtf8)
{
    ProxyConfig config { kProperties };
    config.properties.httpUsername = "Jürgen \"J\" \\ /";
    const auto encoded = encodeProxyConfig(config);
    ASSERT_TRUE(encoded) << encoded.error();

    // Each search starts where the previous key was found, so a key out of order is missed.
    // Sorting is by byte: "HTTPProxyURL" precedes "HTTPProxyUsername" because 'R' is less than
    // 's'.
    std::size_t at = 0;
    for (const char* key : { "\"Properties\"", "\"HTTPProxyEnable\"", "\"HTTPProxyPassword\"",
             "\"HTTPProxyURL\"", "\"HTTPProxyUsername\"", "\"HTTPSProxyEnable\"", "\"HTTPSProxyPassword\"",
             "\"HTTPSProxyURL\"", "\"HTTPSProxyUsername\"", "\"NoProxy\"" }) {
        const auto found = encoded->find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in order in\n" << *encoded;
        at = found;
    }
    // Members at the second level carry four spaces, which is two per level.
    EXPECT_NE(encoded->find("\n    \"HTTPProxyEnable\": true,\n"), std::string::npos) << *encoded;
    // Non-ASCII text and slashes are written as they are; only the quotes and the backslash are
    // escaped.
    EXPECT_NE(encoded->find("Jürgen \\\"J\\\" \\\\ /"), std::string::npos) << *encoded;
    EXPECT_EQ(decodeProxyConfig(*encoded), config);

    // A lead byte without its continuation is not UTF-8, and encoding fails instead of replacing
    // it.
    config.properties.httpsURL = "\xc3";
    EXPECT_FALSE(encodeProxyConfig(config));
}

TEST(ProxyConfigTest, ReadsTheWholeFileOrNothing)
{
    const testing::TempFolder folder("orvane proxy '");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(folder / "proxy.conf") << kFile;

    EXPECT_EQ(readProxyConfig(folder / "proxy.conf"), ProxyConfig { kProperties });
    EXPECT_EQ(readProxyConfig(folder / "missing.conf"), std::nullopt);
    // A path that exists but is a folder counts as unreadable, like a missing file.
    EXPECT_EQ(readProxyConfig(folder), std::nullopt);
}

} // namespace
} // namespace orvane
