#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

namespace orvane::update {

// The largest feed and the largest archive the updater accepts.
inline constexpr std::size_t kMaxFeedSize = 1 << 20;
inline constexpr std::uint64_t kMaxArchiveSize = 256ull << 20;
inline constexpr std::size_t kMaxVersionLength = 64;
// How far a feed's issue time may lie ahead of this machine's clock.
inline constexpr std::int64_t kClockSkewSeconds = 300;

// One published build of the application.
struct Release {
    std::int64_t build = 0;
    // The version shown to users.
    std::string version;
    // An absolute https address.
    std::string archiveUrl;
    std::uint64_t size = 0;
    // The archive's SHA-256, 64 lower-case hex digits.
    std::string sha256;
    std::string releaseNotes;
};

// A feed document whose signature held. Times are seconds since the epoch.
struct Feed {
    std::int64_t issued = 0;
    std::int64_t expires = 0;
    std::vector<Release> releases;
};

// What the application remembers of the feeds it accepted, so that an older
// feed or an older build cannot be passed off as current later.
struct FeedMark {
    std::int64_t issued = 0;
    std::int64_t newestBuild = 0;
};

// The feed as served: {"document": "<Base64 of the document's bytes>",
// "signature": "<Base64 of Ed25519 over exactly those bytes>"}. Only a
// document whose signature holds for `publicKey` is read at all. `untrusted`
// tells a signature that does not hold from a feed that cannot be read.
Expected<Feed> openSignedFeed(
    std::string_view served, std::span<const std::uint8_t> publicKey, bool* untrusted = nullptr);

// The signed document: {"issued": 1798848000, "expires": 1799452800,
//   "releases": [{"build": 1441, "version": "6.4.1", "url": "https://…",
//   "size": 123, "sha256": "<64 hex digits>", "notes": "…"}, …]}
// Every member but "notes" is required and must have its kind; a build number
// may appear once. Members of our own that a later feed adds are ignored.
Expected<Feed> parseFeedDocument(std::string_view document);

// Refuses a feed that has expired, was issued in the future, or is older than
// the newest one accepted before.
Expected<void> checkFreshness(const Feed& feed, std::int64_t now, const FeedMark& accepted);

// `accepted` with `feed` taken in.
FeedMark markAfter(const FeedMark& accepted, const Feed& feed);

// The newest release above `currentBuild`, unless an accepted feed has listed
// a newer build than it: a feed that drops builds cannot offer an older one.
std::optional<Release> offeredRelease(const Feed& feed, std::int64_t currentBuild, const FeedMark& accepted);

} // namespace orvane::update
