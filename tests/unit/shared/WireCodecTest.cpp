#include "shared/WireCodec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace orvane;
using namespace orvane::wire;

// Readable, byte-exact texts of decoded values, so that a mismatch shows what differs.
std::string shown(const std::string& text)
{
    // Printable ASCII stays as it is and other bytes become two hex digits: a newline, 0x0a, gives
    // \x0a. Quote and backslash are escaped too, so a text that spells out \x0a is shown as
    // \x5cx0a and cannot pass for a real newline.
    static const char* digits = "0123456789abcdef";
    std::string out = "\"";
    // The unsigned type matters: with a signed char, 0xff would be -1 and the shift below would
    // give a negative index into digits.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out + "\"";
}

std::string listed(const Strings& texts)
{
    // The comma after every element keeps an empty list, [], apart from a list with one empty
    // text, ["",].
    std::string out = "[";
    for (const auto& text : texts)
        out += shown(text) + ",";
    return out + "]";
}

std::string authText(const AuthToken& auth)
{
    // An absent token and an empty one are different on the wire, null against a byte string of
    // length zero, so they get different texts: none and bytes"".
    if (!auth)
        return "none";
    std::string bytes(auth->begin(), auth->end());
    return "bytes" + shown(bytes);
}

std::string describeArguments(const Arguments& arguments)
{
    // The visitor picks its branch at compile time from the alternative's type. The last else
    // takes whatever the tests before it did not match, here UnloadHelperArgs; a new alternative
    // with an auth member would compile and be described as unloadHelper unless it gets its own
    // branch.
    return std::visit(
        [](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, ConnectWithEndpointArgs>)
                return "connectWithEndpoint()";
            else if constexpr (std::is_same_v<A, GetVersionArgs>)
                return "getVersion()";
            else if constexpr (std::is_same_v<A, LoadAgentsArgs>)
                return "loadAgents(" + shown(a.path) + " " + listed(a.names) + " " + listed(a.startFlags)
                    + " " + authText(a.auth) + ")";
            else if constexpr (std::is_same_v<A, UnloadAgentsArgs>)
                return "unloadAgents(" + shown(a.path) + " " + authText(a.auth) + ")";
            else if constexpr (std::is_same_v<A, UninstallArgs>)
                return "uninstall(" + shown(a.path) + " " + authText(a.auth) + ")";
            else if constexpr (std::is_same_v<A, CheckAgentStatusArgs>)
                return "checkAgentStatus(" + listed(a.names) + " " + authText(a.auth) + ")";
            else if constexpr (std::is_same_v<A, SetUseClientCertificatesArgs>)
                return std::string("setUseClientCertificates(") + (a.flag ? "true" : "false") + " "
                    + authText(a.auth) + ")";
            else if constexpr (std::is_same_v<A, ExecShellCommandArgs>)
                return "execShellCommand(" + shown(a.command) + " " + authText(a.auth) + ")";
            else
                return "unloadHelper(" + authText(a.auth) + ")";
        },
        arguments);
}

std::string describeRequest(const Request& request)
{
    return "#" + std::to_string(request.id) + " " + describeArguments(request.arguments);
}

std::string describeValues(const std::vector<ReplyValue>& values)
{
    // Each value ends with a semicolon, so a reply without values, [], differs from one that holds
    // a single empty value, [none;]. Operations without a result use the first form, a command
    // without output the second.
    std::string out = "[";
    for (const auto& value : values) {
        if (std::holds_alternative<std::monostate>(value)) {
            out += "none";
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            out += shown(*text);
        } else {
            out += "statuses(";
            for (auto status : std::get<StatusArray>(value))
                out += std::to_string(status) + ",";
            out += ")";
        }
        out += ";";
    }
    return out + "]";
}

std::string describeReply(const Reply& reply)
{
    return "#" + std::to_string(reply.id) + " " + describeValues(reply.values) + " " + describe(reply.error);
}

Bytes cbor(const json& document)
{
    return json::to_cbor(document);
}

json requestDocument(json id, json op, json args)
{
    // Each inner pair starts with a text, so nlohmann::json makes an object of the list, not an
    // array. Its keys are stored sorted, which fixes the order in which to_cbor writes them: args,
    // id, op.
    return { { "id", std::move(id) }, { "op", std::move(op) }, { "args", std::move(args) } };
}

json replyDocument(json id, json values, json error)
{
    // Sorted keys put "error" first, then "id", then "values". The byte comparison of replies
    // depends on this order, and it leaves the values at the end of the payload.
    return { { "id", std::move(id) }, { "values", std::move(values) }, { "error", std::move(error) } };
}

json errorDocument(json domain, json code, json description)
{
    return { { "domain", std::move(domain) }, { "code", std::move(code) },
        { "description", std::move(description) } };
}

Bytes token(std::size_t size = kAuthorizationTokenSize)
{
    // The bytes count up from 0xe0, so token(31) runs from 0xe0 to 0xfe. All differ, which exposes
    // a lost or swapped byte, and none is ASCII, which exposes handling as plain text.
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t { 0xe0 });
    return bytes;
}

const std::string kResources = "/Applications/Orvane Tamrix.app/Contents/Resources";
const Strings kLabels = { "com.kestrum.orvane.coordinator.agent", "com.kestrum.orvane.mqttmanager.agent" };

