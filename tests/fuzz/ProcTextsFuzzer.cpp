// The texts the peer check reads under /proc/PID: the first byte picks maps,
// stat, status (and fdinfo) or environ.
#include <string>

#include "platform/codesign/MappedCode.h"
#include "platform/codesign/ProcText.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;
using namespace orvane::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text = fuzz::textOf(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        if (const auto mappings = parseExecutableMappings(text, "maps")) {
            for (const auto& file : *mappings) {
                FUZZ_REQUIRE(file.mapping.permissions & kExecutable);
                FUZZ_REQUIRE(file.path.size() < text.size());
            }
        }
        break;
    case 1:
        (void)detail::startTimeOf(text);
        break;
    case 2:
        for (std::string_view name : { "TracerPid", "Pid", "Uid" }) {
            if (const auto value = detail::fieldOf(text, name)) {
                FUZZ_REQUIRE(value->data() >= text.data() && value->end() <= text.end());
                FUZZ_REQUIRE(value->find('\n') == std::string_view::npos);
                (void)detail::parseNumber<long long>(*value);
            }
        }
        break;
    case 3:
        if (const auto name = detail::loaderOverrideIn(text))
            FUZZ_REQUIRE(text.find(*name) != std::string_view::npos);
        break;
    }
    return 0;
}
