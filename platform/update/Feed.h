#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Expected.h"

namespace orvane::update {

// The largest feed document and the largest archive the updater accepts.
inline constexpr std::size_t kMaxFeedSize = 1 << 20;
inline constexpr std::uint64_t kMaxArchiveSize = 256ull << 20;
inline constexpr std::size_t kSignatureSize = 64;

// One published build of the application.
struct Release {
    std::int64_t build = 0;
    // The version shown to users.
    std::string version;
    // An absolute https address.
    std::string archiveUrl;
    std::uint64_t size = 0;
    // Ed25519 over the archive's bytes.
    std::vector<std::uint8_t> signature;
    std::string releaseNotes;
};

// {"releases": [{"build": 1441, "version": "6.4.1", "url": "https://…",
//   "size": 123, "signature": "<Base64 of 64 bytes>", "notes": "…"}, …]}
// Every member but "notes" is required and must have its kind; a build number
// may appear once. Members of our own that a later feed adds are ignored.
Expected<std::vector<Release>> parseFeed(std::string_view document);

// The newest release above `currentBuild`, if any.
std::optional<Release> newestRelease(const std::vector<Release>& releases, std::int64_t currentBuild);

} // namespace orvane::update
