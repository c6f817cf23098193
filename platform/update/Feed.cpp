#include "platform/update/Feed.h"

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QUrl>

#include "platform/update/Signature.h"

namespace orvane::update {

namespace {

using json = nlohmann::json;

// The index counts from zero, so the first entry is reported as "release 0".
template <typename T> Expected<T> refused(std::size_t index, const std::string& why)
{
    return Expected<T>::failure("release " + std::to_string(index) + ": " + why);
}

// The pointer leads into the object and is valid only while that lives. A member that is present
// with the value null gives a pointer, not nullptr.
const json* member(const json& object, const char* name)
{
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

bool isHttpsAddress(const std::string& text)
{
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
        && url.userInfo().isEmpty();
}

bool isPositiveWholeNumber(const json* value)
{
    return value && value->is_number_unsigned() && value->get<std::uint64_t>() != 0
        && value->get<std::uint64_t>()
        <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool isLowerHex(const std::string& text, std::size_t length)
{
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Shown in the offer as it is: one short line of printable characters.
bool isShowableVersion(const std::string& text)
{
    if (text.empty() || text.size() > kMaxVersionLength)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::optional<QByteArray> fromBase64(const json* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value->get<std::string>()),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

// Parsed as JSON, but with no member named twice in one object: a parser
// would keep one of the two, so a signed text must not hold both.
json parseWithoutDuplicates(std::string_view text, bool& duplicate)
{
    std::vector<std::set<std::string>> names;
    duplicate = false;
    return json::parse(
        text,
        [&](int, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start)
                names.emplace_back();
            else if (event == json::parse_event_t::object_end)
                names.pop_back();
            else if (event == json::parse_event_t::key
                && !names.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            return true;
        },
        false);
}

Expected<Release> parseRelease(const json& entry, std::size_t index)
{
    if (!entry.is_object())
        return refused<Release>(index, "not an object");
    Release release;

    const json* build = member(entry, "build");
    if (!isPositiveWholeNumber(build))
        return refused<Release>(index, "\"build\" is not a positive whole number");
    release.build = static_cast<std::int64_t>(build->get<std::uint64_t>());

    const json* version = member(entry, "version");
    if (!version || !version->is_string() || !isShowableVersion(version->get<std::string>()))
        return refused<Release>(index,
            "\"version\" is not a line of at most " + std::to_string(kMaxVersionLength) + " characters");
    release.version = version->get<std::string>();

    const json* url = member(entry, "url");
    if (!url || !url->is_string() || !isHttpsAddress(url->get<std::string>()))
        return refused<Release>(index, "\"url\" is not an https address");
    release.archiveUrl = url->get<std::string>();

    const json* size = member(entry, "size");
    if (!size || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0
        || size->get<std::uint64_t>() > kMaxArchiveSize)
        return refused<Release>(index, "\"size\" is not a size the updater accepts");
    release.size = size->get<std::uint64_t>();

    const json* sha256 = member(entry, "sha256");
    if (!sha256 || !sha256->is_string() || !isLowerHex(sha256->get<std::string>(), 64))
        return refused<Release>(index, "\"sha256\" is not 64 lower-case hex digits");
    release.sha256 = sha256->get<std::string>();

    if (const json* notes = member(entry, "notes")) {
        if (!notes->is_string())
            return refused<Release>(index, "\"notes\" is not a text");
        release.releaseNotes = notes->get<std::string>();
    }
    return release;
}

} // namespace

Expected<Feed> openSignedFeed(
    std::string_view served, std::span<const std::uint8_t> publicKey, bool* untrusted)
{
    using Result = Expected<Feed>;
    if (served.size() > kMaxFeedSize)
        return Result::failure("the feed is larger than " + std::to_string(kMaxFeedSize) + " bytes");
    auto root = json::parse(served, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return Result::failure("the feed is not a JSON object");
    const auto document = fromBase64(member(root, "document"));
    if (!document)
        return Result::failure("the feed has no \"document\" in Base64");
    const auto signature = fromBase64(member(root, "signature"));
    if (!signature || signature->size() != 64)
        return Result::failure("the feed has no \"signature\" of 64 bytes in Base64");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(document->constData());
    const auto* signatureBytes = reinterpret_cast<const std::uint8_t*>(signature->constData());
    auto verified = verifyEd25519(publicKey, { bytes, static_cast<std::size_t>(document->size()) },
        { signatureBytes, static_cast<std::size_t>(signature->size()) });
    if (!verified || !*verified) {
        if (untrusted)
            *untrusted = true;
        return Result::failure(
            verified ? "the feed's signature does not hold for the update key" : verified.error());
    }
    return parseFeedDocument(std::string_view(document->constData(), document->size()));
}

Expected<Feed> parseFeedDocument(std::string_view document)
{
    using Result = Expected<Feed>;
    bool duplicate = false;
    auto root = parseWithoutDuplicates(document, duplicate);
    if (root.is_discarded() || !root.is_object())
        return Result::failure("the feed document is not a JSON object");
    if (duplicate)
        return Result::failure("the feed document names a member twice in one object");
    Feed feed;
    const json* issued = member(root, "issued");
    const json* expires = member(root, "expires");
    if (!isPositiveWholeNumber(issued) || !isPositiveWholeNumber(expires))
        return Result::failure("the feed document has no \"issued\" and \"expires\" times");
    feed.issued = static_cast<std::int64_t>(issued->get<std::uint64_t>());
    feed.expires = static_cast<std::int64_t>(expires->get<std::uint64_t>());
    if (feed.expires <= feed.issued)
        return Result::failure("the feed expires before it was issued");

    const json* releases = member(root, "releases");
    if (!releases || !releases->is_array())
        return Result::failure("the feed document has no \"releases\" list");
    std::set<std::int64_t> builds;
    for (std::size_t index = 0; index < releases->size(); ++index) {
        auto release = parseRelease((*releases)[index], index);
        if (!release)
            return Result::failure(release.error());
        if (!builds.insert(release->build).second)
            return Result::failure("build " + std::to_string(release->build) + " is listed twice");
        feed.releases.push_back(std::move(*release));
    }
    return feed;
}

Expected<void> checkFreshness(const Feed& feed, std::int64_t now, const FeedMark& accepted)
{
    if (now >= feed.expires)
        return Expected<void>::failure("the feed expired " + std::to_string(now - feed.expires) + " s ago");
    if (feed.issued > now + kClockSkewSeconds)
        return Expected<void>::failure(
            "the feed was issued " + std::to_string(feed.issued - now) + " s in the future");
    if (feed.issued < accepted.issued)
        return Expected<void>::failure("the feed is older than one accepted before");
    return {};
}

FeedMark markAfter(const FeedMark& accepted, const Feed& feed)
{
    FeedMark mark { std::max(accepted.issued, feed.issued), accepted.newestBuild };
    for (const auto& release : feed.releases)
        mark.newestBuild = std::max(mark.newestBuild, release.build);
    return mark;
}

std::optional<Release> offeredRelease(const Feed& feed, std::int64_t currentBuild, const FeedMark& accepted)
{
    const Release* newest = nullptr;
    for (const auto& release : feed.releases)
        if (!newest || release.build > newest->build)
            newest = &release;
    if (!newest || newest->build <= currentBuild || newest->build < accepted.newestBuild)
        return std::nullopt;
    return *newest;
}

} // namespace orvane::update
