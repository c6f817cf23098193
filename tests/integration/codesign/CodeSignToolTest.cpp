#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/codesign/CodeSign.h"
#include "platform/codesign/SignatureFile.h"
#include "platform/codesign/Signer.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvane::testing::ChildOptions;
using orvane::testing::ChildProcess;

const std::string kTool = CODESIGN_TOOL;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<int> runTool(std::vector<std::string> arguments)
{
    ChildOptions options;
    options.argv = { kTool };
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    ChildProcess tool(options);
    if (!tool.waitUntilExited(true))
        return std::nullopt;
    return tool.exitCode();
}

class CodeSignToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_key = m_folder / "keys" / "key.pem";
        m_header = m_folder / "include" / "SigningAnchor.h";
    }

    std::vector<std::uint8_t> publicKey()
    {
        auto pem = orvane::codesign::readPrivateKey(m_key);
        EXPECT_TRUE(pem) << pem.error();
        auto key = pem ? orvane::codesign::publicKeyOf(*pem) : orvane::codesign::publicKeyOf("");
        EXPECT_TRUE(key) << key.error();
        return key ? *key : std::vector<std::uint8_t>();
    }

    orvane::testing::TempFolder m_folder { "codesign-tool-", "/tmp" };
    fs::path m_key;
    fs::path m_header;
};

TEST_F(CodeSignToolTest, KeygenMakesAPrivateKeyAndItsAnchorHeaderOnce)
{
    ASSERT_EQ(runTool({ "keygen", m_key, m_header }), 0);
    struct stat info { };
    ASSERT_EQ(::stat(m_key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string key = readFile(m_key);
    EXPECT_EQ(readFile(m_header), orvane::codesign::anchorHeader(publicKey()));
    EXPECT_NE(readFile(m_header).find("inline constexpr unsigned char kDevelopmentAnchorKey[32]"),
        std::string::npos);

    // The build reruns it when the header is gone; the key must survive.
    fs::remove(m_header);
    ASSERT_EQ(runTool({ "keygen", m_key, m_header }), 0);
    EXPECT_EQ(readFile(m_key), key);
    EXPECT_EQ(readFile(m_header), orvane::codesign::anchorHeader(publicKey()));

    const fs::path derived = m_folder / "derived.h";
    ASSERT_EQ(runTool({ "anchor", m_key, derived }), 0);
    EXPECT_EQ(readFile(derived), readFile(m_header));
}

TEST_F(CodeSignToolTest, SignWritesASignatureTheVerifierAccepts)
{
    ASSERT_EQ(runTool({ "keygen", m_key, m_header }), 0);
    const fs::path program = m_folder / "program";
    std::ofstream(program) << "first contents";
    const orvane::codesign::Requirement requirement { publicKey(), "com.kestrum.mac.orvane4", "K7T4M2R9QX" };

    ASSERT_EQ(runTool({ "sign", "--key", m_key, "--identifier", "com.kestrum.mac.orvane4", "--team",
                  "K7T4M2R9QX", program }),
        0);
    auto verified = orvane::codesign::verifyFile(program, requirement);
    EXPECT_TRUE(verified) << verified.error();

    // A rebuilt program is signed again over the old signature.
    std::ofstream(program) << "second contents";
    EXPECT_FALSE(orvane::codesign::verifyFile(program, requirement));
    ASSERT_EQ(runTool({ "sign", "--team", "K7T4M2R9QX", "--identifier", "com.kestrum.mac.orvane4", "--key",
                  m_key, program }),
        0);
    verified = orvane::codesign::verifyFile(program, requirement);
    EXPECT_TRUE(verified) << verified.error();
}

TEST_F(CodeSignToolTest, BadRequestsFailAndSignNothing)
{
    ASSERT_EQ(runTool({ "keygen", m_key, m_header }), 0);
    const fs::path program = m_folder / "program";
    std::ofstream(program) << "contents";
    const fs::path garbageKey = m_folder / "garbage.pem";
    std::ofstream(garbageKey) << "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    const std::string key = m_key.string();
    const std::string file = program.string();

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        { "no command", {}, 2 },
        { "unknown command", { "verify", file }, 2 },
        { "keygen without header", { "keygen", key }, 2 },
        { "sign without team", { "sign", "--key", key, "--identifier", "com.kestrum.mac.orvane4", file }, 2 },
        { "sign without file", { "sign", "--key", key, "--identifier", "a", "--team", "b" }, 2 },
        { "sign two files", { "sign", "--key", key, "--identifier", "a", "--team", "b", file, file }, 2 },
        { "option given twice",
            { "sign", "--key", key, "--key", key, "--identifier", "a", "--team", "b", file }, 2 },
        { "identifier with a space",
            { "sign", "--key", key, "--identifier", "com.kestrum mac", "--team", "b", file }, 1 },
        { "team with a line feed",
            { "sign", "--key", key, "--identifier", "a", "--team", "K7T4\nteam a", file }, 1 },
        { "missing key", { "sign", "--key", key + ".missing", "--identifier", "a", "--team", "b", file }, 1 },
        { "key that is no key",
            { "sign", "--key", garbageKey.string(), "--identifier", "a", "--team", "b", file }, 1 },
        { "missing file", { "sign", "--key", key, "--identifier", "a", "--team", "b", file + ".missing" },
            1 },
        { "folder for a file",
            { "sign", "--key", key, "--identifier", "a", "--team", "b", m_folder.string() }, 1 },
        { "anchor of a missing key", { "anchor", key + ".missing", (m_folder / "h.h").string() }, 1 },
        { "anchor of a key that is no key", { "anchor", garbageKey.string(), (m_folder / "h.h").string() },
            1 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(runTool(row.arguments), row.exitCode);
        EXPECT_FALSE(fs::exists(orvane::codesign::signatureFileFor(program)));
        EXPECT_FALSE(fs::exists(orvane::codesign::signatureFileFor(m_folder)));
    }
    EXPECT_FALSE(fs::exists(m_folder / "h.h"));
}

} // namespace
