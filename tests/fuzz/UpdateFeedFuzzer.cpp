// The update feed as the updater downloads it.
#include <algorithm>
#include <cctype>
#include <string>

#include "Feed.h"
#include "FuzzInput.h"

using namespace orvane;
using namespace orvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto releases = parseFeed(fuzz::textOf(data, size));
    if (!releases)
        return 0;
    for (const auto& release : *releases) {
        FUZZ_REQUIRE(release.signature.size() == kSignatureSize);
        // A scheme is read without regard to case.
        std::string scheme = release.archiveUrl.substr(0, 8);
        std::transform(
            scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        FUZZ_REQUIRE(scheme == "https://");
    }
    if (const auto newest = newestRelease(*releases, 1440)) {
        FUZZ_REQUIRE(newest->build > 1440);
        for (const auto& release : *releases)
            FUZZ_REQUIRE(release.build <= newest->build);
    }
    return 0;
}
