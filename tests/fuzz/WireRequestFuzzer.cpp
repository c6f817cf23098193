// A request payload as the daemon reads it; what decodes encodes to a payload
// that decodes to the same request.
#include "shared/WireCodec.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto request = wire::decodeRequest(fuzz::bytesOf(data, size));
    if (!request)
        return 0;
    const Bytes encoded = wire::encodeRequest(*request);
    const auto again = wire::decodeRequest(encoded);
    FUZZ_REQUIRE(again);
    FUZZ_REQUIRE(again->id == request->id && again->operation() == request->operation());
    FUZZ_REQUIRE(wire::encodeRequest(*again) == encoded);
    // What a refused right replies must itself be a reply of the command.
    if (commandRow(request->operation()).refusal == Refusal::needsNoRight)
        return 0;
    if (auto refusal = wire::refusalReply(*request, ErrorValue::osStatus(-60005))) {
        const auto reply = wire::decodeReply(wire::encodeReply(*refusal), request->operation());
        FUZZ_REQUIRE(reply);
    }
    return 0;
}