// Pairs a typed request with the argument array it must become, written out by hand so that the
// encoder is not checked against itself.
struct RequestCase {
    const char* name;
    Request request;
    // The "args" array that the wire must carry.
    json args;
};

// Covers each of the nine operations, and those that take a token both with and without one. The
// wire form test, the argument count test and the dispatch test all run over this list, so a case
// added here must suit all three.
std::vector<RequestCase> requestCases()
{
    // A json::binary value is written as a CBOR byte string. Passing the vector directly would
    // give an array of numbers, which the decoder refuses as a token.
    const json auth = json::binary(token());
    return {
        { "connectWithEndpoint", { 1, ConnectWithEndpointArgs {} }, json::array() },
        { "getVersion", { 2, GetVersionArgs {} }, json::array() },
        { "loadAgents with auth", { 3, LoadAgentsArgs { kResources, kLabels, { "true", "false" }, token() } },
            json::array({ kResources, kLabels, { "true", "false" }, auth }) },
        { "loadAgents without auth, no names", { 4, LoadAgentsArgs { "", {}, {}, std::nullopt } },
            json::array({ "", json::array(), json::array(), nullptr }) },
        { "unloadAgents with auth", { 5, UnloadAgentsArgs { kResources, token() } },
            json::array({ kResources, auth }) },
        { "unloadAgents without auth", { 6, UnloadAgentsArgs { kResources, std::nullopt } },
            json::array({ kResources, nullptr }) },
        { "uninstall with auth", { 7, UninstallArgs { kResources, token() } },
            json::array({ kResources, auth }) },
        { "uninstall without auth", { 8, UninstallArgs { kResources, std::nullopt } },
            json::array({ kResources, nullptr }) },
        { "checkAgentStatus with auth", { 9, CheckAgentStatusArgs { kLabels, token() } },
            json::array({ kLabels, auth }) },
        { "checkAgentStatus without auth", { 10, CheckAgentStatusArgs { {}, std::nullopt } },
            json::array({ json::array(), nullptr }) },
        { "setUseClientCertificates true with auth", { 11, SetUseClientCertificatesArgs { true, token() } },
            json::array({ true, auth }) },
        { "setUseClientCertificates false without auth",
            { 12, SetUseClientCertificatesArgs { false, std::nullopt } }, json::array({ false, nullptr }) },
        { "execShellCommand with auth", { 13, ExecShellCommandArgs { "ls -l '/tmp/a b'", token() } },
            json::array({ "ls -l '/tmp/a b'", auth }) },
        { "execShellCommand without auth", { 14, ExecShellCommandArgs { "", std::nullopt } },
            json::array({ "", nullptr }) },
        // Texts travel byte for byte; the daemon, not the codec, judges them.
        { "execShellCommand with NUL and 0xff",
            { 15, ExecShellCommandArgs { std::string("a\0b\xff", 4), token() } },
            json::array({ std::string("a\0b\xff", 4), auth }) },
        { "unloadHelper with auth", { 16, UnloadHelperArgs { token() } }, json::array({ auth }) },
        { "unloadHelper without auth", { 17, UnloadHelperArgs { std::nullopt } }, json::array({ nullptr }) },
        // A token of the wrong length still arrives, so that the daemon can refuse it.
        { "unloadHelper with a short token", { 18, UnloadHelperArgs { token(31) } },
            json::array({ json::binary(token(31)) }) },
        { "unloadHelper with an empty token", { 19, UnloadHelperArgs { Bytes {} } },
            json::array({ json::binary(Bytes {}) }) },
        { "largest id", { std::numeric_limits<std::uint64_t>::max(), GetVersionArgs {} }, json::array() },
    };
}

TEST(WireCodecTest, EveryRequestHasItsWireFormAndRoundTrips)
{
    for (const auto& c : requestCases()) {
        SCOPED_TRACE(c.name);
        // Two checks in sequence: an independent CBOR reader must see the expected document, then
        // our decoder must give back the request. The round trip alone would pass if encoder and
        // decoder shared the same mistake.
        const Bytes payload = encodeRequest(c.request);
        EXPECT_EQ(json::from_cbor(payload),
            requestDocument(c.request.id, std::string(selector(c.request.operation())), c.args));

        const auto decoded = decodeRequest(payload);
        // Must stop this test on failure, as the lines below dereference the result.
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->operation(), c.request.operation());
        EXPECT_EQ(describeRequest(*decoded), describeRequest(c.request));
    }
}

TEST(WireCodecTest, SelectorsAreTheNineOperationsInOrder)
{
    // The index in this list is the numeric value of the Operation, so reordering the enum breaks
    // the test. The texts are what "op" carries and are matched letter by letter, including
    // "replay:" where two of them have it.
    const std::vector<std::string_view> expected = { "connectWithEndpointReply:", "getVersionWithReply:",
        "loadAgentsWithPath:names:startFlags:auth:reply:", "unloadAgents:auth:reply:",
        "uninstall:auth:withReply:", "checkAgentStatusWithNames:auth:reply:",
        "setUseClientCertificates:auth:replay:", "execShellCommand:auth:replay:", "unloadHelperWithAuth:" };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto op = static_cast<Operation>(i);
        EXPECT_EQ(selector(op), expected[i]);
        EXPECT_EQ(operationForSelector(expected[i]), op);
        // Only unloadHelper goes unanswered; a client that waited for its reply would wait in
        // vain.
        EXPECT_EQ(hasReply(op), op != Operation::unloadHelper);
    }
    // The whole selector must match: without its final colon the same name is unknown.
    EXPECT_EQ(operationForSelector("getVersionWithReply"), std::nullopt);
}

