/*
 * Turns the text of an update feed into checked Release values and picks the one to offer.
 * parseFeed handles the document and the rules between releases, while parseRelease checks one
 * entry field by field. The first fault rejects the whole feed, so a caller never gets a partial
 * list. newestRelease then works on the parsed list alone.
 */
#include "Feed.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QUrl>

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

Expected<Release> parseRelease(const json& entry, std::size_t index)
{
    if (!entry.is_object())
        return refused<Release>(index, "not an object");
    Release release;

    const json* build = member(entry, "build");
    // The JSON parser stores whole numbers from zero up as unsigned, so -1 and 1.0 both fail the
    // type test. The upper bound keeps the cast to a signed number exact.
    if (!build || !build->is_number_unsigned() || build->get<std::uint64_t>() == 0
        || build->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
        return refused<Release>(index, "\"build\" is not a positive whole number");
    release.build = static_cast<std::int64_t>(build->get<std::uint64_t>());

    const json* version = member(entry, "version");
    if (!version || !version->is_string() || version->get_ref<const std::string&>().empty())
        return refused<Release>(index, "\"version\" is not a text");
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

    const json* signature = member(entry, "signature");
    if (!signature || !signature->is_string())
        return refused<Release>(index, "\"signature\" is not a text");
    const auto& encoded = signature->get_ref<const std::string&>();
    // Decoding stops at a stray character instead of skipping it, so damaged text cannot pass with
    // the right length.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(encoded),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Only the form is checked here; the signature is not compared with any archive.
    if (!decoded || decoded.decoded.size() != static_cast<qsizetype>(kSignatureSize))
        return refused<Release>(index, "\"signature\" is not 64 bytes in Base64");
    release.signature.assign(decoded.decoded.begin(), decoded.decoded.end());

    // Notes may be absent, but a null counts as present and is refused.
    if (const json* notes = member(entry, "notes")) {
        if (!notes->is_string())
            return refused<Release>(index, "\"notes\" is not a text");
        release.releaseNotes = notes->get<std::string>();
    }
    return release;
}

} // namespace

Expected<std::vector<Release>> parseFeed(std::string_view document)
{
    using Result = Expected<std::vector<Release>>;
    // Checked before parsing, so an oversized document costs no parsing work.
    if (document.size() > kMaxFeedSize)
        return Result::failure("the feed is larger than " + std::to_string(kMaxFeedSize) + " bytes");
    // With exceptions turned off, broken JSON comes back as a discarded value.
    auto root = json::parse(document, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return Result::failure("the feed is not a JSON object");
    const json* releases = member(root, "releases");
    if (!releases || !releases->is_array())
        return Result::failure("the feed has no \"releases\" list");

    std::vector<Release> result;
    std::set<std::int64_t> builds;
    for (std::size_t index = 0; index < releases->size(); ++index) {
        auto release = parseRelease((*releases)[index], index);
        if (!release)
            return Result::failure(release.error());
        // insert reports false for a number already seen. Unique builds leave newestRelease no
        // ties to settle.
        if (!builds.insert(release->build).second)
            return Result::failure("build " + std::to_string(release->build) + " is listed twice");
        result.push_back(std::move(*release));
    }
    return result;
}

std::optional<Release> newestRelease(const std::vector<Release>& releases, std::int64_t currentBuild)
{
    const Release* newest = nullptr;
    // For builds 5, 9 and 7 with 6 installed, 5 is skipped, 9 is taken and 7 does not beat it.
    // With 9 installed there is no result, as an equal build is not newer.
    for (const auto& release : releases)
        if (release.build > currentBuild && (!newest || release.build > newest->build))
            newest = &release;
    return newest ? std::optional<Release>(*newest) : std::nullopt;
}

} // namespace orvane::update
