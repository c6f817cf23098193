// A reply or output part payload as the client reads it; the first byte picks
// the command whose reply it is. What decodes encodes, whole or as a frame
// head and tail, to a payload that decodes to the same reply.
#include <variant>

#include "shared/WireCodec.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;

namespace {

Bytes joined(const wire::ReplyFrame& frame)
{
    Bytes bytes = frame.head;
    bytes.insert(bytes.end(), frame.tail.begin(), frame.tail.end());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto op = static_cast<Operation>(data[0] % std::variant_size_v<wire::Arguments>);
    const auto payload = fuzz::bytesOf(data + 1, size - 1);

    if (size - 1 >= wire::kFrameHeaderSize)
        (void)wire::payloadLength(payload.first<wire::kFrameHeaderSize>(), wire::kMaxRequestFrame);
    const auto id = wire::peekReplyId(payload);
    if (wire::isOutputPart(payload)) {
        const auto part = wire::decodeOutputPart(payload);
        const auto head = wire::decodeOutputPartHead(payload);
        FUZZ_REQUIRE(static_cast<bool>(part) == static_cast<bool>(head));
        if (part) {
            FUZZ_REQUIRE(part->id == head->id && part->bytes.size() == head->size);
            FUZZ_REQUIRE(head->headSize + head->size == payload.size());
            FUZZ_REQUIRE(part->bytes.data() == payload.data() + head->headSize);
        }
    }

    const auto reply = wire::decodeReply(payload, op);
    const auto byId = wire::decodeReply(payload, [&](std::uint64_t) { return std::optional(op); });
    FUZZ_REQUIRE(static_cast<bool>(reply) == static_cast<bool>(byId));
    if (!reply)
        return 0;
    FUZZ_REQUIRE(id && *id == reply->id);
    const Bytes encoded = wire::encodeReply(*reply);
    FUZZ_REQUIRE(joined(wire::encodeReplyFrame(*reply)) == encoded);
    const auto again = wire::decodeReply(encoded, op);
    FUZZ_REQUIRE(again);
    FUZZ_REQUIRE(again->id == reply->id && again->values == reply->values && again->error == reply->error);
    FUZZ_REQUIRE(wire::encodeReply(*again) == encoded);
    return 0;
}
