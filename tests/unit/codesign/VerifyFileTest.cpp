#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/codesign/CodeSign.h"
#include "platform/codesign/SignatureFile.h"
#include "platform/codesign/Signer.h"
#include "tests/fixtures/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvane::codesign::Requirement;
using orvane::codesign::signatureFileFor;

// One expected message further down spells this identifier out in full, so a change here has to be
// made there too.
constexpr const char* kIdentifier = "com.kestrum.mac.orvane4";
constexpr const char* kTeam = "K7T4M2R9QX";

std::string readFile(const fs::path& path)
{
    // Stream-buffer iterators copy raw bytes without skipping white space. A file that cannot be
    // opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& content)
{
    // Truncation keeps the tail of longer old content from surviving, and the temporary stream
    // closes the file before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string makeKey()
{
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
    // empty key is returned.
    auto key = orvane::codesign::generatePrivateKey();
    EXPECT_TRUE(key) << key.error();
    return key ? *key : std::string();
}

// A signed file in a fresh folder, and the requirement it meets.
class VerifyFileTest : public ::testing::Test {
public:
    // Runs before the test body and again for each row of the departures table, so it has to build
    // the complete state from an empty folder. The members are public because the spoiling lambdas
    // reach them from outside the class.
    void SetUp() override
    {
        file = folder / "program";
        std::string contents(10000, '\0');
        // The byte pattern repeats only every 256 bytes, because 7 shares no factor with 256.
        for (std::size_t i = 0; i < contents.size(); ++i)
            contents[i] = static_cast<char>(i * 7);
        writeFile(file, contents);
        anchorKey = makeKey();
        auto publicKey = orvane::codesign::publicKeyOf(anchorKey);
        ASSERT_TRUE(publicKey) << publicKey.error();
        // The requirement holds the public half of the key that signs below, so the untouched
        // fixture verifies.
        requirement = { *publicKey, kIdentifier, kTeam };
        sign(anchorKey, kIdentifier, kTeam);
    }
    void TearDown() override { folder.clear(); }

    void sign(const std::string& key, const std::string& identifier, const std::string& team)
    {
        // A failing ASSERT returns from this helper only; the caller continues, with the failure
        // recorded. Some rows call it while a signature already exists, so signing again must
        // replace the old one.
        auto signedFile = orvane::codesign::signFile(file, key, identifier, team);
        ASSERT_TRUE(signedFile) << signedFile.error();
    }

    // Rewrites one member of the signature file as JSON.
    void editSignature(const std::function<void(nlohmann::json&)>& edit)
    {
        // Parsing and dumping again keeps the members that the edit leaves alone, so just the
        // edited value separates the result from a valid document.
        auto document = nlohmann::json::parse(readFile(signatureFileFor(file)));
        edit(document);
        writeFile(signatureFileFor(file), document.dump());
    }

    orvane::testing::TempFolder folder { "codesign-verify-", "/tmp" };
    fs::path file;
    std::string anchorKey;
    Requirement requirement;
};

TEST_F(VerifyFileTest, TheSignedFileMeetsItsRequirement)
{
    // The baseline for the refusals below: they mean something only if the untouched state passes.
    auto verified = orvane::codesign::verifyFile(file, requirement);
    EXPECT_TRUE(verified) << verified.error();
}

TEST_F(VerifyFileTest, EveryDepartureFromTheSignedStateIsRefused)
{
    const struct {
        const char* name;
        // Receives the rebuilt fixture and may change files on disk as well as the requirement
        // held in memory.
        std::function<void(VerifyFileTest&)> spoil;
        const char* reason;
    } cases[] = {
        { "no signature file", [](auto& t) { fs::remove(signatureFileFor(t.file)); },
            "cannot open the signature" },
        { "no file", [](auto& t) { fs::remove(t.file); }, "cannot open" },
        { "a folder for the file",
            [](auto& t) {
                // The regular file has to go first, since a folder cannot be created under a name
                // already taken by a file.
                fs::remove(t.file);
                fs::create_directory(t.file);
            },
            "is not a regular file" },
        { "a folder for the signature",
            [](auto& t) {
                fs::remove(signatureFileFor(t.file));
                fs::create_directory(signatureFileFor(t.file));
            },
            "is not a regular file" },
        { "signed with another key", [](auto& t) { t.sign(makeKey(), kIdentifier, kTeam); },
            "not signed by the anchor key" },
        { "signed for another identifier",
            [](auto& t) { t.sign(t.anchorKey, "com.kestrum.mac.orvane.helper", kTeam); },
            "signed for the identifier \"com.kestrum.mac.orvane.helper\", not \"com.kestrum.mac.orvane4\"" },
        { "signed for another team", [](auto& t) { t.sign(t.anchorKey, kIdentifier, "AAAAAAAAAA"); },
            "signed for the team \"AAAAAAAAAA\"" },
        { "required for another identifier",
            [](auto& t) { t.requirement.identifier = "com.kestrum.mac.other"; },
            "signed for the identifier" },
        { "required for another team", [](auto& t) { t.requirement.teamIdentifier = "BBBBBBBBBB"; },
            "signed for the team" },
        { "one byte of the file changed",
            [](auto& t) {
                std::string bytes = readFile(t.file);
                // Flips the lowest bit and keeps the length, so the size check cannot be what
                // refuses it. Byte 5000 holds 35000 mod 256 = 184 and becomes 185.
                bytes[5000] = static_cast<char>(bytes[5000] ^ 1);
                writeFile(t.file, bytes);
            },
            "contents differ" },
        // Refused for its size before anything is hashed.
        { "one byte appended", [](auto& t) { writeFile(t.file, readFile(t.file) + "x"); }, "size differs" },
        { "file emptied", [](auto& t) { writeFile(t.file, ""); }, "size differs" },
        // The signature covers every member: a rewritten one is not the anchor's.
        { "identifier rewritten in the signature",
            [](auto& t) {
                // The requirement is changed to agree with the rewritten member, so comparing
                // identifiers finds nothing wrong and the signature itself has to give the edit
                // away.
                t.editSignature([](auto& document) { document["identifier"] = "com.kestrum.mac.other"; });
                t.requirement.identifier = "com.kestrum.mac.other";
            },
            "not signed by the anchor key" },
        { "team rewritten in the signature",
            [](auto& t) {
                t.editSignature([](auto& document) { document["team"] = "BBBBBBBBBB"; });
                t.requirement.teamIdentifier = "BBBBBBBBBB";
            },
            "not signed by the anchor key" },
        { "digest rewritten for a changed file",
            [](auto& t) {
                // The new content is 14 bytes while the signature file still records 10000.
                // Expecting the anchor reason rather than a size difference pins that the
                // signature is checked before the recorded size is used.
                writeFile(t.file, "other contents");
                const std::string digest = "7d9c3f0a4b1e6c2d8f5a9b3e7c1d4f6a8b2e5c9d3f7a1b4e6c8d2f5a9b3e7c1d";
                t.editSignature([&](auto& document) { document["sha256"] = digest; });
            },
            "not signed by the anchor key" },
        { "requirement without a 32-byte anchor", [](auto& t) { t.requirement.anchorPublicKey.pop_back(); },
            "not a 32-byte Ed25519 public key" },
        { "requirement without an identifier", [](auto& t) { t.requirement.identifier.clear(); },
            "malformed identifier" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Clearing comes first because a row may have left a folder where SetUp writes a file.
        // GoogleTest has already run SetUp once and will call TearDown again at the end, so
        // TearDown must stand repeated calls.
        TearDown();
        SetUp();
        row.spoil(*this);
        auto verified = orvane::codesign::verifyFile(file, requirement);
        ASSERT_FALSE(verified);
        EXPECT_NE(verified.error().find(row.reason), std::string::npos) << verified.error();
    }
}

TEST_F(VerifyFileTest, MalformedSignatureFilesAreRefused)
{
    // Kept as the exact original text, both to derive broken variants and to restore the file at
    // the end.
    const std::string good = readFile(signatureFileFor(file));
    const auto document = nlohmann::json::parse(good);
    // Works on a copy, so a row departs from the good document in the one member it names.
    auto with = [&](const char* key, const nlohmann::json& value) {
        auto changed = document;
        changed[key] = value;
        return changed.dump();
    };
    auto without = [&](const char* key) {
        auto changed = document;
        changed.erase(key);
        return changed.dump();
    };
    const std::string signature = document["signature"];
    // The last data character of 64 bytes carries four unused bits; set one.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 64 bytes make 88 Base64 characters ending in two padding signs, so the last data character
    // sits at index 85, which is size minus 3. Its four unused bits are zero in canonical form, so
    // its alphabet index is a multiple of 16: A, Q, g or w. The next character sets the lowest
    // unused bit, for example Q (16) to R (17), and the index stays within the alphabet.
    std::string strayBits = signature;
    char& last = strayBits[strayBits.size() - 3];
    last = alphabet[alphabet.find(last) + 1];
    // The digest keeps its value and changes only in letter case, so the row tests spelling. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    const std::string upperDigest = [&] {
        std::string digest = document["sha256"];
        for (char& c : digest)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return digest;
    }();

    // Several rows are valid except for one point. Leading spaces are legal JSON, so only a size
    // limit refuses the oversized text. Dropping four Base64 characters removes three whole bytes,
    // which leaves a decodable signature of 61 bytes. The size raised by one is refused by the
    // signature, not by comparing it with the file.
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        { "empty", "", "not a JSON object" },
        { "not JSON", "garbage\n", "not a JSON object" },
        { "truncated", good.substr(0, good.size() / 2), "not a JSON object" },
        { "an array", "[1, 2, 3]", "not a JSON object" },
        { "too large", std::string(5000, ' ') + good, "too large" },
        { "an earlier version", with("version", 1), "unknown version" },
        { "version as text", with("version", "2"), "unknown version" },
        { "version as a fraction", with("version", 2.0), "unknown version" },
        { "no signature", without("signature"), "six members" },
        { "an extra member", with("comment", "hello"), "six members" },
        { "size as text", with("size", "12"), "wrong kind" },
        { "another size", with("size", document["size"].get<std::uint64_t>() + 1),
            "not signed by the anchor" },
        { "identifier of the wrong kind", with("identifier", 5), "wrong kind" },
        { "identifier with a line feed", with("identifier", "com.kestrum.mac.orvane4\nteam X"),
            "malformed identifier" },
        { "short digest", with("sha256", "abc"), "malformed SHA-256" },
        { "upper-case digest", with("sha256", upperDigest), "malformed SHA-256" },
        { "signature not Base64", with("signature", std::string(88, '*')), "not Base64" },
        { "signature too short", with("signature", signature.substr(4)), "wrong length" },
        { "signature with stray bits", with("signature", strayBits), "canonical" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Only the signature file is replaced, whole, so rows cannot affect each other and the
        // fixture needs no rebuilding.
        writeFile(signatureFileFor(file), row.text);
        auto verified = orvane::codesign::verifyFile(file, requirement);
        ASSERT_FALSE(verified);
        EXPECT_NE(verified.error().find(row.reason), std::string::npos) << verified.error();
    }
    // Accepting the original text again shows that the refusals came from the row texts and not
    // from a fixture that had stopped verifying.
    writeFile(signatureFileFor(file), good);
    EXPECT_TRUE(orvane::codesign::verifyFile(file, requirement));
}

} // namespace
