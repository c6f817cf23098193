// The update feed as the updater downloads it.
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
        FUZZ_REQUIRE(release.archiveUrl.starts_with("https://"));
    }
    if (const auto newest = newestRelease(*releases, 1440)) {
        FUZZ_REQUIRE(newest->build > 1440);
        for (const auto& release : *releases)
            FUZZ_REQUIRE(release.build <= newest->build);
    }
    return 0;
}