// The operation is listed beside the reply because the payload does not name it. decodeReply needs
// it from the caller to know how many values to expect and of which type.
struct ReplyCase {
    const char* name;
    Operation op;
    Reply reply;
};

// Besides ordinary answers, the cases reach the different widths of CBOR lengths and integers. A
// text of 24 bytes is the shortest whose length no longer fits in the first byte, 300 bytes need a
// two-byte length, and the id 70000, above 65535, needs four bytes. Operations without a result
// have an empty values list, while exec without output holds one empty value.
std::vector<ReplyCase> replyCases()
{
    // CBOR stores a negative number n as -1 - n, so the smallest code travels as
    // 9223372036854775807 with a negative type. Both ends of the range must survive that
    // conversion.
    const auto maxCode = std::numeric_limits<std::int64_t>::max();
    const auto minCode = std::numeric_limits<std::int64_t>::min();
    return {
        { "endpoint", Operation::connectWithEndpoint, { 1, { std::string("/var/run/helper.sock") }, {} } },
        { "version", Operation::getVersion, { 2, { std::string("1440") }, {} } },
        { "load statuses", Operation::loadAgents, { 3, { StatusArray { 0, 1, 2 } }, {} } },
        { "load statuses with a script error", Operation::loadAgents,
            { 4, { StatusArray { 0, 0 } }, ErrorValue::posix(2) } },
        { "check with an authorization error", Operation::checkAgentStatus,
            { 5, { StatusArray {} }, ErrorValue::osStatus(-60005) } },
        { "check statuses", Operation::checkAgentStatus, { 6, { StatusArray { 2, 2, 1 } }, {} } },
        { "unload agents, no error", Operation::unloadAgents, { 7, {}, {} } },
        { "unload agents, exit status", Operation::unloadAgents, { 8, {}, ErrorValue::posix(1) } },
        { "uninstall, malformed token", Operation::uninstall, { 9, {}, ErrorValue::osStatus(-50) } },
        { "client certificates, no error", Operation::setUseClientCertificates, { 10, {}, {} } },
        { "client certificates, transport error", Operation::setUseClientCertificates,
            { 11, {}, ErrorValue::transport(XPCConnectionInvalid, "Couldn’t communicate with a helper") } },
        { "exec output", Operation::execShellCommand, { 12, { std::string("line one\nGrüße ✓\n") }, {} } },
        { "exec no output", Operation::execShellCommand, { 13, { std::monostate {} }, {} } },
        { "exec refused", Operation::execShellCommand,
            { 14, { std::monostate {} }, ErrorValue::osStatus(-60007) } },
        { "largest code", Operation::uninstall, { 15, {}, ErrorValue { "D", maxCode, "" } } },
        { "smallest code", Operation::uninstall, { 16, {}, ErrorValue { "", minCode, "x" } } },
        { "longer lengths", Operation::execShellCommand, { 70000, { std::string(300, 'a') }, {} } },
        { "largest id", Operation::getVersion,
            { std::numeric_limits<std::uint64_t>::max(), { std::string(24, 'v') }, {} } },
    };
}

TEST(WireCodecTest, EveryReplyRoundTripsForItsOperation)
{
    for (const auto& c : replyCases()) {
        SCOPED_TRACE(c.name);
        const Bytes payload = encodeReply(c.reply);
        const auto decoded = decodeReply(payload, c.op);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(describeReply(*decoded), describeReply(c.reply));

        // The id has to be readable without knowing the operation, so peekReplyId gets the payload
        // alone.
        const auto id = peekReplyId(payload);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(*id, c.reply.id);
    }
}

TEST(WireCodecTest, RepliesHaveTheirWireForm)
{
    // The status array is a single value, so it appears nested on the wire: "values" is [[2, 0]],
    // not [2, 0]. Statuses and an error can travel in the same reply.
    const Reply failed { 21, { StatusArray { 2, 0 } }, ErrorValue::osStatus(-60005) };
    EXPECT_EQ(json::from_cbor(encodeReply(failed)),
        replyDocument(21, json::array({ json::array({ 2, 0 }) }),
            errorDocument("NSOSStatusErrorDomain", -60005, failed.error->localizedDescription)));

    // No output still fills its place in "values" with a null, giving [null]; a missing error is a
    // null member, not a missing one.
    const Reply silent { 22, { std::monostate {} }, std::nullopt };
    EXPECT_EQ(json::from_cbor(encodeReply(silent)), replyDocument(22, json::array({ nullptr }), nullptr));

    // Byte for byte what a peer that builds the document first would send.
    for (const auto& c : replyCases()) {
        SCOPED_TRACE(c.name);
        // Rebuilds the document from the typed values, with null for an empty one, so that the
        // expected bytes owe nothing to the encoder under test.
        json values = json::array();
        for (const auto& value : c.reply.values) {
            if (const auto* text = std::get_if<std::string>(&value))
                values.push_back(*text);
            else if (const auto* statuses = std::get_if<StatusArray>(&value))
                values.push_back(*statuses);
            else
                values.push_back(nullptr);
        }
        const json error = c.reply.error
            ? errorDocument(c.reply.error->domain, c.reply.error->code, c.reply.error->localizedDescription)
            : json(nullptr);
        // Comparing bytes is stricter than comparing documents: a different key order or an
        // integer written wider than needed would decode to the same document and still fail here.
        EXPECT_EQ(encodeReply(c.reply), json::to_cbor(replyDocument(c.reply.id, values, error)));
    }
}

