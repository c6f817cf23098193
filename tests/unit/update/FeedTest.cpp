/*
 * Checks reading an update feed, choosing a release from it, timing the daily check and verifying
 * an Ed25519 signature, all on values built in memory. Feed documents are glued together from JSON
 * text, so a refused document can differ from an accepted one in a single member. The signature
 * tests share a fixture whose key signs the very messages that are then verified.
 */
#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "Feed.h"
#include "Signature.h"
#include "SigningKey.h"
#include "Updater.h"

namespace orvane::update {
namespace {

// 64 bytes of 0x01 in Base64.
const std::string kSignature
    = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";

// Pastes the members unchecked between the braces of a single release, so callers bring their own
// commas: "build": 1 becomes {"releases": [{"build": 1}]}.
std::string release(const std::string& members)
{
    return R"({"releases": [{)" + members + "}]}";
}

// The extra text lands right behind the signature's closing quote, so it must be empty or start
// with a comma. The signature belongs to no archive; parseFeed is given no key and accepts it for
// its form alone.
std::string fullRelease(const std::string& extra = "")
{
    return R"("build": 1441, "version": "6.4.1", "url": "https://updates.example/a.tar.gz", "size": 10, )"
           R"("signature": ")"
        + kSignature + "\"" + extra;
}

TEST(FeedTest, ReadsEveryMemberOfARelease)
{
    // The unknown member "later" must be skipped, or a feed could not gain members without being
    // refused by programs already installed.
    auto feed = parseFeed(release(fullRelease(R"(, "notes": "Fixes.", "later": {"kept": "ignored"})")));
    ASSERT_TRUE(feed) << feed.error();
    ASSERT_EQ(feed->size(), 1u);
    const auto& entry = feed->front();
    EXPECT_EQ(entry.build, 1441);
    EXPECT_EQ(entry.version, "6.4.1");
    EXPECT_EQ(entry.archiveUrl, "https://updates.example/a.tar.gz");
    EXPECT_EQ(entry.size, 10u);
    // Parentheses matter: this is 64 elements of value 1, while braces would make the two elements
    // 64 and 1.
    EXPECT_EQ(entry.signature, std::vector<std::uint8_t>(64, 1));
    EXPECT_EQ(entry.releaseNotes, "Fixes.");
}

TEST(FeedTest, RefusesWhatIsNotAFeed)
{
    // Base of the three signature cases. The too short one, "AQEB", is valid Base64 but decodes to
    // 3 bytes instead of 64.
    const std::string noSignature
        = R"("build": 1441, "version": "6.4.1", "url": "https://updates.example/a.tar.gz", "size": 10)";
    // Complete except for the build, which the cases put in front together with its comma.
    const std::string members
        = R"("version": "6.4.1", "url": "https://updates.example/a.tar.gz", "size": 10, )"
          R"("signature": ")"
        + kSignature + "\"";
    // For the empty version, substr drops everything before "url", so the empty text replaces the
    // valid version instead of standing beside it. The last case repeats a release that is valid
    // by itself, which leaves the repeated build number as the reason to refuse.
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "not JSON", "{" },
        { "not an object", "[]" },
        { "no releases", "{}" },
        { "releases not a list", R"({"releases": {}})" },
        { "release not an object", R"({"releases": [1]})" },
        { "no build", release(members) },
        { "build zero", release(R"("build": 0, )" + members) },
        { "negative build", release(R"("build": -3, )" + members) },
        { "build as text", release(R"("build": "1441", )" + members) },
        { "fractional build", release(R"("build": 1441.5, )" + members) },
        { "empty version",
            release(R"("build": 1441, "version": "", )" + members.substr(members.find("\"url"))) },
        { "no signature", release(noSignature) },
        { "signature not Base64", release(noSignature + R"(, "signature": "not base64!")") },
        { "signature too short", release(noSignature + R"(, "signature": "AQEB")") },
        { "notes not a text", release(fullRelease(R"(, "notes": 5)")) },
        { "same build twice", R"({"releases": [{)" + fullRelease() + "}, {" + fullRelease() + "}]}" },
    };
    for (const auto& [name, document] : cases)
        EXPECT_FALSE(parseFeed(document)) << name;
}

