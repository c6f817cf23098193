#include "shared/WireCodec.h"

#include "shared/Cbor.h"
#include "shared/Utf8.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace orvane::wire {

using nlohmann::json;

namespace {

// An absent token is written as null and a present one as a byte string, so an empty token stays
// distinct from none.
json encodeAuth(const AuthToken& auth)
{
    if (!auth)
        return nullptr;
    return json::binary(*auth);
}

json encodeStrings(const Strings& texts)
{
    // Round brackets convert the list itself; braces could be taken as an initializer list and
    // wrap it in a second array.
    return json(texts);
}

// Reads the arguments array one expected kind at a time.
class ArgumentReader {
public:
    // Keeps a reference to `args`, so the document must outlive the reader. The first error
    // sticks: after it the read methods return empty values, so a caller can read everything in a
    // row and test error() once at the end.
    ArgumentReader(const json& args, std::size_t expected, std::string_view op)
        : m_args(args)
    {
        if (!args.is_array())
            m_error = "arguments are not an array";
        else if (args.size() != expected)
            m_error = std::string(op) + " takes " + std::to_string(expected) + " arguments, got "
                + std::to_string(args.size());
    }

    std::string text()
    {
        const json* value = next("a text");
        if (!value)
            return {};
        if (!value->is_string())
            return fail("a text"), std::string();
        return value->get<std::string>();
    }

    Strings texts()
    {
        const json* value = next("a text array");
        if (!value)
            return {};
        if (!value->is_array())
            return fail("a text array"), Strings();
        Strings result;
        result.reserve(value->size());
        for (const auto& element : *value) {
            // One element of another kind rejects the whole array, and the texts read so far are
            // dropped.
            if (!element.is_string())
                return fail("a text array"), Strings();
            result.push_back(element.get<std::string>());
        }
        return result;
    }

    bool flag()
    {
        const json* value = next("a boolean");
        if (!value)
            return false;
        if (!value->is_boolean())
            return fail("a boolean"), false;
        return value->get<bool>();
    }

    AuthToken auth()
    {
        const json* value = next("a byte string");
        // A null pointer means an error is already recorded, while a JSON null is a valid absent
        // token. Both give none, and error() tells them apart.
        if (!value || value->is_null())
            return std::nullopt;
        if (!value->is_binary())
            return fail("a byte string"), std::nullopt;
        return Bytes(value->get_binary().begin(), value->get_binary().end());
    }

    const std::string& error() const { return m_error; }

private:
    const json* next(const char* kind)
    {
        if (!m_error.empty())
            return nullptr;
        // The constructor has already matched the count, so this is reached only when a caller
        // reads more arguments than it announced.
        if (m_index >= m_args.size()) {
            fail(kind);
            return nullptr;
        }
        return &m_args[m_index++];
    }

    // When a read method calls this, next has already moved m_index on, so positions count from 1:
    // a bad second argument reads "argument 2 is not a text array".
    void fail(const char* kind)
    {
        if (m_error.empty())
            m_error = "argument " + std::to_string(m_index) + " is not " + kind;
    }