// One payload that must be refused. Checking a part of the error text proves that it failed for
// the intended reason and not on some earlier check.
struct Rejection {
    std::string name;
    Bytes payload;
    // A part of the error text that names what is wrong (arguments count from 1).
    std::string mentions;
};

// A template so that the results of decodeRequest and decodeReply, which hold different types,
// share the same three checks: refused, with an error text, and with the expected words somewhere
// in it.
template <typename T> void expectRejected(const Rejection& c, const Expected<T>& decoded)
{
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().empty());
    EXPECT_NE(decoded.error().find(c.mentions), std::string::npos) << "error: " << decoded.error();
}

Bytes deeplyNested(std::size_t depth)
{
    Bytes bytes(depth, 0x81); // an array of one element, again and again
    // The closing 0x00 is the number zero, which makes the nesting complete and well formed. So
    // the depth itself has to be the reason for the refusal; a decoder that recursed once per
    // level could exhaust the stack at depth 100000.
    bytes.push_back(0x00);
    return bytes;
}

// The cases go from the outside in: broken bytes, a wrong top level, wrong members, then arguments
// of the wrong type. Most start from a correct request and change one thing, so that the check
// named in the error is the one that must catch it.
std::vector<Rejection> hostileRequests()
{
    const std::string load(selectors::loadAgents);
    const std::string check(selectors::checkAgentStatus);
    const std::string flag(selectors::setUseClientCertificates);
    const std::string exec(selectors::execShellCommand);
    const std::string unload(selectors::unloadHelper);
    const json auth = json::binary(token());
    const json labels = kLabels;
    // These are plain texts, not pairs, so nlohmann::json makes an array of two strings here.
    const json flags = { "true", "false" };
    const json valid = requestDocument(1, std::string(selectors::getVersionWithReply), json::array());
    // Takes the document by copy, so the valid one stays as it was for the next case. Assigning
    // through the key replaces a member or adds a new one; "auth" makes a fourth member.
    auto with = [](json document, const char* key, json value) {
        document[key] = std::move(value);
        return document;
    };
    // Removing "args" alone fails on the number of members. To reach the check of the name, a case
    // removes "args" and adds "argz", which keeps the count at three.
    auto without = [](json document, const char* key) {
        document.erase(key);
        return document;
    };
    Bytes trailing = cbor(valid);
    // On its own 0x00 is a complete CBOR number, so only its place after the end of the request
    // makes it wrong.
    trailing.push_back(0x00);

    // In the byte cases, 0x5a announces a byte string with a four-byte length and 0x9b an array
    // with an eight-byte count, both far more than the payload holds. 0xc0 is a tag in front of an
    // empty text, and 0xff a break with nothing open. An argument error counts from 1, so "names"
    // in loadAgents is argument 2.
    return {
        { "empty payload", {}, "does not decode" },
        { "garbage bytes", { 0x13, 0x37, 0xff, 0x00, 0x42 }, "does not decode" },
        { "a lone break byte", { 0xff }, "does not decode" },
        { "a byte after a valid request", trailing, "does not decode" },
        { "a byte string announcing 4 GiB", { 0x5a, 0xff, 0xff, 0xff, 0xff, 0x00 }, "does not decode" },
        { "an array announcing 2^64 elements", { 0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },
            "does not decode" },
        { "a tagged value", { 0xc0, 0x60 }, "does not decode" },
        { "arrays nested 100000 deep", deeplyNested(100000), "nests deeper" },
        { "arguments nested 9 deep", cbor(requestDocument(1, exec, json::parse("[[[[[[[[[]]]]]]]]]"))),
            "nests deeper" },
        { "an array", cbor(json::array({ 1, std::string(selectors::getVersionWithReply), json::array() })),
            "not a map" },
        { "a text", cbor(std::string(selectors::getVersionWithReply)), "not a map" },
        { "null", cbor(nullptr), "not a map" },
        { "an extra member", cbor(with(valid, "auth", auth)), "members" },
        { "no \"args\"", cbor(without(valid, "args")), "members" },
        { "\"args\" misspelt", cbor(with(without(valid, "args"), "argz", json::array())), "no \"args\"" },
        { "\"id\" negative", cbor(with(valid, "id", -1)), "\"id\"" },
        { "\"id\" a text", cbor(with(valid, "id", "1")), "\"id\"" },
        { "\"id\" a float", cbor(with(valid, "id", 1.0)), "\"id\"" },
        { "\"id\" null", cbor(with(valid, "id", nullptr)), "\"id\"" },
        { "unknown \"op\"", cbor(with(valid, "op", "rm -rf /")), "unknown operation" },
        { "\"op\" without its colon", cbor(with(valid, "op", "getVersionWithReply")), "unknown operation" },
        { "\"op\" in other case", cbor(with(valid, "op", "getversionwithreply:")), "unknown operation" },
        { "\"op\" a number", cbor(with(valid, "op", 1)), "\"op\" is not a text" },
        { "\"op\" a byte string", cbor(with(valid, "op", json::binary({ 'g', 'e', 't' }))),
            "\"op\" is not a text" },
        { "\"args\" a map", cbor(with(valid, "args", json::object())), "not an array" },
        { "\"args\" null", cbor(with(valid, "args", nullptr)), "not an array" },
        { "path an array",
            cbor(requestDocument(1, load, json::array({ json::array({ kResources }), labels, flags, auth }))),
            "argument 1 is not a text" },
        { "names a text where an array belongs",
            cbor(requestDocument(1, load, json::array({ kResources, kLabels[0], flags, auth }))),
            "argument 2 is not a text array" },
        { "names holding a number",
            cbor(requestDocument(
                1, load, json::array({ kResources, json::array({ kLabels[0], 1 }), flags, auth }))),
            "argument 2 is not a text array" },
        { "start flags holding booleans",
            cbor(requestDocument(
                1, load, json::array({ kResources, labels, json::array({ true, false }), auth }))),
            "argument 3 is not a text array" },
        { "load auth a text",
            cbor(requestDocument(1, load, json::array({ kResources, labels, flags, "auth" }))),
            "argument 4 is not a byte string" },
        { "status names holding null",
            cbor(requestDocument(1, check, json::array({ json::array({ nullptr }), auth }))),
            "argument 1 is not a text array" },
        { "flag as text", cbor(requestDocument(1, flag, json::array({ "true", auth }))),
            "argument 1 is not a boolean" },
        { "flag as a number", cbor(requestDocument(1, flag, json::array({ 1, auth }))),
            "argument 1 is not a boolean" },
        { "command a byte string",
            cbor(requestDocument(1, exec, json::array({ json::binary({ 'l', 's' }), auth }))),
            "argument 1 is not a text" },
        { "auth as text", cbor(requestDocument(1, exec, json::array({ "ls", std::string(32, 'a') }))),
            "argument 2 is not a byte string" },
        { "auth as an array of numbers", cbor(requestDocument(1, exec, json::array({ "ls", token() }))),
            "argument 2 is not a byte string" },
        { "auth as a boolean", cbor(requestDocument(1, unload, json::array({ true }))),
            "argument 1 is not a byte string" },
    };
}

