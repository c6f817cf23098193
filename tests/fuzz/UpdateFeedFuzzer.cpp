// The update feed as the updater downloads it: the served wrapper, which no
// input may open without the maker's signature, and the signed document.
#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string>

#include "platform/update/Feed.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;
using namespace orvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::textOf(data, size);
    // No key signs anything here: whatever the wrapper says, nothing opens.
    static const std::array<std::uint8_t, 32> key {};
    FUZZ_REQUIRE(!openSignedFeed(text, key));

    const auto feed = parseFeedDocument(text);
    if (!feed)
        return 0;
    std::set<std::int64_t> builds;
    for (const auto& release : feed->releases) {
        FUZZ_REQUIRE(builds.insert(release.build).second);
        FUZZ_REQUIRE(release.sha256.size() == 64);
        FUZZ_REQUIRE(release.version.size() <= kMaxVersionLength);
        FUZZ_REQUIRE(release.version.find('\n') == std::string::npos);
        // A scheme is read without regard to case.
        std::string scheme = release.archiveUrl.substr(0, 8);
        std::transform(
            scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        FUZZ_REQUIRE(scheme == "https://");
    }
    (void)checkFreshness(*feed, 1798848000, {});
    if (const auto offered = offeredRelease(*feed, 1440, {})) {
        FUZZ_REQUIRE(offered->build > 1440);
        for (const auto& release : feed->releases)
            FUZZ_REQUIRE(release.build <= offered->build);
    }
    return 0;
}
