#include "shared/SuiteConfig.h"
#include "tests/fixtures/TempFolder.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvane::testing::TempFolder;

struct ReadingCase {
    const char* name;
    // The file's content; none: no file at all.
    std::optional<std::string> content;
    // Kept apart from the expected flag because a file can parse and still give false: a top-level
    // array is a document, yet it holds no usable setting.
    bool hasDocument;
    bool expected;
};

// Booleans and numbers count: -1 and 2.5 give true, 0 and 0.0 give false. A text "true", a null, a
// key in other case or a missing object gives false.
const std::vector<ReadingCase> kReadingCases = {
    { "true", R"({"Client": {"UseClientCertificates": true}})", true, true },
    { "false", R"({"Client": {"UseClientCertificates": false}})", true, false },
    { "one", R"({"Client": {"UseClientCertificates": 1}})", true, true },
    { "zero", R"({"Client": {"UseClientCertificates": 0}})", true, false },
    { "minus one", R"({"Client": {"UseClientCertificates": -1}})", true, true },
    { "largest unsigned", R"({"Client": {"UseClientCertificates": 18446744073709551615}})", true, true },
    { "two and a half", R"({"Client": {"UseClientCertificates": 2.5}})", true, true },
    { "zero point zero", R"({"Client": {"UseClientCertificates": 0.0}})", true, false },
    { "text true", R"({"Client": {"UseClientCertificates": "true"}})", true, false },
    { "null", R"({"Client": {"UseClientCertificates": null}})", true, false },
    { "missing file", std::nullopt, false, false },
    { "empty file", "", false, false },
    { "not JSON", "{\"Client\": {\"UseClientCertificates\": true}", false, false },
    { "top level an array", R"([{"Client": {"UseClientCertificates": true}}])", true, false },
    { "no Client", R"({"client": {"UseClientCertificates": true}, "UseClientCertificates": true})", true,
        false },
    { "Client not an object", R"({"Client": [{"UseClientCertificates": true}]})", true, false },
    { "no member", R"({"Client": {"useClientCertificates": true}})", true, false },
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const ReadingCase& c, std::ostream* out)
{
    *out << c.name;
}

class SuiteConfigReadingTest : public testing::TestWithParam<ReadingCase> { };

TEST_P(SuiteConfigReadingTest, FollowsTheReadingRule)
{
    const ReadingCase& c = GetParam();
    TempFolder folder;
    const auto file = folder.path() / "config.json";
    if (c.content) {
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the read below.
        std::ofstream(file, std::ios::binary) << *c.content;
    }

    const auto document = orvane::readSuiteConfig(file);
    EXPECT_EQ(document.has_value(), c.hasDocument);
    EXPECT_EQ(orvane::useClientCertificates(document), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SuiteConfigReadingTest, testing::ValuesIn(kReadingCases),
    [](const testing::TestParamInfo<ReadingCase>& info) {
        // Test names may hold only letters, digits and underscores: "two and a half" becomes
        // two_and_a_half. Two case names that map to the same text would clash.
        std::string name;
        for (char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A folder where the file should be cannot be read: no document.
TEST(SuiteConfigTest, UnreadableFileGivesNoDocument)
{
    TempFolder folder;
    const auto file = folder.path() / "config.json";
    std::filesystem::create_directory(file);
    EXPECT_FALSE(orvane::readSuiteConfig(file).has_value());
}

// The daemon writes the document back whole, so reading must keep every member.
TEST(SuiteConfigTest, DocumentKeepsEveryMember)
{
    TempFolder folder;
    const auto file = folder.path() / "config.json";
    const auto original = nlohmann::json::parse(R"({
        "Client": {"UseClientCertificates": false, "Port": 8883, "Hosts": ["a", "b"]},
        "Server": {"Name": "Grüße", "Nested": {"Deep": [1, 2.5, null, true]}}
    })");
    std::ofstream(file, std::ios::binary) << original.dump(4);

    const auto document = orvane::readSuiteConfig(file);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(*document, original);
}

} // namespace