    const json& m_args;
    std::size_t m_index = 0;
    std::string m_error;
};

// Frames nest three deep; anything deeper is refused before it is built.
constexpr std::size_t kMaxNesting = 8;

// Comparing the size and then finding each key leaves no room for an unexpected member. Member
// order does not matter here, unlike in decodeOutputPartHead.
Expected<json> parseMap(std::span<const std::uint8_t> payload, std::initializer_list<const char*> keys)
{
    auto decoded = cbor::decode(payload, kMaxNesting);
    if (!decoded)
        return Expected<json>::failure("frame " + decoded.error());
    json document = std::move(*decoded);
    if (!document.is_object())
        return Expected<json>::failure("frame is not a map");
    if (document.size() != keys.size())
        return Expected<json>::failure("frame has " + std::to_string(document.size()) + " members, expected "
            + std::to_string(keys.size()));
    for (const char* key : keys) {
        if (!document.contains(key))
            return Expected<json>::failure(std::string("frame has no \"") + key + "\"");
    }
    // Callers read "id" as a uint64_t without testing it again, so they rely on this check.
    if (!document["id"].is_number_unsigned())
        return Expected<json>::failure("\"id\" is not an unsigned integer");
    return document;
}

// Takes `value` by mutable reference because texts are moved out of the document rather than
// copied; a value can therefore be decoded only once.
Expected<ReplyValue> decodeValue(json& value, Operation op)
{
    using Result = Expected<ReplyValue>;
    switch (op) {
    case Operation::connectWithEndpoint:
    case Operation::getVersion:
        if (!value.is_string())
            return Result::failure("reply value is not a text");
        return ReplyValue(std::move(value.get_ref<std::string&>()));
    case Operation::execShellCommand:
        // Null means there was no output, which stays distinct from an empty text.
        if (value.is_null())
            return ReplyValue(std::monostate());
        if (!value.is_string())
            return Result::failure("reply value is not a text or null");
        return ReplyValue(std::move(value.get_ref<std::string&>()));
    case Operation::loadAgents:
    case Operation::checkAgentStatus: {
        if (!value.is_array())
            return Result::failure("reply value is not a status array");
        StatusArray statuses;
        statuses.reserve(value.size());
        for (const auto& element : value) {
            if (!element.is_number_unsigned())
                return Result::failure("status array holds a value that is not unsigned");
            statuses.push_back(element.get<std::uint64_t>());
        }
        return ReplyValue(std::move(statuses));
    }
    case Operation::unloadAgents:
    case Operation::uninstall:
    case Operation::setUseClientCertificates:
    case Operation::unloadHelper:
        break;
    }
    // decodeReply does not get here for these operations, since it compares the number of values
    // with replyValueCount first.
    return Result::failure("operation has no reply values");
}

// Must agree with decodeValue: an operation counted as 1 needs a case there that returns a value.
// With no default label, a compiler can warn when a new operation is not listed.
std::size_t replyValueCount(Operation op)
{
    switch (op) {
    case Operation::connectWithEndpoint:
    case Operation::getVersion:
    case Operation::loadAgents:
    case Operation::checkAgentStatus:
    case Operation::execShellCommand:
        return 1;
    case Operation::unloadAgents:
    case Operation::uninstall:
    case Operation::setUseClientCertificates:
    case Operation::unloadHelper:
        return 0;
    }
    return 0;
}

} // namespace

std::string_view selector(Operation op)
{
    return commandRow(op).selector;
}

std::optional<Operation> operationForSelector(std::string_view text)
{
    // The match is exact, colons included, so a selector that differs in one character is unknown.
    for (const auto& row : kCommands) {
        if (row.selector == text)
            return row.operation;
    }
    return std::nullopt;
}

// Reads the same column that makes refusalReply return none, so the two agree on which operations
// stay unanswered.
bool hasReply(Operation op)
{
    return commandRow(op).refusal != Refusal::nothing;
}

