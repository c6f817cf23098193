#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "shared/CommandTable.h"
#include "shared/Expected.h"
#include "shared/HelperToolProtocol.h"

// Frames: a 4-byte big-endian length, then one CBOR map.
//   request {"id": unsigned, "op": selector text, "args": [...]}
//   reply   {"id": unsigned, "values": [...], "error": null | {"domain", "code", "description"}}
//   part    {"id": unsigned, "part": bytes}: a piece of a shell command's output ahead of its
//           reply; the output is the parts in order followed by the reply's text, and a reply
//           with no text (null) means no output at all, whatever the parts held.
namespace orvane::wire {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxRequestFrame = 1u << 20;
// Replies carry shell output, so they may be far larger than requests.
inline constexpr std::size_t kMaxReplyFrame = 1u << 30;
// Output is sent in parts of about this size, and the parts of one reply
// together are bounded like a reply frame.
inline constexpr std::size_t kOutputPartSize = 1u << 20;
inline constexpr std::size_t kMaxPartFrame = 2 * kOutputPartSize;

using orvane::Operation;

std::string_view selector(Operation op);
std::optional<Operation> operationForSelector(std::string_view selector);
bool hasReply(Operation op);

struct ConnectWithEndpointArgs { };
struct GetVersionArgs { };
struct LoadAgentsArgs {
    std::string path;
    Strings names;
    Strings startFlags;
    AuthToken auth;
};
struct UnloadAgentsArgs {
    std::string path;
    AuthToken auth;
};
struct UninstallArgs {
    std::string path;
    AuthToken auth;
};
struct CheckAgentStatusArgs {
    Strings names;
    AuthToken auth;
};
struct SetUseClientCertificatesArgs {
    bool flag = false;
    AuthToken auth;
};
struct ExecShellCommandArgs {
    std::string command;
    AuthToken auth;
};
struct UnloadHelperArgs {
    AuthToken auth;
};

// Alternatives in the order of Operation.
using Arguments
    = std::variant<ConnectWithEndpointArgs, GetVersionArgs, LoadAgentsArgs, UnloadAgentsArgs, UninstallArgs,
        CheckAgentStatusArgs, SetUseClientCertificatesArgs, ExecShellCommandArgs, UnloadHelperArgs>;

struct Request {
    std::uint64_t id = 0;
    Arguments arguments;

    Operation operation() const { return static_cast<Operation>(arguments.index()); }
};

// One reply value: none, a text, or a status array.
using ReplyValue = std::variant<std::monostate, std::string, StatusArray>;

struct Reply {
    std::uint64_t id = 0;
    std::vector<ReplyValue> values;
    OptionalError error;
    // A part: values holds one text, a piece of the output; the reply follows.
    bool part = false;
};

// Payloads (without the length header).
Bytes encodeRequest(const Request& request);
Expected<Request> decodeRequest(std::span<const std::uint8_t> payload);
Bytes encodeReply(Reply reply);
// Checks the values against what `op` replies with.
Expected<Reply> decodeReply(std::span<const std::uint8_t> payload, Operation op);
// The same, with the operation found from the reply's id: one pass.
Expected<Reply> decodeReply(std::span<const std::uint8_t> payload,
    const std::function<std::optional<Operation>(std::uint64_t id)>& operationForId);
// A reply as the bytes before its large text and the text itself, so that
// shell output is sent as it is, never copied into the encoding. `tail` is
// empty for replies without a large text.
struct ReplyFrame {
    Bytes head;
    std::string tail;
};
ReplyFrame encodeReplyFrame(Reply reply);

// A part frame's payload: the reply's id and the piece of output it carries
// (a view into the payload). None when the payload is not a part.
struct OutputPart {
    std::uint64_t id = 0;
    std::span<const std::uint8_t> bytes;
};
bool isOutputPart(std::span<const std::uint8_t> payload);
// What precedes a part's bytes: its id, the size of this head and of the bytes
// that follow it. Fails when `payload` does not begin with a whole part head.
struct OutputPartHead {
    std::uint64_t id = 0;
    std::size_t headSize = 0;
    std::uint64_t size = 0;
};
Expected<OutputPartHead> decodeOutputPartHead(std::span<const std::uint8_t> payload);
Expected<OutputPart> decodeOutputPart(std::span<const std::uint8_t> payload);

// The id of a reply, read before its operation is known.
Expected<std::uint64_t> peekReplyId(std::span<const std::uint8_t> payload);

// The length header followed by the payload.
Bytes frame(const Bytes& payload);
std::array<std::uint8_t, kFrameHeaderSize> frameHeader(std::size_t payloadSize);
// The payload length announced by a header; fails over `limit`.
Expected<std::size_t> payloadLength(
    std::span<const std::uint8_t, kFrameHeaderSize> header, std::size_t limit);

// The token a request carries; none for the commands without a right.
const AuthToken& authOf(const Request& request);
// What the request's command replies when its right is refused with `error`;
// none for a command that then replies nothing.
std::optional<Reply> refusalReply(const Request& request, ErrorValue error);

// Serves one decoded request on `target`; `send` gets the reply (never called
// for unloadHelperWithAuth).
void dispatch(Request request, HelperToolProtocol& target, std::function<void(Reply)> send);

} // namespace orvane::wire
