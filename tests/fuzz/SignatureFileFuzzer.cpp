// A signature file as a peer's image carries it: the claims read before any
// hashing agree with the full reading, and what reads is written again to a
// file that reads the same.
#include "platform/codesign/SignatureFile.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;
using namespace orvane::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::textOf(data, size);
    const auto claims = parseSignatureClaims(text);
    const auto signature = parseSignatureFile(text);
    if (!signature)
        return 0;
    FUZZ_REQUIRE(claims && claims->identifier == signature->identifier && claims->team == signature->team
        && claims->size == signature->size);
    const auto formatted = formatSignatureFile(*signature);
    FUZZ_REQUIRE(formatted);
    const auto again = parseSignatureFile(*formatted);
    FUZZ_REQUIRE(again && again->identifier == signature->identifier && again->team == signature->team
        && again->size == signature->size && again->sha256 == signature->sha256
        && again->signature == signature->signature);
    (void)signedMessage(signature->identifier, signature->team, signature->size, signature->sha256);
    return 0;
}