Bytes encodeRequest(const Request& request)
{
    // The order inside each array is a contract with decodeRequest, which reads by position;
    // change both together. The last branch takes UnloadHelperArgs, and a new argument type with
    // an `auth` member would also land there and lose its other fields.
    json args = std::visit(
        [](const auto& a) -> json {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, ConnectWithEndpointArgs> || std::is_same_v<A, GetVersionArgs>)
                return json::array();
            else if constexpr (std::is_same_v<A, LoadAgentsArgs>)
                return json::array(
                    { a.path, encodeStrings(a.names), encodeStrings(a.startFlags), encodeAuth(a.auth) });
            else if constexpr (std::is_same_v<A, UnloadAgentsArgs> || std::is_same_v<A, UninstallArgs>)
                return json::array({ a.path, encodeAuth(a.auth) });
            else if constexpr (std::is_same_v<A, CheckAgentStatusArgs>)
                return json::array({ encodeStrings(a.names), encodeAuth(a.auth) });
            else if constexpr (std::is_same_v<A, SetUseClientCertificatesArgs>)
                return json::array({ a.flag, encodeAuth(a.auth) });
            else if constexpr (std::is_same_v<A, ExecShellCommandArgs>)
                return json::array({ a.command, encodeAuth(a.auth) });
            else
                return json::array({ encodeAuth(a.auth) });
        },
        request.arguments);
    // The library makes an object of this list because each inner list is a pair that starts with
    // a text.
    json document
        = { { "id", request.id }, { "op", selector(request.operation()) }, { "args", std::move(args) } };
    return json::to_cbor(document);
}

Expected<Request> decodeRequest(std::span<const std::uint8_t> payload)
{
    using Result = Expected<Request>;
    auto document = parseMap(payload, { "id", "op", "args" });
    if (!document)
        return Result::failure(document.error());
    const json& opValue = (*document)["op"];
    if (!opValue.is_string())
        return Result::failure("\"op\" is not a text");
    auto op = operationForSelector(opValue.get_ref<const std::string&>());
    // The name comes from outside, so it is escaped before it enters a message that may reach a
    // log.
    if (!op)
        return Result::failure(
            "unknown operation \"" + escapedForLog(opValue.get_ref<const std::string&>()) + "\"");

    const json& args = (*document)["args"];
    std::string_view name = selector(*op);
    Request request;
    request.id = (*document)["id"].get<std::uint64_t>();
    std::string error;
    // The cases fill in the arguments even after a failed read; the test of `error` behind the
    // switch then drops the request. Each case must copy the reader's error out, because the
    // reader ends with the case.
    switch (*op) {
    case Operation::connectWithEndpoint:
    case Operation::getVersion: {
        // Nothing is read here; constructing the reader with a count of 0 is what refuses surplus
        // arguments.
        ArgumentReader in(args, 0, name);
        error = in.error();
        if (*op == Operation::getVersion)
            request.arguments = GetVersionArgs {};
        else
            request.arguments = ConnectWithEndpointArgs {};
        break;
    }
    case Operation::loadAgents: {
        ArgumentReader in(args, 4, name);
        LoadAgentsArgs a;
        // Each read takes the next element, so these lines must keep the wire order: path, names,
        // flags, token. Swapping the two lists would pass the kind checks unnoticed.
        a.path = in.text();
        a.names = in.texts();
        a.startFlags = in.texts();
        a.auth = in.auth();
        error = in.error();
        request.arguments = std::move(a);
        break;
    }
    case Operation::unloadAgents:
    case Operation::uninstall: {
        ArgumentReader in(args, 2, name);
        std::string path = in.text();
        AuthToken auth = in.auth();
        error = in.error();
        if (*op == Operation::uninstall)
            request.arguments = UninstallArgs { std::move(path), std::move(auth) };
        else
            request.arguments = UnloadAgentsArgs { std::move(path), std::move(auth) };
        break;
    }
    case Operation::checkAgentStatus: {
        ArgumentReader in(args, 2, name);
        CheckAgentStatusArgs a;
        a.names = in.texts();
        a.auth = in.auth();
        error = in.error();
        request.arguments = std::move(a);
        break;
    }
    case Operation::setUseClientCertificates: {
        ArgumentReader in(args, 2, name);
        SetUseClientCertificatesArgs a;
        a.flag = in.flag();
        a.auth = in.auth();
        error = in.error();
        request.arguments = std::move(a);
        break;
    }
    case Operation::execShellCommand: {
        ArgumentReader in(args, 2, name);
        ExecShellCommandArgs a;
        a.command = in.text();
        a.auth = in.auth();
        error = in.error();
        request.arguments = std::move(a);
        break;
    }
    case Operation::unloadHelper: {
        ArgumentReader in(args, 1, name);
        // The token must be read before error() is asked, or one of the wrong kind would go
        // unreported.
        request.arguments = UnloadHelperArgs { in.auth() };
        error = in.error();
        break;
    }
    }
    if (!error.empty())
        return Result::failure(std::string(name) + ": " + error);
    return request;
}