TEST(WireCodecTest, HostileRequestsAreRejected)
{
    for (const auto& c : hostileRequests()) {
        expectRejected(c, decodeRequest(c.payload));
    }
}

TEST(WireCodecTest, OneArgumentTooFewOrTooManyIsRejected)
{
    for (const auto& c : requestCases()) {
        const std::string op(selector(c.request.operation()));
        // Starts as a copy of the right arguments; the null added next makes it one too many. For
        // unloadAgents that gives "takes 2 arguments, got 3".
        std::vector<std::pair<std::string, json>> wrongCounts = { { ", one too many", c.args } };
        wrongCounts[0].second.push_back(nullptr);
        // Operations without arguments, such as getVersion, have nothing to remove and are tried
        // only with one too many.
        if (!c.args.empty()) {
            json fewer = c.args;
            fewer.erase(fewer.size() - 1);
            wrongCounts.emplace_back(", one too few", std::move(fewer));
        }
        for (const auto& [suffix, args] : wrongCounts) {
            // The message must carry both counts, the expected one from the case and the one
            // actually sent.
            const Rejection r { c.name + suffix, cbor(requestDocument(1, op, args)),
                "takes " + std::to_string(c.args.size()) + " arguments, got " + std::to_string(args.size()) };
            expectRejected(r, decodeRequest(r.payload));
        }
    }
}

// A frame cut short anywhere, as a broken connection leaves it, is refused.
TEST(WireCodecTest, EveryPrefixOfAValidFrameIsRejected)
{
    // This request holds texts, text arrays and a byte string, so the cuts fall inside each of
    // these and also between them.
    const Bytes request
        = encodeRequest({ 7, LoadAgentsArgs { kResources, kLabels, { "true", "false" }, token() } });
    // Runs from the empty payload to one byte short of the whole; the full size is left out
    // because it would decode.
    for (std::size_t size = 0; size < request.size(); ++size) {
        // The span hides the rest of the buffer without removing it. A decoder that read past the
        // span's end would find the real bytes there, succeed, and fail this check.
        const auto decoded = decodeRequest(std::span(request.data(), size));
        EXPECT_FALSE(decoded) << "request prefix of " << size << " bytes";
        EXPECT_FALSE(decoded.error().empty());
    }
    // Decoded below as a loadAgents reply, since that operation expects the one status array it
    // holds.
    const Bytes reply = encodeReply({ 7, { StatusArray { 2, 1 } }, ErrorValue::osStatus(-60005) });
    for (std::size_t size = 0; size < reply.size(); ++size) {
        const auto decoded = decodeReply(std::span(reply.data(), size), Operation::loadAgents);
        EXPECT_FALSE(decoded) << "reply prefix of " << size << " bytes";
        EXPECT_FALSE(decoded.error().empty());
    }
}

// Adds the operation under which the payload is decoded: the same values can be right for one
// operation and wrong for another.
struct ReplyRejection {
    Rejection rejection;
    Operation op;
};

