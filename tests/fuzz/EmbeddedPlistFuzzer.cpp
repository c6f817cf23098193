// An executable as the installer reads the daemon's property lists from it.
#include "platform/servicemanagement/EmbeddedPlist.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;
using namespace orvane::servicemanagement;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto file = fuzz::scratchFolder() / "executable";
    fuzz::writeWhole(file, fuzz::textOf(data, size));
    for (std::string_view section : { kInfoPlistSection, kLaunchdPlistSection }) {
        if (const auto plist = readEmbeddedPlist(file, section))
            FUZZ_REQUIRE(plist->is_object());
    }
    return 0;
}