namespace {

// Map members in key order ("error", "id", "values"), as a document would
// be written; `largeText`, when given, is left out of the bytes and only its
// header is written, as the very last item.
Bytes encodeReplyHead(const Reply& reply, const std::string* largeText)
{
    Bytes out;
    out.reserve(64);
    cbor::Writer cbor(out);
    // The count must match the members written below. "values" has to stay last, because the bytes
    // of a large text are sent straight after this head.
    cbor.map(3);
    cbor.text("error");
    if (reply.error) {
        cbor.map(3);
        cbor.text("code");
        cbor.integer(reply.error->code);
        cbor.text("description");
        cbor.text(reply.error->localizedDescription);
        cbor.text("domain");
        cbor.text(reply.error->domain);
    } else {
        cbor.null();
    }
    cbor.text("id");
    cbor.unsignedInteger(reply.id);
    cbor.text("values");
    cbor.array(reply.values.size());
    for (const auto& value : reply.values) {
        if (std::holds_alternative<std::monostate>(value)) {
            cbor.null();
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            // Compares addresses, not contents: only the very string picked by encodeReplyFrame is
            // left out, and a null `largeText` leaves out none.
            if (text == largeText)
                cbor.longTextHeader(static_cast<std::uint32_t>(text->size()));
            else
                cbor.text(*text);
        } else {
            const auto& statuses = std::get<StatusArray>(value);
            cbor.array(statuses.size());
            for (auto status : statuses)
                cbor.unsignedInteger(status);
        }
    }
    return out;
}

} // namespace

Bytes encodeReply(Reply reply)
{
    return encodeReplyHead(reply, nullptr);
}

// The two halves of the result form one CBOR item when the second directly follows the first.
// Keeping them apart lets a large text be moved along instead of copied into the head.
ReplyFrame encodeReplyFrame(Reply reply)
{
    if (reply.part) {
        // A part holds exactly one text; any other set of values becomes an empty piece. The map
        // has no member for an error, so `reply.error` is not sent with a part.
        auto* piece = reply.values.size() == 1 ? std::get_if<std::string>(&reply.values.front()) : nullptr;
        std::string bytes = piece ? std::move(*piece) : std::string();
        Bytes head;
        cbor::Writer cbor(head);
        cbor.map(2);
        cbor.text("id");
        cbor.unsignedInteger(reply.id);
        cbor.text("part");
        // A byte string need not be valid UTF-8, so a piece may end in the middle of a character.
        cbor.longBytesHeader(static_cast<std::uint32_t>(bytes.size()));
        return { std::move(head), std::move(bytes) };
    }
    constexpr std::size_t kLargeText = 64 * 1024;
    auto* text = reply.values.size() == 1 ? std::get_if<std::string>(&reply.values.back()) : nullptr;
    // The upper bound is the largest length a 32-bit header can hold. A text of 65535 bytes is
    // still copied into the head, and one of 65536 is moved.
    if (!text || text->size() < kLargeText || text->size() > 0xffffffffu)
        return { encodeReplyHead(reply, nullptr), {} };
    // `text` points into `reply`, so the head must be written before the move below, while the
    // text's length can still be read.
    Bytes head = encodeReplyHead(reply, text);
    return { std::move(head), std::move(*text) };
}

// Looks only at the first byte, the CBOR mark for a map of two pairs, so true does not mean that
// the part is well formed; the decoders below find that out.
bool isOutputPart(std::span<const std::uint8_t> payload)
{
    // Replies are maps of three members, parts maps of two.
    return !payload.empty() && payload[0] == 0xa2;
}