// The cases on a bad error map use uninstall, which expects no values. An empty "values" array is
// then correct, and the error map is the only thing left to refuse.
std::vector<ReplyRejection> hostileReplies()
{
    const json noError = nullptr;
    const json osError = errorDocument("NSOSStatusErrorDomain", -60005, "denied");
    // Wraps values and error in an otherwise correct reply with id 1.
    auto reply
        = [](json values, json error) { return cbor(replyDocument(1, std::move(values), std::move(error))); };
    // Works on a copy of a correct error map, so each case spoils one member only. The largest
    // code tried is 1 << 63, or 9223372036854775808, one more than a signed 64-bit integer can
    // hold.
    auto errorWith = [&osError](const char* key, json value) {
        json error = osError;
        error[key] = std::move(value);
        return error;
    };
    json extraMember = osError;
    // A fourth member is refused even though the three expected ones are present and correct.
    extraMember["userInfo"] = json::object();
    json noDescription = osError;
    noDescription.erase("description");
    // An encoded request also has three members, so it passes as far as the names and is refused
    // because "values" is missing.
    return {
        { { "garbage bytes", { 0xde, 0xad, 0xbe, 0xef }, "does not decode" }, Operation::getVersion },
        { { "arrays nested 100000 deep", deeplyNested(100000), "nests deeper" }, Operation::getVersion },
        { { "not a map", cbor(json::array({ 1, json::array(), nullptr })), "not a map" },
            Operation::getVersion },
        { { "a request", encodeRequest({ 1, GetVersionArgs {} }), "no \"values\"" }, Operation::getVersion },
        { { "\"id\" negative", cbor(replyDocument(-1, json::array({ "1440" }), noError)), "\"id\"" },
            Operation::getVersion },
        { { "\"values\" a text", reply("1440", noError), "\"values\" is not an array" },
            Operation::getVersion },
        { { "version missing", reply(json::array(), noError), "replies with 1 values, got 0" },
            Operation::getVersion },
        { { "a value where none belongs", reply(json::array({ nullptr }), noError),
              "replies with 0 values, got 1" },
            Operation::unloadAgents },
        { { "version a number", reply(json::array({ 1440 }), noError), "not a text" },
            Operation::getVersion },
        { { "endpoint null", reply(json::array({ nullptr }), noError), "not a text" },
            Operation::connectWithEndpoint },
        { { "statuses a text", reply(json::array({ "2" }), noError), "not a status array" },
            Operation::loadAgents },
        { { "status a text", reply(json::array({ json::array({ "2" }) }), noError), "not unsigned" },
            Operation::loadAgents },
        { { "status negative", reply(json::array({ json::array({ -1 }) }), noError), "not unsigned" },
            Operation::checkAgentStatus },
        { { "status a float", reply(json::array({ json::array({ 1.5 }) }), noError), "not unsigned" },
            Operation::checkAgentStatus },
        { { "output a number", reply(json::array({ 0 }), noError), "not a text or null" },
            Operation::execShellCommand },
        { { "error a text", reply(json::array(), "denied"), "error map" }, Operation::uninstall },
        { { "error without description", reply(json::array(), noDescription), "error map" },
            Operation::uninstall },
        { { "error with an extra member", reply(json::array(), extraMember), "error map" },
            Operation::uninstall },
        { { "error domain null", reply(json::array(), errorWith("domain", nullptr)), "error map" },
            Operation::uninstall },
        { { "error code a float", reply(json::array(), errorWith("code", -50.0)), "error map" },
            Operation::uninstall },
        { { "error code a text", reply(json::array(), errorWith("code", "-50")), "error map" },
            Operation::uninstall },
        { { "error code over the largest signed",
              reply(json::array(), errorWith("code", std::uint64_t { 1 } << 63)), "out of range" },
            Operation::uninstall },
    };
}

TEST(WireCodecTest, HostileRepliesAreRejected)
{
    for (const auto& [c, op] : hostileReplies()) {
        expectRejected(c, decodeReply(c.payload, op));
    }
    // A request does have an "id", but that is not enough: peekReplyId must refuse a payload that
    // is not a reply.
    const auto id = peekReplyId(encodeRequest({ 1, GetVersionArgs {} }));
    EXPECT_FALSE(id);
    EXPECT_FALSE(id.error().empty());
}

