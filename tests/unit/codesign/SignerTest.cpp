#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/codesign/SignatureFile.h"
#include "platform/codesign/Signer.h"
#include "tests/fixtures/TempFolder.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A valid key of another kind than Ed25519.
std::string ecKeyPem()
{
    // Both OpenSSL objects belong to unique_ptrs with their own free functions, so the early
    // return below releases whichever one was made.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !bio
        || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    // Asked after the PEM write, the pending count is the exact text length, so the string is
    // sized before BIO_read copies into it.
    std::string pem(BIO_ctrl_pending(bio.get()), '\0');
    BIO_read(bio.get(), pem.data(), static_cast<int>(pem.size()));
    return pem;
}

class SignerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty m_key.
        auto key = orvane::codesign::generatePrivateKey();
        ASSERT_TRUE(key) << key.error();
        m_key = *key;
    }

    orvane::testing::TempFolder m_folder { "codesign-signer-", "/tmp" };
    std::string m_key;
};

TEST_F(SignerTest, APrivateKeyFileIsOwnerOnlyAndNeverReplaced)
{
    const fs::path keyFile = m_folder / "key.pem";
    // With no umask the mode bits come from writePrivateKey alone. Under a umask of 077, a file
    // created with 0666 would also end up 0600 and hide the difference. The old mask is put back
    // before the first ASSERT, which could leave the function early.
    const mode_t previous = ::umask(0);
    auto written = orvane::codesign::writePrivateKey(keyFile, m_key);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    struct stat info { };
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those
    // must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    auto read = orvane::codesign::readPrivateKey(keyFile);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, m_key);

    auto other = orvane::codesign::generatePrivateKey();
    ASSERT_TRUE(other);
    // A second, different key is used so that an overwrite would show in the file's content.
    EXPECT_FALSE(orvane::codesign::writePrivateKey(keyFile, *other));
    EXPECT_EQ(readFile(keyFile), m_key);

    // Nor is a key written through a link planted where it should go.
    const fs::path target = m_folder / "elsewhere";
    // The link dangles: its target does not exist, so a write that followed the link would create
    // the target and fail the last check.
    fs::create_symlink(target, m_folder / "link.pem");
    EXPECT_FALSE(orvane::codesign::writePrivateKey(m_folder / "link.pem", m_key));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(SignerTest, OnlyEd25519KeysAreTaken)
{
    const std::string ecKey = ecKeyPem();
    // Without this, a failed key generation would pass an empty string off as a refused EC key.
    ASSERT_FALSE(ecKey.empty());
    const struct {
        const char* name;
        std::string pem;
        const char* reason;
    } cases[] = {
        { "EC key", ecKey, "not an Ed25519 key" },
        { "garbage", "not a key", "not a PEM private key" },
        { "public half only", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
            "not a PEM private key" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path keyFile = m_folder / (std::string(row.name) + ".pem");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read.
        std::ofstream(keyFile) << row.pem;
        auto read = orvane::codesign::readPrivateKey(keyFile);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(row.reason), std::string::npos) << read.error();
        EXPECT_FALSE(orvane::codesign::publicKeyOf(row.pem));
        const fs::path file = m_folder / "program";
        std::ofstream(file) << "contents";
        EXPECT_FALSE(orvane::codesign::signFile(file, row.pem, "a", "b"));
        EXPECT_FALSE(fs::exists(orvane::codesign::signatureFileFor(file)));
    }
}

TEST_F(SignerTest, NamesAreKeptToOneUnambiguousAlphabet)
{
    const fs::path file = m_folder / "program";
    std::ofstream(file) << "contents";
    const struct {
        // 255 characters is the longest accepted name and 256 the first refused one.
        std::string name;
        bool valid;
    } cases[] = {
        { "com.kestrum.mac.orvane4", true },
        { "K7T4M2R9QX", true },
        { "a_b-c.d", true },
        { std::string(255, 'x'), true },
        { std::string(256, 'x'), false },
        { "", false },
        { "com.kestrum mac", false },
        { "com.kestrum\nteam X", false },
        { "com/kestrum", false },
        { "caf\xc3\xa9", false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(orvane::codesign::isValidName(row.name), row.valid);
        const fs::path signature = orvane::codesign::signatureFileFor(file);
        std::error_code ignored;
        // A signature left by an earlier valid row would make the existence check below true for
        // an invalid one. The error_code overload keeps a failed removal from throwing.
        fs::remove(signature, ignored);
        EXPECT_EQ(
            static_cast<bool>(orvane::codesign::signFile(file, m_key, row.name, "K7T4M2R9QX")), row.valid);
        // The same text is tried as identifier and then as team, each time beside a valid partner,
        // so the row's name alone decides the outcome.
        EXPECT_EQ(
            static_cast<bool>(orvane::codesign::signFile(file, m_key, "com.kestrum.mac.orvane4", row.name)),
            row.valid);
        EXPECT_EQ(fs::exists(signature), row.valid);
    }
}

} // namespace