Expected<OutputPartHead> decodeOutputPartHead(std::span<const std::uint8_t> payload)
{
    using Result = Expected<OutputPartHead>;
    // Read by hand: the piece is left where it is, never copied into a document.
    std::size_t at = 0;
    // Returns the next `size` bytes, or an empty span without moving `at` when too few are left.
    // `at` never passes the end, so the subtraction cannot wrap, whereas `at + size` could.
    auto take = [&](std::size_t size) -> std::span<const std::uint8_t> {
        if (payload.size() - at < size)
            return {};
        auto piece = payload.subspan(at, size);
        at += size;
        return piece;
    };
    // Reads a CBOR head: the top three bits are the major type, and the low five hold a value up
    // to 23 or announce 1, 2, 4 or 8 big-endian bytes. With 19 01 00, info is 25, two bytes follow
    // and the value is 256.
    auto number = [&](std::uint8_t initial, std::uint8_t major, std::uint64_t& value) {
        if ((initial >> 5) != major)
            return false;
        const std::uint8_t info = initial & 0x1f;
        if (info < 24) {
            value = info;
            return true;
        }
        // 28 to 31 are reserved or mark an indefinite length; neither gives a number.
        if (info > 27)
            return false;
        const std::size_t size = std::size_t(1) << (info - 24);
        auto bytes = take(size);
        if (bytes.size() != size)
            return false;
        value = 0;
        for (auto byte : bytes)
            value = (value << 8) | byte;
        return true;
    };
    // 0x60 plus the length is the head of a short text, which holds for keys of up to 23 bytes.
    // "id" must arrive as 62 69 64.
    auto key = [&](std::string_view expected) {
        auto bytes = take(1 + expected.size());
        return bytes.size() == 1 + expected.size() && bytes[0] == 0x60 + expected.size()
            && std::equal(expected.begin(), expected.end(), bytes.begin() + 1);
    };
    OutputPartHead head;
    auto first = take(1);
    // The members are matched in the order encodeReplyFrame writes them, so "part" ahead of "id"
    // is refused.
    if (first.size() != 1 || first[0] != 0xa2 || !key("id"))
        return Result::failure("part is not {\"id\", \"part\"}");
    auto initial = take(1);
    if (initial.empty() || !number(initial[0], 0, head.id))
        return Result::failure("part has no unsigned \"id\"");
    if (!key("part"))
        return Result::failure("part is not {\"id\", \"part\"}");
    initial = take(1);
    // The size is what the header claims and is not compared with the payload here, so the head
    // can be decoded before the whole piece is there.
    if (initial.empty() || !number(initial[0], 2, head.size))
        return Result::failure("\"part\" is not a byte string");
    head.headSize = at;
    return head;
}

Expected<OutputPart> decodeOutputPart(std::span<const std::uint8_t> payload)
{
    auto head = decodeOutputPartHead(payload);
    if (!head)
        return Expected<OutputPart>::failure(head.error());
    // headSize counts bytes already taken from this payload, so the subtraction cannot wrap. A
    // piece cut short and one with bytes behind it both fail.
    if (head->size != payload.size() - head->headSize)
        return Expected<OutputPart>::failure("\"part\" does not end with the frame");
    return OutputPart { head->id, payload.subspan(head->headSize) };
}

// Decodes the full map to get at the id, but checks neither the values nor the error; a reply that
// passes here can still fail in decodeReply.
Expected<std::uint64_t> peekReplyId(std::span<const std::uint8_t> payload)
{
    auto document = parseMap(payload, { "id", "values", "error" });
    if (!document)
        return Expected<std::uint64_t>::failure(document.error());
    return (*document)["id"].get<std::uint64_t>();
}