TEST(WireCodecTest, FrameHeaderIsTheBigEndianPayloadLength)
{
    // The size 0x010203 is 66051 bytes. Its header bytes all differ, so a wrong byte order cannot
    // pass unnoticed.
    const Bytes payload(0x010203, 0xa5);
    const Bytes framed = frame(payload);
    // Must hold before the comparisons below, which read the header and the whole payload out of
    // the frame.
    ASSERT_EQ(framed.size(), kFrameHeaderSize + payload.size());
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + kFrameHeaderSize), (Bytes { 0x00, 0x01, 0x02, 0x03 }));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), framed.begin() + kFrameHeaderSize));

    struct Case {
        std::array<std::uint8_t, kFrameHeaderSize> header;
        std::size_t limit;
        std::optional<std::size_t> length; // none: refused
    };
    // The limit itself is allowed and one more is not: 0x00100000 is the largest request, 1048576
    // bytes, and 0x40000000 the largest reply, 1073741824 bytes. A length of zero is refused under
    // both limits. Headers from 0x80000000 up would turn negative in a signed 32-bit integer and
    // must not slip under the limit that way.
    const std::vector<Case> cases = {
        { { 0x00, 0x00, 0x00, 0x00 }, kMaxRequestFrame, std::nullopt },
        { { 0x00, 0x00, 0x00, 0x01 }, kMaxRequestFrame, 1 },
        { { 0x00, 0x10, 0x00, 0x00 }, kMaxRequestFrame, kMaxRequestFrame },
        { { 0x00, 0x10, 0x00, 0x01 }, kMaxRequestFrame, std::nullopt },
        { { 0x80, 0x00, 0x00, 0x00 }, kMaxRequestFrame, std::nullopt },
        { { 0xff, 0xff, 0xff, 0xff }, kMaxRequestFrame, std::nullopt },
        { { 0x40, 0x00, 0x00, 0x00 }, kMaxReplyFrame, kMaxReplyFrame },
        { { 0x40, 0x00, 0x00, 0x01 }, kMaxReplyFrame, std::nullopt },
        { { 0x00, 0x00, 0x00, 0x00 }, kMaxReplyFrame, std::nullopt },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const auto length = payloadLength(c.header, c.limit);
        // Checks first that acceptance is as expected, so that below a present length can be
        // compared with the one in the case.
        ASSERT_EQ(static_cast<bool>(length), c.length.has_value()) << length.error();
        if (length)
            EXPECT_EQ(*length, *c.length);
        else
            EXPECT_FALSE(length.error().empty());
    }
}

// Answers every command with fixed values and notes what it was given.
class RecordingHelper final : public HelperToolProtocol {
public:
    std::vector<std::string> calls;
    // The answers as the helper gave them, for comparison with what dispatch sends. unloadHelper
    // adds to calls but not to this list.
    std::vector<Reply> given;

    void connectWithEndpointReply(EndpointReply reply) override
    {
        note(ConnectWithEndpointArgs {}, { std::string("endpoint") }, {});
        reply("endpoint");
    }
    void getVersionWithReply(VersionReply reply) override
    {
        note(GetVersionArgs {}, { std::string("1440") }, {});
        reply("1440");
    }
    void loadAgentsWithPath(
        std::string path, Strings names, Strings startFlags, AuthToken auth, StatusReply reply) override
    {
        // One status for each name, so the size of the answer shows whether the names arrived
        // complete; without names the array is empty.
        StatusArray statuses(names.size(), 2);
        note(LoadAgentsArgs { path, names, startFlags, auth }, { statuses }, ErrorValue::posix(3));
        // Gives statuses and an error together, so a dispatch that dropped one when the other is
        // present would be noticed.
        reply(statuses, ErrorValue::posix(3));
    }
    void unloadAgents(std::string path, AuthToken auth, ErrorReply reply) override
    {
        // No values at all, to match the wire form of an operation that answers with an error or
        // nothing.
        note(UnloadAgentsArgs { path, auth }, {}, ErrorValue::posix(1));
        reply(ErrorValue::posix(1));
    }
    void uninstall(std::string path, AuthToken auth, ErrorReply withReply) override
    {
        note(UninstallArgs { path, auth }, {}, {});
        withReply(std::nullopt);
    }
    void checkAgentStatusWithNames(Strings names, AuthToken auth, StatusReply reply) override
    {
        // The value 1, where loadAgentsWithPath uses 2, tells the two status replies apart.
        StatusArray statuses(names.size(), 1);
        note(CheckAgentStatusArgs { names, auth }, { statuses }, {});
        reply(statuses, std::nullopt);
    }
    void setUseClientCertificates(bool flag, AuthToken auth, ErrorReply replay) override
    {
        note(SetUseClientCertificatesArgs { flag, auth }, {}, ErrorValue::osStatus(-60005));
        replay(ErrorValue::osStatus(-60005));
    }
    void execShellCommand(std::string command, AuthToken auth, OutputReply replay) override
    {
        // An empty command prints nothing: no output text.
        std::optional<std::string> output;
        if (!command.empty())
            output = "ran " + command;
        // Records one value in either case: the text, or an empty value when there is no output.
        // An empty list here would not match what the wire carries for this operation.
        note(ExecShellCommandArgs { command, auth }, { output ? ReplyValue(*output) : ReplyValue() }, {});
        replay(output, std::nullopt);
    }
    void unloadHelperWithAuth(AuthToken auth) override
    {
        // Has no reply callback, so it records the call directly instead of going through note,
        // which would also add an answer.
        calls.push_back(describeArguments(UnloadHelperArgs { auth }));
    }

private:
    void note(const Arguments& arguments, std::vector<ReplyValue> values, OptionalError error)
    {
        calls.push_back(describeArguments(arguments));
        // The id is 0 because the helper never sees it; the dispatch test fills in the request's
        // id before it compares.
        given.push_back(Reply { 0, std::move(values), std::move(error) });
    }
};

