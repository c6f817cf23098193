#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "platform/update/Feed.h"
#include "platform/update/Signature.h"
#include "platform/update/Updater.h"
#include "tests/fixtures/SigningKey.h"
#include "tests/fixtures/UpdateArchive.h"

namespace orvane::update {
namespace {

const std::string kSha = std::string(64, 'a');

std::string document(
    const std::string& releases, const std::string& times = R"("issued": 1000, "expires": 2000)")
{
    return "{" + times + R"(, "releases": [)" + releases + "]}";
}

std::string release(const std::string& members)
{
    return "{" + members + "}";
}

std::string fullRelease(const std::string& extra = "")
{
    return R"({"build": 1441, "version": "6.4.1", "url": "https://updates.example/a.tar.gz", "size": 10, )"
           R"("sha256": ")"
        + kSha + "\"" + extra + "}";
}

TEST(FeedTest, ReadsEveryMemberOfARelease)
{
    auto feed
        = parseFeedDocument(document(fullRelease(R"(, "notes": "Fixes.", "later": {"kept": "ignored"})")));
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->issued, 1000);
    EXPECT_EQ(feed->expires, 2000);
    ASSERT_EQ(feed->releases.size(), 1u);
    const auto& entry = feed->releases.front();
    EXPECT_EQ(entry.build, 1441);
    EXPECT_EQ(entry.version, "6.4.1");
    EXPECT_EQ(entry.archiveUrl, "https://updates.example/a.tar.gz");
    EXPECT_EQ(entry.size, 10u);
    EXPECT_EQ(entry.sha256, kSha);
    EXPECT_EQ(entry.releaseNotes, "Fixes.");
}

TEST(FeedTest, RefusesWhatIsNotAFeedDocument)
{
    const std::string members
        = R"("version": "6.4.1", "url": "https://updates.example/a.tar.gz", "size": 10, )"
          R"("sha256": ")"
        + kSha + "\"";
    const std::string withoutSha
        = R"("build": 1441, "version": "6.4.1", "url": "https://updates.example/a.tar.gz", "size": 10)";
    auto withVersion = [&](const std::string& version) {
        return release(
            R"("build": 1441, "version": )" + version + ", " + members.substr(members.find("\"url")));
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "not JSON", "{" },
        { "not an object", "[]" },
        { "no releases", R"({"issued": 1000, "expires": 2000})" },
        { "releases not a list", R"({"issued": 1000, "expires": 2000, "releases": {}})" },
        { "no issue time", document(fullRelease(), R"("expires": 2000)") },
        { "no expiry", document(fullRelease(), R"("issued": 1000)") },
        { "time as text", document(fullRelease(), R"("issued": "1000", "expires": 2000)") },
        { "expires before issued", document(fullRelease(), R"("issued": 2000, "expires": 1000)") },
        { "release not an object", document("1") },
        { "no build", document(release(members)) },
        { "build zero", document(release(R"("build": 0, )" + members)) },
        { "negative build", document(release(R"("build": -3, )" + members)) },
        { "build as text", document(release(R"("build": "1441", )" + members)) },
        { "fractional build", document(release(R"("build": 1441.5, )" + members)) },
        { "empty version", document(withVersion(R"("")")) },
        { "version with a line break", document(withVersion(R"("6.4.1\nInstall now")")) },
        { "version too long", document(withVersion("\"" + std::string(65, '6') + "\"")) },
        { "no SHA-256", document(release(withoutSha)) },
        { "SHA-256 too short", document(release(withoutSha + R"(, "sha256": "abc")")) },
        { "SHA-256 in capitals",
            document(release(withoutSha + R"(, "sha256": ")" + std::string(64, 'A') + "\"")) },
        { "notes not a text", document(fullRelease(R"(, "notes": 5)")) },
        { "same build twice", document(fullRelease() + ", " + fullRelease()) },
        // One signed text, one reading: no member may come twice, wherever it is.
        { "a time twice", document(fullRelease(), R"("issued": 1000, "expires": 2000, "issued": 1500)") },
        { "a release's member twice", document(fullRelease(R"(, "build": 1442)")) },
        { "an ignored member's member twice", document(fullRelease(R"(, "later": {"a": 1, "a": 1})")) },
    };
    for (const auto& [name, text] : cases)
        EXPECT_FALSE(parseFeedDocument(text)) << name;
}