Expected<Reply> decodeReply(std::span<const std::uint8_t> payload, Operation op)
{
    // The lambda ignores the id, so a reply with any id is read as an answer to `op`; comparing
    // ids is left to the caller.
    return decodeReply(payload, [op](std::uint64_t) { return std::optional(op); });
}

Expected<Reply> decodeReply(std::span<const std::uint8_t> payload,
    const std::function<std::optional<Operation>(std::uint64_t id)>& operationForId)
{
    using Result = Expected<Reply>;
    auto document = parseMap(payload, { "id", "values", "error" });
    if (!document)
        return Result::failure(document.error());
    // The operation must be known first, since it decides how many values are expected and of what
    // kind.
    auto found = operationForId((*document)["id"].get<std::uint64_t>());
    if (!found)
        return Result::failure("reply to no request");
    const Operation op = *found;
    Reply reply;
    reply.id = (*document)["id"].get<std::uint64_t>();

    json& values = (*document)["values"];
    if (!values.is_array())
        return Result::failure("\"values\" is not an array");
    if (values.size() != replyValueCount(op))
        return Result::failure(std::string(selector(op)) + " replies with "
            + std::to_string(replyValueCount(op)) + " values, got " + std::to_string(values.size()));
    for (auto& value : values) {
        auto decoded = decodeValue(value, op);
        if (!decoded)
            return Result::failure(decoded.error());
        reply.values.push_back(std::move(*decoded));
    }

    const json& error = (*document)["error"];
    if (!error.is_null()) {
        // Three members, with the three names found below, rule out any extra one.
        if (!error.is_object() || error.size() != 3)
            return Result::failure("\"error\" is not an error map");
        auto domain = error.find("domain");
        auto code = error.find("code");
        auto description = error.find("description");
        if (domain == error.end() || !domain->is_string() || description == error.end()
            || !description->is_string() || code == error.end() || !code->is_number_integer())
            return Result::failure("\"error\" is not an error map");
        // is_number_integer is also true for unsigned values, and one above 2^63 - 1 would turn
        // negative in the conversion to int64_t.
        if (code->is_number_unsigned()
            && code->get<std::uint64_t>()
                > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Result::failure("error code out of range");
        reply.error = ErrorValue { domain->get<std::string>(), code->get<std::int64_t>(),
            description->get<std::string>() };
    }
    return reply;
}

// The shifts give big-endian order on any machine: 70000 is 0x00011170 and becomes 00 01 11 70.
// The size must fit in 32 bits, as the cast keeps no more.
std::array<std::uint8_t, kFrameHeaderSize> frameHeader(std::size_t payloadSize)
{
    auto size = static_cast<std::uint32_t>(payloadSize);
    return { static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size) };
}

Bytes frame(const Bytes& payload)
{
    Bytes out(kFrameHeaderSize + payload.size());
    auto header = frameHeader(payload.size());
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
    return out;
}

Expected<std::size_t> payloadLength(std::span<const std::uint8_t, kFrameHeaderSize> header, std::size_t limit)
{
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // give a negative number.
    std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16)
        | (std::size_t(header[2]) << 8) | std::size_t(header[3]);
    // A length equal to the limit is accepted. The header alone is needed, so a caller can refuse
    // a frame before making room for its payload.
    if (length > limit)
        return Expected<std::size_t>::failure(
            "frame of " + std::to_string(length) + " bytes is over the limit of " + std::to_string(limit));
    if (length == 0)
        return Expected<std::size_t>::failure("empty frame");
    return length;
}

const AuthToken& authOf(const Request& request)
{
    // The function returns a reference, so the absent token must outlive the call. Otherwise the
    // result points into `request` and is valid only as long as that is.
    static const AuthToken none;
    return std::visit(
        [](const auto& a) -> const AuthToken& {
            if constexpr (requires { a.auth; })
                return a.auth;
            else
                return none;
        },
        request.arguments);
}