TEST(WireCodecTest, DispatchCallsTheOperationAndRepliesWithTheSameId)
{
    for (const auto& c : requestCases()) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeRequest(encodeRequest(c.request));
        ASSERT_TRUE(decoded) << decoded.error();
        // A fresh helper and a fresh list for each case, so the counts below start from zero.
        RecordingHelper helper;
        std::vector<Reply> sent;
        // The recording helper answers before it returns, so the reply is already in the list when
        // dispatch comes back.
        dispatch(*decoded, helper, [&sent](Reply reply) { sent.push_back(std::move(reply)); });

        ASSERT_EQ(helper.calls.size(), 1u);
        // Names and start flags have the same type, so passing them in the wrong order would
        // compile; comparing the full text of the arguments finds it.
        EXPECT_EQ(helper.calls[0], describeArguments(c.request.arguments));
        const Operation op = c.request.operation();
        // For unloadHelper the right result is silence, and there is no answer to compare, so the
        // case ends here.
        if (!hasReply(op)) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(helper.given.size(), 1u);
        Reply expected = helper.given[0];
        // The helper's answer carries no real id; adding it from the request means that dispatch
        // has to have done the same.
        expected.id = c.request.id;
        EXPECT_EQ(describeReply(sent[0]), describeReply(expected));
        // What the daemon sends is what the client accepts for this operation.
        const auto onTheWire = decodeReply(encodeReply(sent[0]), op);
        ASSERT_TRUE(onTheWire) << onTheWire.error();
        EXPECT_EQ(describeReply(*onTheWire), describeReply(expected));
    }
}

// Large shell output goes out as the bytes before it and the text itself;
// together they must be the same reply.
TEST(WireCodecTest, ReplyFramesSplitOnlyLargeTexts)
{
    // That is 204800 bytes, against three for the small output below.
    const std::string large(200 * 1024, 'x');
    struct Case {
        const char* name;
        Reply reply;
        bool split;
    };
    // With an error the large text must still come last, so the error has to be in the part before
    // it. A status array or an empty value has no text to split off.
    const Case cases[] = {
        { "large output", { 7, { large }, std::nullopt }, true },
        { "large output with an error", { 8, { large }, ErrorValue::posix(2) }, true },
        { "small output", { 9, { std::string("hi\n") }, std::nullopt }, false },
        { "no output", { 10, { std::monostate() }, std::nullopt }, false },
        { "status array", { 11, { StatusArray { 2, 0 } }, std::nullopt }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The payload does not name its operation, so one is chosen that accepts the type of the
        // first value. Each case therefore needs at least one value.
        const Operation op = std::holds_alternative<StatusArray>(c.reply.values[0])
            ? Operation::checkAgentStatus
            : Operation::execShellCommand;
        auto parts = encodeReplyFrame(c.reply);
        // An empty tail means that the head is already the complete reply.
        EXPECT_EQ(!parts.tail.empty(), c.split);
        Bytes whole = parts.head;
        // Head first, then tail: joined in this order they must decode like an undivided payload.
        whole.insert(whole.end(), parts.tail.begin(), parts.tail.end());
        auto decoded = decodeReply(whole, op);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->id, c.reply.id);
        EXPECT_EQ(decoded->values, c.reply.values);
        EXPECT_EQ(decoded->error, c.reply.error);
    }
}

TEST(WireCodecTest, OutputPartsRoundTripAndStrangePartsAreRejected)
{
    // The last two bytes begin a three-byte UTF-8 character, as a cut at a fixed size can leave
    // them. Parts are therefore carried as bytes, not as text.
    const std::string piece = std::string(70000, 'p') + "\xe2\x82"; // may end inside a character
    // The final true marks the reply as an output part; the same reply without it is an ordinary
    // one, as the check on isOutputPart shows.
    auto frame = encodeReplyFrame({ 77, { piece }, std::nullopt, true });
    Bytes whole = frame.head;
    whole.insert(whole.end(), frame.tail.begin(), frame.tail.end());
    ASSERT_TRUE(isOutputPart(whole));
    EXPECT_FALSE(isOutputPart(encodeReply({ 77, { piece }, std::nullopt })));
    auto part = decodeOutputPart(whole);
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(part->id, 77u);
    EXPECT_EQ(std::string(part->bytes.begin(), part->bytes.end()), piece);

    const json bytes = json::binary(Bytes { 1, 2, 3 });
    Bytes trailing = json::to_cbor(json { { "id", 1 }, { "part", bytes } });
    trailing.push_back(0);
    // Each payload is wrong in one respect. "parx" has the length of "part", so only comparing the
    // letters tells them apart; the one cut short announces one byte more than it holds.
    const std::pair<const char*, Bytes> strange[] = {
        { "text instead of bytes", json::to_cbor(json { { "id", 1 }, { "part", "abc" } }) },
        { "negative id", json::to_cbor(json { { "id", -1 }, { "part", bytes } }) },
        { "other key", json::to_cbor(json { { "id", 1 }, { "parx", bytes } }) },
        { "bytes past the end", trailing },
        { "cut short", Bytes(whole.begin(), whole.end() - 1) },
        { "empty", {} },
    };
    for (const auto& [name, payload] : strange) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decodeOutputPart(payload));
    }
    // nlohmann's own encoding of the same part is read alike.
    auto plain = decodeOutputPart(json::to_cbor(json { { "id", 5 }, { "part", bytes } }));
    // Three bytes have their length in the first byte, while the 70002 bytes above need a
    // four-byte length, so both forms are read.
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->bytes.size(), 3u);
}

} // namespace