TEST(FeedTest, RefusesArchivesThatAreNotHttpsOrNotASize)
{
    // Ends in a comma because both loops append a url and a size, one of them valid and the other
    // under test.
    const std::string start = R"("build": 1441, "version": "6.4.1", "signature": ")" + kSignature + "\", ";
    // In order: a wrong scheme twice, an empty host, a user name before the host, and no scheme at
    // all.
    for (const char* url : { "http://updates.example/a.tar.gz", "file:///tmp/a.tar.gz", "https:///a.tar.gz",
             "https://user@updates.example/a.tar.gz", "/a.tar.gz" })
        EXPECT_FALSE(parseFeed(release(start + R"("size": 10, "url": ")" + url + "\""))) << url;
    // 1e3 is a JSON number with the value 1000 but is not written as an integer. 268435457 is one
    // byte more than 256 MiB.
    for (const char* size : { "0", "-1", "\"10\"", "1e3", "268435457" })
        EXPECT_FALSE(parseFeed(release(start + R"("url": "https://u.example/a", "size": )" + size))) << size;
}

TEST(FeedTest, RefusesAFeedLargerThanTheBound)
{
    EXPECT_FALSE(parseFeed(std::string(kMaxFeedSize + 1, ' ')));
}

TEST(FeedTest, TheNewestReleaseAboveTheCurrentBuildIsOffered)
{
    // The highest build stands in the middle, so taking the first or the last entry would fail.
    std::vector<Release> releases(3);
    releases[0].build = 1439;
    releases[1].build = 1442;
    releases[2].build = 1441;
    EXPECT_EQ(newestRelease(releases, 1440)->build, 1442);
    // The build must be strictly higher than the current one: 1442 is not offered to 1442.
    EXPECT_FALSE(newestRelease(releases, 1442));
    EXPECT_FALSE(newestRelease({}, 1));
}

TEST(ScheduleTest, ADailyCheckIsDueAfterADayOrWhenTheClockWentBack)
{
    using namespace std::chrono;
    const system_clock::time_point last(hours(1000));
    // Each row holds the previous check, the present time and the expected answer. The bound is
    // inclusive: 23:59 hours are too few, 24:00 are enough. A previous check in the future counts
    // as due, since otherwise a clock once set far ahead would hold back checks until that time
    // came round again.
    const std::vector<std::tuple<std::optional<system_clock::time_point>, system_clock::time_point, bool>>
        cases = {
            { std::nullopt, last, true },
            { last, last, false },
            { last, last + hours(23) + minutes(59), false },
            { last, last + hours(24), true },
            { last, last + hours(100), true },
            { last, last - minutes(1), true },
        };
    for (const auto& [previous, now, due] : cases)
        EXPECT_EQ(isCheckDue(previous, now), due) << (now - last).count();
}

// The leading :: picks GoogleTest's namespace; plain testing finds the project's own, which holds
// SigningKey.
class SignatureTest : public ::testing::Test {
protected:
    // A fatal failure here keeps GoogleTest from running the test body with an unusable key.
    void SetUp() override { ASSERT_TRUE(key); }

    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& message) { return key.sign(message); }

    testing::SigningKey key;
    // Must stay below key: members are initialised in order of declaration, and this one calls
    // key.
    const std::array<std::uint8_t, 32>& publicKey = key.publicKey();
};

TEST_F(SignatureTest, HoldsOnlyForTheSignedBytesAndTheMakersKey)
{
    const std::vector<std::uint8_t> archive = { 'a', 'r', 'c', 'h', 'i', 'v', 'e' };
    auto signature = sign(archive);
    // The result has two layers: the outer one tells whether verifying was possible, and * reads
    // the verdict. A wrong signature, even one of 63 bytes, is a verdict of false and not a
    // failure.
    EXPECT_TRUE(*verifyEd25519(publicKey, archive, signature));

    auto altered = archive;
    altered.back() ^= 1;
    EXPECT_FALSE(*verifyEd25519(publicKey, altered, signature));
    auto forged = signature;
    forged[10] ^= 1;
    EXPECT_FALSE(*verifyEd25519(publicKey, archive, forged));
    EXPECT_FALSE(*verifyEd25519(
        publicKey, archive, std::vector<std::uint8_t>(signature.begin(), signature.end() - 1)));
    auto otherKey = publicKey;
    otherKey[0] ^= 1;
    auto other = verifyEd25519(otherKey, archive, signature);
    // A changed bit can leave 32 bytes that are no valid curve point, so a failure is as good an
    // answer here as a verdict of false.
    EXPECT_TRUE(!other || !*other);
}

TEST_F(SignatureTest, AKeyThatIsNotEd25519IsAFailure)
{
    // Without *, these look at the outer layer: a key of the wrong length must give no verdict at
    // all.
    EXPECT_FALSE(verifyEd25519(std::vector<std::uint8_t>(31, 1), {}, std::vector<std::uint8_t>(64)));
    EXPECT_FALSE(verifyEd25519({}, {}, std::vector<std::uint8_t>(64)));
}

} // namespace
} // namespace orvane::update