std::optional<Reply> refusalReply(const Request& request, ErrorValue error)
{
    // Argument types without a `names` member count as 0; the choice is made at compile time for
    // each type.
    const std::size_t names = std::visit(
        [](const auto& a) -> std::size_t {
            if constexpr (requires { a.names; })
                return a.names.size();
            else
                return 0;
        },
        request.arguments);
    Reply reply { request.id, {}, std::move(error) };
    switch (commandRow(request.operation()).refusal) {
    case Refusal::zeroStatuses:
        // One zero for each requested name keeps the array as long as a caller expects: three
        // names give {0, 0, 0}.
        reply.values.emplace_back(StatusArray(names, 0));
        return reply;
    case Refusal::noOutput:
        // The null output is still a value, which decodeReply needs to find exactly one for
        // execShellCommand.
        reply.values.emplace_back(std::monostate());
        return reply;
    case Refusal::error:
    case Refusal::needsNoRight:
        return reply;
    case Refusal::nothing:
        return std::nullopt;
    }
    return std::nullopt;
}

void dispatch(Request request, HelperToolProtocol& target, std::function<void(Reply)> send)
{
    // The callbacks hold their own copies of the id and of `send`, so the target may reply after
    // dispatch has returned and `request` is gone. Whatever `send` refers to must live until then.
    const std::uint64_t id = request.id;
    auto replyWith = [id, send](std::vector<ReplyValue> values, OptionalError error) {
        send(Reply { id, std::move(values), std::move(error) });
    };
    // The arguments are moved into the call, so `request` is used up. unloadHelperWithAuth takes
    // no callback, and `send` is never called for it.
    std::visit(
        [&](auto&& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, ConnectWithEndpointArgs>)
                target.connectWithEndpointReply(
                    [replyWith](std::string endpoint) { replyWith({ std::move(endpoint) }, {}); });
            else if constexpr (std::is_same_v<A, GetVersionArgs>)
                target.getVersionWithReply(
                    [replyWith](std::string version) { replyWith({ std::move(version) }, {}); });
            else if constexpr (std::is_same_v<A, LoadAgentsArgs>)
                target.loadAgentsWithPath(std::move(a.path), std::move(a.names), std::move(a.startFlags),
                    std::move(a.auth), [replyWith](StatusArray statuses, OptionalError error) {
                        replyWith({ std::move(statuses) }, std::move(error));
                    });
            else if constexpr (std::is_same_v<A, UnloadAgentsArgs>)
                target.unloadAgents(std::move(a.path), std::move(a.auth),
                    [replyWith](OptionalError error) { replyWith({}, std::move(error)); });
            else if constexpr (std::is_same_v<A, UninstallArgs>)
                target.uninstall(std::move(a.path), std::move(a.auth),
                    [replyWith](OptionalError error) { replyWith({}, std::move(error)); });
            else if constexpr (std::is_same_v<A, CheckAgentStatusArgs>)
                target.checkAgentStatusWithNames(std::move(a.names), std::move(a.auth),
                    [replyWith](StatusArray statuses, OptionalError error) {
                        replyWith({ std::move(statuses) }, std::move(error));
                    });
            else if constexpr (std::is_same_v<A, SetUseClientCertificatesArgs>)
                target.setUseClientCertificates(a.flag, std::move(a.auth),
                    [replyWith](OptionalError error) { replyWith({}, std::move(error)); });
            else if constexpr (std::is_same_v<A, ExecShellCommandArgs>)
                target.execShellCommand(std::move(a.command), std::move(a.auth),
                    [replyWith](std::optional<std::string> output, OptionalError error) {
                        // An absent output becomes an explicit null rather than an empty list, so
                        // the reply still carries one value.
                        ReplyValue value
                            = output ? ReplyValue(std::move(*output)) : ReplyValue(std::monostate());
                        replyWith({ std::move(value) }, std::move(error));
                    });
            else
                target.unloadHelperWithAuth(std::move(a.auth));
        },
        request.arguments);
}

} // namespace orvane::wire