TEST(FeedTest, RefusesArchivesThatAreNotHttpsOrNotASize)
{
    const std::string start = R"("build": 1441, "version": "6.4.1", "sha256": ")" + kSha + "\", ";
    for (const char* url : { "http://updates.example/a.tar.gz", "file:///tmp/a.tar.gz", "https:///a.tar.gz",
             "https://user@updates.example/a.tar.gz", "/a.tar.gz" })
        EXPECT_FALSE(parseFeedDocument(document(release(start + R"("size": 10, "url": ")" + url + "\""))))
            << url;
    for (const char* size : { "0", "-1", "\"10\"", "1e3", "268435457" })
        EXPECT_FALSE(
            parseFeedDocument(document(release(start + R"("url": "https://u.example/a", "size": )" + size))))
            << size;
}

class SignedFeedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(key); }

    testing::SigningKey key;
    const std::array<std::uint8_t, 32>& publicKey = key.publicKey();
};

TEST_F(SignedFeedTest, OnlyTheDocumentTheKeySignedIsRead)
{
    const std::string text = document(fullRelease());
    auto opened = openSignedFeed(testing::signedFeed(key, text), publicKey);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->releases.at(0).build, 1441);

    testing::SigningKey other;
    std::string altered = text;
    altered.replace(altered.find("1441"), 4, "1442");
    const auto envelope = testing::signedFeed(key, text);
    const std::string swapped = R"({"document": ")" + testing::base64Of(altered)
        + envelope.substr(envelope.find(R"(", "signature")"));
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        { "another key", testing::signedFeed(other, text), true },
        { "document changed", swapped, true },
        { "not JSON", "{", false },
        { "no signature", R"({"document": ")" + testing::base64Of(text) + "\"}", false },
        { "signature too short", R"({"document": ")" + testing::base64Of(text) + R"(", "signature": "AQEB"})",
            false },
        { "document not Base64", R"({"document": "not base64!", "signature": "AQEB"})", false },
        { "a plain document", text, false },
    };
    for (const auto& [name, served, untrusted] : cases) {
        bool told = false;
        EXPECT_FALSE(openSignedFeed(served, publicKey, &told)) << name;
        EXPECT_EQ(told, untrusted) << name;
    }
    EXPECT_FALSE(openSignedFeed(std::string(kMaxFeedSize + 1, ' '), publicKey));
}

TEST(FeedTest, AFeedMustBeCurrentAndNoOlderThanTheLastAccepted)
{
    Feed feed { 1000, 2000, {} };
    const std::vector<std::tuple<const char*, std::int64_t, FeedMark, bool>> cases = {
        { "current", 1500, {}, true },
        { "just issued, clock slightly behind", 1000 - kClockSkewSeconds, {}, true },
        { "issued in the future", 999 - kClockSkewSeconds, {}, false },
        { "expired", 2000, {}, false },
        { "the same feed again", 1500, { 1000, 0 }, true },
        { "older than the last accepted", 1500, { 1001, 0 }, false },
    };
    for (const auto& [name, now, accepted, fresh] : cases)
        EXPECT_EQ(static_cast<bool>(checkFreshness(feed, now, accepted)), fresh) << name;
}

TEST(FeedTest, TheNewestReleaseIsOfferedOnlyAboveTheCurrentBuildAndNoOlderThanAnySeen)
{
    Feed feed { 1000, 2000, std::vector<Release>(3) };
    feed.releases[0].build = 1439;
    feed.releases[1].build = 1442;
    feed.releases[2].build = 1441;
    EXPECT_EQ(offeredRelease(feed, 1440, {})->build, 1442);
    EXPECT_FALSE(offeredRelease(feed, 1442, {}));
    // Offered again after "Later"; not when a feed has listed a newer build before.
    EXPECT_EQ(offeredRelease(feed, 1440, { 900, 1442 })->build, 1442);
    EXPECT_FALSE(offeredRelease(feed, 1440, { 900, 1443 }));
    EXPECT_FALSE(offeredRelease(Feed {}, 1, {}));

    const auto mark = markAfter({ 900, 1443 }, feed);
    EXPECT_EQ(mark.issued, 1000);
    EXPECT_EQ(mark.newestBuild, 1443);
    EXPECT_EQ(markAfter({ 1100, 1000 }, feed).issued, 1100);
    EXPECT_EQ(markAfter({ 1100, 1000 }, feed).newestBuild, 1442);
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
    void SetUp() override { ASSERT_TRUE(key); }

    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& message) { return key.sign(message); }

    testing::SigningKey key;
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
