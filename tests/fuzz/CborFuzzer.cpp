// Any bytes as one CBOR item; what decodes is written again (nlohmann's
// encoder writes the same bytes as ours) and decodes to a document that is written the same.
#include <nlohmann/json.hpp>

#include "shared/Cbor.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto document = cbor::decode(fuzz::bytesOf(data, size), 16);
    if (!document)
        return 0;
    const std::vector<std::uint8_t> encoded = nlohmann::json::to_cbor(*document);
    const auto again = cbor::decode(encoded, 16);
    FUZZ_REQUIRE(again);
    // Compared as bytes: a NaN is not equal to itself.
    FUZZ_REQUIRE(nlohmann::json::to_cbor(*again) == encoded);
    return 0;
}
