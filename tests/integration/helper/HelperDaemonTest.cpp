#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "platform/authorization/Authorization.h"
#include "shared/FileDescriptor.h"
#include "shared/WireCodec.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/DaemonFixture.h"

namespace orvane::testing {
namespace {

using authorization::AuthorizationExternalForm;
using authorization::AuthorizationRef;
using authorization::AuthorizationServices;

const std::filesystem::path kDaemon = std::filesystem::path(ORVANE_BIN_DIR) / "com.kestrum.mac.orvane.helper";
// Stands for "another user" where a test gives a file or folder away.
constexpr uid_t kNobody = 65534;
// Expected arrays below follow this order: { 2, 1 } is status 2 for the coordinator and 1 for the
// mqttmanager.
const Strings kTwoLabels = { "com.kestrum.orvane.coordinator.agent", "com.kestrum.orvane.mqttmanager.agent" };

class HelperDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installDaemon(sandbox, kDaemon);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use client
        // and token without checking that they were set.
        ASSERT_TRUE(waitFor([&] { return socketAnswers(sandbox); })) << helperLog(sandbox);
        client = std::make_unique<SyncClient>(socketPath(sandbox));
        token = makeToken(sandbox);
        // The space and the quotes in the folder's name break a shell command that uses the path
        // unquoted, so tests that pass this folder check the quoting as well.
        scripts = sandbox.root() / "scripts 'dir'";
        std::filesystem::create_directories(scripts);
    }

    // A script of the suite's folder, written for one test.
    void script(const std::string& name, const std::string& body)
    {
        writeFile(scripts / name, "#!/bin/sh\n" + body + "\n", true);
    }

    // Polls for up to five seconds instead of reading once, so a test does not depend on whether
    // the log line or the reply arrives first. The text may stand anywhere in the log: a line from
    // an earlier step of the same test counts too.
    bool logContains(const std::string& text)
    {
        return waitFor(
            [&] { return helperLog(sandbox).find(text) != std::string::npos; }, std::chrono::seconds(5));
    }

    // Declared first and so destroyed last: the client, whose socket lies under this root, goes
    // before it.
    SandboxRoot sandbox;
    std::unique_ptr<SyncClient> client;
    Bytes token;
    std::filesystem::path scripts;
};

TEST_F(HelperDaemonTest, VersionAndEndpointNeedNoToken)
{
    auto version = client->version();
    ASSERT_FALSE(version.transportError) << describe(version.transportError);
    EXPECT_EQ(*version.value, ORVANE_BUILD_NUMBER);

    // The endpoint, also asked for without a token, must be usable: a second client is opened from
    // it and gets the same version.
    auto endpoint = client->endpoint();
    ASSERT_TRUE(endpoint.value);
    SyncClient second { *endpoint.value };
    EXPECT_EQ(*second.version().value, ORVANE_BUILD_NUMBER);
}

TEST_F(HelperDaemonTest, MalformedTokensAreRefusedBeforeAnyCheck)
{
    script("loadAgents.sh", "touch ran");
    Bytes foreign(32, 0x41);
    struct Case {
        const char* name;
        AuthToken token;
        std::int64_t code;
    };
    // Form comes before content. A missing token and lengths of 31 and 33 bytes give -50; 32 bytes
    // have the right length, so the made-up token gets as far as being looked up and gives -60002.
    for (const auto& c : { Case { "none", std::nullopt, -50 }, Case { "31 bytes", Bytes(31, 1), -50 },
             Case { "33 bytes", Bytes(33, 1), -50 }, Case { "foreign 32 bytes", foreign, -60002 } }) {
        SCOPED_TRACE(c.name);
        auto load = client->load(scripts.string(), kTwoLabels, { "true", "true" }, c.token);
        ASSERT_TRUE(load.value);
        // A refusal still carries a value beside the error: one zero for each label asked about.
        EXPECT_EQ(*load.value, (StatusArray { 0, 0 }));
        ASSERT_TRUE(load.error);
        EXPECT_EQ(load.error->domain, "NSOSStatusErrorDomain");
        EXPECT_EQ(load.error->code, c.code);

        auto exec = client->exec("echo hi", c.token);
        // The outer optional tells whether a reply came, the inner one whether it holds text. A
        // refusal is a reply without text.
        EXPECT_FALSE(exec.value->has_value());
        EXPECT_EQ(exec.error->code, c.code);
        EXPECT_EQ(client->useClientCertificates(true, c.token).error->code, c.code);
        EXPECT_EQ(client->unload(scripts.string(), c.token).error->code, c.code);
        EXPECT_EQ(client->uninstall(scripts.string(), c.token).error->code, c.code);
        EXPECT_EQ(client->status(kTwoLabels, c.token).error->code, c.code);
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "ran"));
}

TEST_F(HelperDaemonTest, DeniedRightRefusesWithZeroStatuses)
{
    setRule(sandbox, "checkstatus", "deny");
    auto status = client->status(kTwoLabels, token);
    EXPECT_EQ(*status.value, (StatusArray { 0, 0 }));
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(status.error->code, -60005);

    // A rule that asks for a password finds no authentication agent to ask.
    setRule(sandbox, "execShellCommand", "authenticate-admin");
    EXPECT_EQ(client->exec("echo hi", token).error->code, -60007);
    // The check is stateless: the rule in force is the one read now.
    setRule(sandbox, "execShellCommand", "allow");
    EXPECT_EQ(**client->exec("echo hi", token).value, "hi\n");
    EXPECT_EQ(**client->exec("echo hi", token).value, "hi\n");
}

TEST_F(HelperDaemonTest, LoadAgentsPassesFolderAndFlagsAndReadsTheListing)
{
    // The script writes its arguments to a file, one per line, and then prints a listing with a
    // header, a pid for the coordinator and "-" for the mqttmanager, which gives { 2, 1 }. Without
    // LOAD_EXIT in its environment it exits with 0.
    script("loadAgents.sh",
        "printf '%s\\n' \"$@\" > \"$1/args\"\n"
        "printf 'PID\\tStatus\\tLabel\\n123\\t0\\tcom.kestrum.orvane.coordinator.agent\\n'\n"
        "printf -- '-\\t0\\tcom.kestrum.orvane.mqttmanager.agent\\n'\n"
        "exit ${LOAD_EXIT:-0}");
    auto load = client->load(scripts.string(), kTwoLabels, { "true", "false" }, token);
    EXPECT_FALSE(load.error);
    EXPECT_EQ(*load.value, (StatusArray { 2, 1 }));
    EXPECT_EQ(readFile(scripts / "args"), scripts.string() + "\ntrue\nfalse\n");
    EXPECT_TRUE(logContains("executed loadAgents.sh : Succeeded"));

    // With no labels and no flags the script still runs and gets the folder as its one argument.
    auto empty = client->load(scripts.string(), {}, {}, token);
    EXPECT_TRUE(empty.value->empty());
    EXPECT_EQ(readFile(scripts / "args"), scripts.string() + "\n");
}

TEST_F(HelperDaemonTest, LoadAgentsExitStatusTwoIsTheOnlyFailure)
{
    for (int status : { 0, 1, 2, 3 }) {
        SCOPED_TRACE(status);
        // The script is written anew for each status but prints the same line. The listing is read
        // whatever the exit status, so the statuses stay { 2, 0 } in every round and status 2
        // merely adds the error.
        script("loadAgents.sh",
            "printf '7\\t0\\tcom.kestrum.orvane.coordinator.agent\\n'; exit " + std::to_string(status));
        auto load = client->load(scripts.string(), kTwoLabels, {}, token);
        EXPECT_EQ(*load.value, (StatusArray { 2, 0 }));
        if (status == 2) {
            ASSERT_TRUE(load.error);
            EXPECT_EQ(load.error->domain, "NSPOSIXErrorDomain");
            EXPECT_EQ(load.error->code, 2);
        } else {
            EXPECT_FALSE(load.error) << describe(load.error);
        }
    }
    EXPECT_TRUE(
        logContains("executed loadAgents.sh : Failed with Error Error Domain=NSPOSIXErrorDomain Code=2"));
}

TEST_F(HelperDaemonTest, InvalidUtf8OutputFillsNothing)
{
    // The first line alone would give { 2, 0 }. The byte 0xff after it, written as \377, cannot
    // occur in UTF-8 and makes the output as a whole unreadable, so not even the good line counts.
    script("loadAgents.sh", "printf '7\\t0\\tcom.kestrum.orvane.coordinator.agent\\n\\377'");
    EXPECT_EQ(*client->load(scripts.string(), kTwoLabels, {}, token).value, (StatusArray { 0, 0 }));
}

TEST_F(HelperDaemonTest, UnloadAgentsGetsNoArgumentsAndReportsItsStatus)
{
    struct Case {
        const char* body;
        std::optional<std::int64_t> code;
        const char* logLine;
    };
    // The log line depends on both status and output. Status 0 with no output reads "Succeeded";
    // otherwise the status stands in brackets with the output behind it, so "echo stopping; exit
    // 3" gives "[3] stopping" and "exit 4" just "[4]". A status other than 0 is also the error's
    // code, while "echo done" is logged as "[0] done" and is no error.
    for (const auto& c : { Case { "echo \"$#\" > \"$ARGS_FILE\"; exit 0", std::nullopt,
                               "executed unloadAgents.sh : Succeeded" },
             Case { "echo stopping; exit 3", 3, "executed unloadAgents.sh : [3] stopping\n" },
             Case { "exit 4", 4, "executed unloadAgents.sh : [4]\n" },
             Case { "echo done", std::nullopt, "executed unloadAgents.sh : [0] done\n" },
             // Output that is not UTF-8: the line keeps its status and drops the text.
             Case { "printf 'stop\\377\\n'; exit 6", 6, "executed unloadAgents.sh : [6] \n" } }) {
        SCOPED_TRACE(c.body);
        // The path of the count file is written into the script as a shell variable, quoted
        // because the folder's name holds a space and quotes. The first case alone uses it.
        script("unloadAgents.sh",
            std::string("ARGS_FILE=") + shellWord((scripts / "count").string()) + "\n" + c.body);
        auto unload = client->unload(scripts.string(), token);
        // Reduces the error to its code, so "no error" and "error with this code" are compared in
        // one step.
        EXPECT_EQ(unload.error ? std::optional(unload.error->code) : std::nullopt, c.code);
        EXPECT_TRUE(logContains(c.logLine));
    }
    // Written by the first case from $#, the number of arguments: the script got none, not even
    // the folder.
    EXPECT_EQ(readFile(scripts / "count"), "0\n");
}

TEST_F(HelperDaemonTest, UninstallLogsOutputAsBytesAndTheExitCode)
{
    // Exit status 9 would mean the folder did not arrive as the first argument; 5 shows that the
    // check passed and the script ran to its end.
    script("Uninstall.sh", "[ \"$1\" = " + shellWord(scripts.string()) + " ] || exit 9\nprintf 'Hi'\nexit 5");
    auto result = client->uninstall(scripts.string(), token);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, 5);
    EXPECT_TRUE(logContains("uninstalling..."));
    // The output is logged as bytes, not as text: "H" is 0x48 and "i" is 0x69, hence length 2 and
    // 0x4869.
    EXPECT_TRUE(logContains("{length = 2, bytes = 0x4869}"));
    EXPECT_TRUE(logContains("exit code: 5"));
}

TEST_F(HelperDaemonTest, MissingScriptIsAnErrorAndTheDaemonLivesOn)
{
    auto load = client->load((sandbox.root() / "nowhere").string(), kTwoLabels, {}, token);
    EXPECT_EQ(*load.value, (StatusArray { 0, 0 }));
    ASSERT_TRUE(load.error);
    // A script that could not be started has an error domain of its own, which tells it apart from
    // one that ran and failed with an exit status.
    EXPECT_EQ(load.error->domain, "OrvaneHelperErrorDomain");
    script("unloadAgents.sh", "exit 0");
    // Leaves the file readable but with no execute bit, which keeps even root from running it.
    // This covers a script that exists but cannot start, next to the missing one above.
    std::filesystem::permissions(scripts / "unloadAgents.sh", std::filesystem::perms::owner_read);
    EXPECT_TRUE(client->unload(scripts.string(), token).error);
    // The daemon has now failed twice to start a script and must still answer.
    EXPECT_EQ(*client->version().value, ORVANE_BUILD_NUMBER);
}

TEST_F(HelperDaemonTest, StatusFollowsTheJobList)
{
    // Nothing of the suite loaded: the filter finds nothing, which is no error.
    auto none = client->status(kTwoLabels, token);
    EXPECT_FALSE(none.error) << describe(none.error);
    EXPECT_EQ(*none.value, (StatusArray { 0, 0 }));

    // Loads the coordinator's job through the sandbox's launchctl. The next status call then finds
    // it with a process and answers 2, while the label that was not loaded stays at 0.
    runShell(sandbox.launchctl() + " load "
        + shellWord(
            sandbox.path("/Library/LaunchDaemons/com.kestrum.orvane.coordinator.agent.plist").string()));
    auto one = client->status(kTwoLabels, token);
    EXPECT_FALSE(one.error);
    EXPECT_EQ(*one.value, (StatusArray { 2, 0 }));
}

// The listing's filter failing (its exit status 2) is the command's POSIX error 2;
// what it printed before still counts.
TEST_F(HelperDaemonTest, StatusFilterFailureIsPosixErrorTwo)
{
    const auto grep = sandbox.path("/usr/bin/grep");
    // Takes the place of grep under the sandbox root. It prints a line that matches and then exits
    // with 2, which grep uses for a real error; 1 would mean that nothing matched, and that is not
    // an error here.
    writeFile(grep, "#!/bin/sh\nprintf '7\\t0\\tcom.kestrum.orvane.coordinator.agent\\n'\nexit 2\n", true);
    auto status = client->status(kTwoLabels, token);
    std::filesystem::remove(grep);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(status.error->code, 2);
    EXPECT_EQ(*status.value, (StatusArray { 2, 0 }));
}

TEST_F(HelperDaemonTest, ShellCommandOutputRules)
{
    struct Case {
        const char* command;
        std::optional<std::string> output;
    };
    // The exit status of the command is not reported: "echo line; exit 3" gives its text and no
    // error. Empty output and output that is not UTF-8 both come back as no text. \303\251 is "é"
    // in UTF-8, so the last case returns readable text.
    for (const auto& c : { Case { "echo line; exit 3", "line\n" }, Case { "echo only-err >&2", std::nullopt },
             Case { "true", std::nullopt }, Case { "printf '\\377\\376'", std::nullopt },
             Case { "printf 'caf\\303\\251'", "café" } }) {
        SCOPED_TRACE(c.command);
        auto exec = client->exec(c.command, token);
        EXPECT_FALSE(exec.error);
        EXPECT_EQ(*exec.value, c.output);
    }
    // What the command wrote to standard error is missing from the reply but does reach the log.
    EXPECT_TRUE(logContains("only-err"));
}

TEST_F(HelperDaemonTest, LargeOutputDoesNotBlock)
{
    // 67108864 bytes are 64 MiB, far more than a pipe holds. A daemon that waited for the command
    // to end before reading its output would wait forever, since the command would itself be
    // blocked on writing.
    auto exec = client->exec("head -c 67108864 /dev/zero | tr '\\0' 'x'", token);
    ASSERT_TRUE(exec.value && *exec.value) << describe(exec.transportError);
    EXPECT_EQ((*exec.value)->size(), 64u << 20);
    // The size alone would not show foreign bytes in between, so the content is checked to be "x"
    // throughout.
    EXPECT_EQ((*exec.value)->find_first_not_of('x'), std::string::npos);
}

// Output past one part travels in parts; the rules for the text are those of
// a single reply: all of it when it is UTF-8, else none, wherever the fault.
// The same whether the transport thread takes the parts or a synchronous
// caller reads them itself.
TEST_F(HelperDaemonTest, OutputInPartsFollowsTheTextRules)
{
    // Three bytes a character, so part boundaries fall inside characters.
    const std::string euro = "\xe2\x82\xac";
    // One round writes 1000000 times "x" and then one euro sign of three bytes. Five rounds make 5
    // * 1000003 = 5000015 bytes, well past the 1048576 of the "exactly one part" case.
    const std::string many = "i=0; while [ $i -lt 5 ]; do head -c 1000000 /dev/zero | tr '\\0' 'x'; "
                             "printf '\\342\\202\\254'; i=$((i+1)); done";
    struct Case {
        const char* name;
        std::string command;
        std::optional<std::size_t> size;
    };
    // Zero bytes are valid UTF-8, so the 3000000 of them would come back as text. What loses the
    // whole text is the single byte 0xff before or after them, or a three-byte character cut off
    // after its second byte.
    const Case cases[] = {
        { "characters across parts", many, 5 * (1000000 + 3) },
        { "invalid at the very end", "head -c 3000000 /dev/zero; printf '\\377'", std::nullopt },
        { "invalid first", "printf '\\377'; head -c 3000000 /dev/zero", std::nullopt },
        { "a character left open", "head -c 3000000 /dev/zero; printf '\\342\\202'", std::nullopt },
        { "exactly one part", "head -c 1048576 /dev/zero", 1u << 20 },
    };
    for (const bool waiting : { false, true })
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (waiting ? ", read by the caller" : ""));
            auto exec = waiting ? client->execWaiting(c.command, token) : client->exec(c.command, token);
            ASSERT_TRUE(exec.value) << describe(exec.transportError);
            EXPECT_FALSE(exec.error);
            // Fatal, because the lines below look into the text whenever the case expects one.
            ASSERT_EQ(exec.value->has_value(), c.size.has_value());
            if (c.size) {
                EXPECT_EQ((*exec.value)->size(), *c.size);
                if (std::string(c.name) == "characters across parts") {
                    // The first euro sign follows the first million "x", so it takes the bytes
                    // 1000000 to 1000002.
                    EXPECT_EQ((*exec.value)->substr(1000000, 3), euro);
                }
            }
        }
    // The connection goes on serving after parts.
    EXPECT_EQ(**client->exec("echo after", token).value, "after\n");
}

// The same running daemon and client, with the path under the sandbox root of the JSON file that
// useClientCertificates edits.
class ConfigTest : public HelperDaemonTest {
protected:
    std::filesystem::path config() const
    {
        return sandbox.path("/Library/Application Support/Tamrix/ctrlmgr/config/config.json");
    }
};

TEST_F(ConfigTest, SwitchKeepsEverythingElse)
{
    writeFile(
        config(), R"({"Client":{"UseClientCertificates":false,"Server":"hub","Port":8},"Other":[1,2]})");
    ::chmod(config().c_str(), 0640);
    // The second switch finds the value already stored and still writes the file whole (a new inode).
    for (bool flag : { true, true, false }) {
        // The inode number is noted before each switch. A file written in place would keep it; a
        // changed number shows that a new file took the old one's place.
        struct stat before { };
        ::stat(config().c_str(), &before);
        EXPECT_FALSE(client->useClientCertificates(flag, token).error);
        struct stat after { };
        ::stat(config().c_str(), &after);
        EXPECT_NE(after.st_ino, before.st_ino) << "config.json was not rewritten for " << flag;
        auto document = nlohmann::json::parse(readFile(config()));
        EXPECT_EQ(document["Client"]["UseClientCertificates"], flag);
        EXPECT_EQ(document["Client"]["Server"], "hub");
        EXPECT_EQ(document["Client"]["Port"], 8);
        EXPECT_EQ(document["Other"], nlohmann::json({ 1, 2 }));
        // A line break followed by four spaces occurs only in indented output: the text written at
        // the start of this test is a single line.
        EXPECT_NE(readFile(config()).find("\n    "), std::string::npos) << "pretty-printed";
    }
    struct stat info { };
    ::stat(config().c_str(), &info);
    // The file was replaced in every round, so the mode set at the start had to be carried over to
    // each new file.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config().parent_path()), {}), 1);
}

// Three files that offer nothing to switch: JSON without a "Client" object, text that is not JSON,
// and no file. None of them is reported as an error, the contents stay as they were, and the
// missing file is not created.
TEST_F(ConfigTest, FilesThatCannotBeSwitched)
{
    writeFile(config(), R"({"Version":1})");
    EXPECT_FALSE(client->useClientCertificates(true, token).error);
    EXPECT_EQ(nlohmann::json::parse(readFile(config())), nlohmann::json({ { "Version", 1 } }));

    writeFile(config(), "not json {");
    EXPECT_FALSE(client->useClientCertificates(true, token).error);
    EXPECT_EQ(readFile(config()), "not json {");

    std::filesystem::remove(config());
    EXPECT_FALSE(client->useClientCertificates(true, token).error);
    EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(HelperDaemonTest, UnloadEndsTheDaemonOnlyWithAValidToken)
{
    // One byte short of a token. The version call that follows shows that the request did not end
    // the daemon.
    client->unloadHelper(Bytes(31, 0));
    EXPECT_EQ(*client->version().value, ORVANE_BUILD_NUMBER);

    client->unloadHelper(token);
    EXPECT_TRUE(waitFor([&] { return !socketAnswers(sandbox); }));
    // The pipeline's status is that of grep, which is not 0 once the name is gone from the list.
    // The job itself has to go and not just the process, because launchctl would start the daemon
    // again for the next client.
    EXPECT_TRUE(waitFor([&] {
        return runShell(sandbox.launchctl() + " list | grep -q com.kestrum.mac.orvane.helper") != 0;
    }));
    auto after = client->version();
    EXPECT_TRUE(after.transportError);
}

// Writes a raw frame on a fresh socket and tells whether any reply comes.
class RawPeer {
public:
    // Connects at once and records the outcome in `connected` instead of failing, so the test
    // decides what a refused connection means.
    explicit RawPeer(const std::filesystem::path& socket)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string path = socket.string();
        std::copy(path.begin(), path.end(), address.sun_path);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(m_fd); }
    // With `descriptor`, the bytes carry it along.
    void send(const Bytes& bytes, int descriptor = -1)
    {
        iovec part { const_cast<std::uint8_t*>(bytes.data()), bytes.size() };
        // CMSG_FIRSTHDR returns a cmsghdr pointer into this buffer, so it needs that type's
        // alignment. CMSG_SPACE counts the padding the buffer must have room for, while CMSG_LEN
        // below gives the length without it.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptor)] = {};
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (descriptor >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof descriptor);
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
        }
        // The daemon may already have closed the connection. MSG_NOSIGNAL turns that into an error
        // instead of a SIGPIPE, which would end the test program. The result is ignored because
        // the tests judge by how the connection ends.
        [[maybe_unused]] auto n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
    }
    // True when the daemon closed the connection without a reply.
    bool closedWithoutReply()
    {
        std::uint8_t byte;
        timeval limit { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // recv returns 0 at the end of the stream. A byte of a reply gives 1, and ten seconds of
        // silence or a reset give -1, so neither passes for a close.
        return ::recv(m_fd, &byte, 1, 0) == 0;
    }
    // True when a whole reply frame comes.
    bool replies()
    {
        timeval limit { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::uint8_t header[wire::kFrameHeaderSize];
        // A stream may deliver the header in pieces; MSG_WAITALL waits for all of it, and a
        // shorter result means the connection ended or the time ran out.
        if (::recv(m_fd, header, sizeof header, MSG_WAITALL) != sizeof header)
            return false;
        // The length is read from the header with the largest reply frame as its bound. Without a
        // valid length the payload stays empty, and the test of `length` comes first in the
        // return, so nothing more is read.
        auto length = wire::payloadLength(std::span(header), wire::kMaxReplyFrame);
        Bytes payload(length ? *length : 0);
        return length
            && ::recv(m_fd, payload.data(), payload.size(), MSG_WAITALL)
            == static_cast<ssize_t>(payload.size());
    }
    bool connected = false;

private:
    int m_fd = -1;
};

// A child that the checked client forks shares its connection, but what the
// child sends closes it unanswered, and the command never runs.
TEST_F(HelperDaemonTest, AForkedChildsFrameClosesTheConnection)
{
    const auto forked = sandbox.root() / "forked";
    // Built before the fork, so the child has nothing to do but send it.
    const Bytes request = wire::frame(wire::encodeRequest(
        wire::Request { 2, wire::ExecShellCommandArgs { "touch " + shellWord(forked.string()), token } }));
    RawPeer peer(socketPath(sandbox));
    // A first request from the parent is answered, so the connection has been accepted and works
    // before the child uses it. What closes it later is the child's frame.
    peer.send(wire::frame(wire::encodeRequest(wire::Request { 1, wire::GetVersionArgs {} })));
    ASSERT_TRUE(peer.replies());
    const pid_t child = ::fork();
    if (child == 0) {
        // The child writes through its copy of the descriptor and leaves with _exit, which runs no
        // destructors or exit handlers: the sandbox and the test's state remain the parent's to
        // end.
        peer.send(request);
        ::_exit(0);
    }
    // The parent still holds its own copy of the descriptor, so the child's exit alone does not
    // end the stream; the end has to come from the daemon.
    EXPECT_TRUE(peer.closedWithoutReply());
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(std::filesystem::exists(forked));
    EXPECT_EQ(*client->version().value, ORVANE_BUILD_NUMBER);
}

// The shell starts beside the recheck of its client, held: code that the
// client mapped since it was accepted ends the connection unanswered, and
// nothing of the command has run, nor is its shell left.
TEST_F(HelperDaemonTest, ARefusedRecheckLeavesNoTraceOfTheCommand)
{
    const auto marker = sandbox.root() / "ran";
    const std::string command = "touch " + shellWord(marker.string());
    ASSERT_EQ(*client->version().value, ORVANE_BUILD_NUMBER);
    // Code that others than root can change, mapped as a loaded library is.
    const auto code = sandbox.root() / "code";
    writeFile(code, std::string(4096, '\xc3'));
    ASSERT_EQ(::chmod(code.c_str(), 0666), 0);
    FileDescriptor file(::open(code.c_str(), O_RDONLY | O_CLOEXEC));
    void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
    auto refused = client->exec(command, token);
    ::munmap(mapped, 4096);
    EXPECT_FALSE(refused.value);
    EXPECT_TRUE(refused.transportError);
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::string children;
    for (const auto& task :
        std::filesystem::directory_iterator("/proc/" + std::to_string(daemonPid(sandbox)) + "/task"))
        children += readFile(task.path() / "children");
    EXPECT_EQ(children, "");

    // Without that code the same command runs.
    SyncClient unchanged(socketPath(sandbox));
    auto ran = unchanged.exec(command, token);
    EXPECT_TRUE(ran.value && !ran.error && !ran.transportError);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(HelperDaemonTest, MalformedFramesCloseOnlyTheirConnection)
{
    auto request
        = [](const nlohmann::json& document) { return wire::frame(nlohmann::json::to_cbor(document)); };
    // Four bytes with no payload behind them. Read with the high byte first they announce
    // 0x00100001 = 1048577 bytes, one more than 1 MiB, so the daemon has to close on the length
    // alone and not wait for the rest.
    Bytes overLimit = { 0x00, 0x10, 0x00, 0x01 };
    // The frame is well formed but its payload is not: 0xff is CBOR's break code, which cannot
    // begin an item.
    Bytes garbage = wire::frame(Bytes { 0xff, 0x00, 0x13, 0x37 });
    struct Case {
        const char* name;
        Bytes bytes;
        bool withDescriptor = false;
    };
    // The frames go from broken on the outside to nearly right: a bad length, a payload that is
    // not CBOR, an operation that does not exist, a number where the command belongs, one argument
    // where two are expected. The last request is valid in itself, so the descriptor sent along is
    // the one thing to object to.
    const Case cases[] = {
        { "over the limit", overLimit },
        { "garbage", garbage },
        { "unknown operation",
            request({ { "id", 1 }, { "op", "rm:" }, { "args", nlohmann::json::array() } }) },
        { "a line feed in the operation",
            request({ { "id", 1 }, { "op", "rm:\n2026-12-21 com.kestrum.mac.orvane.helper[1] forged line" },
                { "args", nlohmann::json::array() } }) },
        { "wrong kind",
            request({ { "id", 1 }, { "op", "execShellCommand:auth:replay:" }, { "args", { 5, nullptr } } }) },
        { "wrong count",
            request({ { "id", 1 }, { "op", "execShellCommand:auth:replay:" }, { "args", { "touch x" } } }) },
        { "a version request that passes a descriptor",
            wire::frame(wire::encodeRequest(wire::Request { 1, wire::GetVersionArgs {} })), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(socketPath(sandbox));
        ASSERT_TRUE(peer.connected);
        peer.send(c.bytes, c.withDescriptor ? STDIN_FILENO : -1);
        EXPECT_TRUE(peer.closedWithoutReply());
    }
    // The fixture's own client was open all the while and must not have noticed the closed
    // connections.
    EXPECT_EQ(*client->version().value, ORVANE_BUILD_NUMBER);
    EXPECT_TRUE(logContains("closing connection: unknown operation"));
    // The line feed sent in the operation's name appears as the four characters \x0a, so the name
    // stays within one log line.
    EXPECT_TRUE(
        logContains("unknown operation \"rm:\\x0a2026-12-21 com.kestrum.mac.orvane.helper[1] forged line\""));
    // Had the line feed been written as it came, the rest of the name would begin a line of its
    // own that looks like a genuine log entry.
    EXPECT_EQ(helperLog(sandbox).find("\n2026-12-21 com.kestrum"), std::string::npos);
}

// A synchronous call returns once its reply has run on the calling thread:
// the first, which connects; one on an idle connection, which reads its own
// reply; and one behind a command in flight, whose reply still runs on the
// transport thread.
TEST_F(HelperDaemonTest, SynchronousCallsRunTheirReplyBeforeTheyReturn)
{
    xpc::Connection connection("com.kestrum.mac.orvane.helper", socketPath(sandbox));
    connection.resume();
    auto waits = connection.synchronousRemoteObjectProxyWithErrorHandler(
        [](const ErrorValue& error) { ADD_FAILURE() << describe(error); });
    auto async = connection.remoteObjectProxyWithErrorHandler(
        [](const ErrorValue& error) { ADD_FAILURE() << describe(error); });
    // Two files steer the command of the last round: it creates "started" once it runs and ends
    // after "release" appears.
    const auto started = sandbox.root() / "started";
    const auto release = sandbox.root() / "release";
    for (const char* name : { "connecting", "idle", "behind a command" }) {
        SCOPED_TRACE(name);
        const bool busy = std::string_view(name) == "behind a command";
        Outcome<std::pair<std::optional<std::string>, std::thread::id>> output;
        std::thread releaser;
        if (busy) {
            async->execShellCommand("touch " + shellWord(started.string()) + "; while [ ! -e "
                    + shellWord(release.string()) + " ]; do sleep 0.02; done; echo done",
                token, [&](std::optional<std::string> text, OptionalError) {
                    output.set({ std::move(text), std::this_thread::get_id() });
                });
            // The release needs a thread of its own, since this thread goes on into the
            // synchronous call below, which is meant to be made with the command unfinished.
            // Waiting for "started" first makes sure that the command really ran before it is let
            // go.
            releaser = std::thread([&] {
                waitFor([&] { return std::filesystem::exists(started); });
                writeFile(release, "");
            });
        }
        std::optional<std::string> version;
        std::thread::id ranOn;
        waits->getVersionWithReply([&](std::string text) {
            version = std::move(text);
            ranOn = std::this_thread::get_id();
        });
        // Read without waiting: both hold their values only if the reply has run by the time the
        // call returned.
        EXPECT_EQ(version, ORVANE_BUILD_NUMBER);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        if (busy) {
            releaser.join();
            auto done = output.wait();
            ASSERT_TRUE(done);
            EXPECT_EQ(done->first, "done\n");
            // The command's reply was asked for asynchronously and must have run on another
            // thread, even though this one was waiting on the same connection.
            EXPECT_NE(done->second, std::this_thread::get_id());
        }
    }
}

// A proxy may outlive its connection: a synchronous call through it then
// returns, though no transport thread is left to answer.
TEST(SynchronousProxyTest, CallsAfterTheConnectionIsReleasedReturn)
{
    // No daemon is needed: the socket path does not exist, and the test is about what happens
    // after the connection object is gone.
    auto connection
        = std::make_unique<xpc::Connection>("com.kestrum.mac.orvane.helper", "/nonexistent/helper.sock");
    connection->resume();
    auto waits = connection->synchronousRemoteObjectProxyWithErrorHandler([](const ErrorValue&) {});
    Outcome<bool> closed;
    connection->notifyWhenClosed([&] { closed.set(true); });
    connection.reset();
    // The transport thread looks at nothing more once it has told this.
    ASSERT_TRUE(closed.wait());
    Outcome<bool> returned;
    // The call is made on a second thread, so one that never returns makes the test fail instead
    // of hanging it.
    std::thread caller([&] {
        waits->getVersionWithReply([](std::string) { ADD_FAILURE() << "a released connection replied"; });
        returned.set(true);
    });
    // A std::thread destroyed while joinable ends the program, so it is joined when the call has
    // returned and detached when joining would block.
    const bool didReturn = returned.wait().has_value();
    if (didReturn)
        caller.join();
    else
        caller.detach();
    EXPECT_TRUE(didReturn) << "the call still waits";
}

// A synchronous call that cannot be delivered returns once its error handler
// has run, on the transport thread; its reply never runs.
TEST_F(HelperDaemonTest, SynchronousCallsReturnAfterTheirErrorHandler)
{
    // Two ways of not being delivered: first a path where no socket ever was, then the daemon's
    // own path after the daemon has been unloaded. The second comes last because it leaves the
    // fixture without a daemon.
    for (bool refused : { false, true }) {
        SCOPED_TRACE(refused ? "daemon gone" : "no such socket");
        if (refused) {
            client->unloadHelper(token);
            ASSERT_TRUE(waitFor([&] { return !socketAnswers(sandbox); })) << helperLog(sandbox);
        }
        xpc::Connection connection(
            "com.kestrum.mac.orvane.helper", refused ? socketPath(sandbox) : sandbox.root() / "none.sock");
        connection.resume();
        std::optional<std::thread::id> errorOn;
        bool replied = false;
        connection
            .synchronousRemoteObjectProxyWithErrorHandler(
                [&](const ErrorValue&) { errorOn = std::this_thread::get_id(); })
            ->getVersionWithReply([&](std::string) { replied = true; });
        // Holds a value only if the handler ran before the call returned. It is fatal because the
        // next line reads the thread id.
        ASSERT_TRUE(errorOn);
        EXPECT_NE(*errorOn, std::this_thread::get_id());
        EXPECT_FALSE(replied);
    }
}

TEST_F(HelperDaemonTest, StalledAndBusyClientsDoNotDelayOthers)
{
    RawPeer stalled(socketPath(sandbox));
    // Two bytes are less than a frame header, so the daemon is left waiting for the rest of it
    // while the other clients are served.
    stalled.send(Bytes { 0x00, 0x00 });
    // The busy client's command waits until the others have been served.
    const auto release = sandbox.root() / "release";
    SyncClient busy(socketPath(sandbox));
    const auto started = sandbox.root() / "started";
    // exec blocks until its command ends, so it runs on a thread of its own. Until the join, the
    // checks here are EXPECTs: a fatal one would return while that thread is still running, and
    // destroying it then ends the program.
    std::thread slow([&] {
        busy.exec("touch " + shellWord(started.string()) + "; while [ ! -e " + shellWord(release.string())
                + " ]; do sleep 0.05; done",
            token);
    });
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(started); }));
    EXPECT_EQ(*client->version().value, ORVANE_BUILD_NUMBER);
    SyncClient third(socketPath(sandbox));
    EXPECT_EQ(**third.exec("echo served", token).value, "served\n");
    // Has to come before the join: the busy command ends only once this file exists.
    writeFile(release, "");
    slow.join();
}

TEST_F(HelperDaemonTest, IdleCheckedConnectionsHoldNoClientOut)
{
    // Holding the clients keeps their connections open. Each one has had an answer, so by the end
    // of the loop the daemon has accepted and checked a hundred of them.
    std::vector<std::unique_ptr<SyncClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<SyncClient>(socketPath(sandbox)));
        auto version = idle.back()->version();
        ASSERT_TRUE(version.value) << i << " " << describe(version.transportError) << helperLog(sandbox);
    }
    SyncClient late(socketPath(sandbox));
    EXPECT_EQ(*late.version().value, ORVANE_BUILD_NUMBER);
    EXPECT_EQ(**late.exec("echo served", token).value, "served\n");
    // The oldest connection must still work, so room for later clients was not made by dropping
    // earlier ones.
    EXPECT_EQ(**idle.front()->exec("echo first", token).value, "first\n");
}

// The signature check loads the crypto library in its own short-lived
// process; the daemon that serves the checked client never maps it.
TEST_F(HelperDaemonTest, TheServingDaemonNeverMapsTheCryptoLibrary)
{
    // A command that was served shows that this client has passed the check, so the maps are read
    // after the point where the library would have been needed.
    EXPECT_EQ(**client->exec("echo checked", token).value, "checked\n");
    const pid_t daemon = daemonPid(sandbox);
    ASSERT_GT(daemon, 0);
    const std::string maps = readFile("/proc/" + std::to_string(daemon) + "/maps");
    // Finding the C library proves that the maps were really read; with empty text the next check
    // would pass without meaning anything.
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libcrypto"), std::string::npos) << maps;
}

TEST_F(HelperDaemonTest, LogFolderPermissionsAreReset)
{
    // The daemon is stopped first, so the folder is changed while nobody uses it and the next
    // start finds it that way.
    client->unloadHelper(token);
    ASSERT_TRUE(waitFor([&] { return !socketAnswers(sandbox); })) << helperLog(sandbox);
    const auto folder = sandbox.path("/Library/Logs/Tamrix");
    ::chmod(folder.c_str(), 0700);
    // A folder left by another user becomes the daemon's own.
    [[maybe_unused]] int changed = ::chown(folder.c_str(), kNobody, static_cast<gid_t>(-1));
    installDaemon(sandbox, kDaemon);
    // The daemon starts with its first client.
    EXPECT_EQ(SyncClient(socketPath(sandbox)).version().value, ORVANE_BUILD_NUMBER);
    struct stat info { };
    ::stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // The daemon runs as the same user as this test. Giving a folder away needs privileges: where
    // the chown was refused, the owner never changed and the mode is what this test checks.
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// A user's link where the log belongs never makes root write where it points.
TEST(HelperDaemonLogLinkTest, NoLinkedLogFileOrFolderIsWritten)
{
    struct Case {
        const char* name;
        // Puts the link in place before the daemon is installed; `victim` is the folder that the
        // link leads to or whose file it names.
        std::function<void(const SandboxRoot&, const std::filesystem::path& victim)> plant;
    };
    const Case cases[] = {
        { "linked log file",
            [](const SandboxRoot& sandbox, const std::filesystem::path& victim) {
                writeFile(victim / "secret", "secret\n");
                std::filesystem::create_symlink(victim / "secret",
                    sandbox.path("/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log"));
            } },
        { "linked log folder",
            [](const SandboxRoot& sandbox, const std::filesystem::path& victim) {
                std::filesystem::remove_all(sandbox.path("/Library/Logs/Tamrix"));
                std::filesystem::create_directory_symlink(victim, sandbox.path("/Library/Logs/Tamrix"));
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxRoot sandbox;
        const auto victim = sandbox.root() / "root only";
        std::filesystem::create_directories(victim);
        ::chmod(victim.c_str(), 0700);
        std::filesystem::create_directories(sandbox.path("/Library/Logs/Tamrix"));
        c.plant(sandbox, victim);
        installDaemon(sandbox, kDaemon);

        struct stat info { };
        ::stat(victim.c_str(), &info);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(victim))
            names.insert(entry.path().filename().string());
        // The folder starts out empty for the linked folder and holds just "secret" for the linked
        // file. Another name in it would be something written through the link.
        EXPECT_TRUE(names.empty() || names == std::set<std::string> { "secret" });
        if (names.count("secret")) {
            EXPECT_EQ(readFile(victim / "secret"), "secret\n");
        }

        // With the link gone the daemon is served as always.
        const auto folder = sandbox.path("/Library/Logs/Tamrix");
        // remove takes away a link itself and not what it points to, so the victim folder and its
        // file stay. If the folder is the link, it goes; otherwise the linked log file inside it
        // does.
        std::filesystem::remove(
            std::filesystem::is_symlink(folder) ? folder : folder / "com.kestrum.mac.orvane.helper.log");
        std::filesystem::create_directories(folder);
        installDaemon(sandbox, kDaemon);
        ASSERT_TRUE(waitFor([&] { return socketAnswers(sandbox); }));
        EXPECT_EQ(*SyncClient(socketPath(sandbox)).version().value, ORVANE_BUILD_NUMBER);
    }
}

TEST_F(HelperDaemonTest, ScriptsOthersCanChangeAreNotRun)
{
    struct Case {
        const char* name;
        // `spoil` lets someone else change the script and `mend` takes that back, so a case starts
        // from the state the previous one found.
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& script)> spoil;
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& script)> mend;
    };
    // A script can be changed by whoever may write it, by its owner, and through its folder or a
    // folder above, where it can be replaced as a whole. The cases open one of these ways at a
    // time.
    const Case cases[] = {
        { "folder others can write", [](auto& folder, auto&) { ::chmod(folder.c_str(), 0777); },
            [](auto& folder, auto&) { ::chmod(folder.c_str(), 0755); } },
        { "folder above that the group can write",
            [](auto& folder, auto&) { ::chmod(folder.parent_path().c_str(), 0770); },
            [](auto& folder, auto&) { ::chmod(folder.parent_path().c_str(), 0700); } },
        { "script others can write", [](auto&, auto& script) { ::chmod(script.c_str(), 0757); },
            [](auto&, auto& script) { ::chmod(script.c_str(), 0755); } },
        { "script of another user",
            [](auto&, auto& script) { [[maybe_unused]] int r = ::chown(script.c_str(), kNobody, kNobody); },
            [](auto&, auto& script) { [[maybe_unused]] int r = ::chown(script.c_str(), 0, 0); } },
    };
    // A full path, so the scripts leave their mark in the same place whatever folder they are
    // started in.
    const auto ran = sandbox.root() / "ran";
    for (const char* name : { "loadAgents.sh", "unloadAgents.sh", "Uninstall.sh" })
        script(name, "touch " + shellWord(ran.string()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loadScript = scripts / "loadAgents.sh";
        // All three scripts are spoiled, as the requests below each run a different one. The cases
        // that change a folder just set the same mode three times.
        for (const char* name : { "loadAgents.sh", "unloadAgents.sh", "Uninstall.sh" })
            c.spoil(scripts, scripts / name);
        auto load = client->load(scripts.string(), kTwoLabels, { "true", "true" }, token);
        EXPECT_EQ(*load.value, (StatusArray { 0, 0 }));
        ASSERT_TRUE(load.error);
        // The error has to name the refused script by its full path.
        EXPECT_NE(load.error->localizedDescription.find(loadScript.string()), std::string::npos)
            << load.error->localizedDescription;
        EXPECT_TRUE(client->unload(scripts.string(), token).error);
        EXPECT_TRUE(client->uninstall(scripts.string(), token).error);
        EXPECT_FALSE(std::filesystem::exists(ran));

        for (const char* name : { "loadAgents.sh", "unloadAgents.sh", "Uninstall.sh" })
            c.mend(scripts, scripts / name);
        // After mending, the same request goes through, which shows that the refusal came from the
        // spoiled permission or owner and nothing else.
        EXPECT_FALSE(client->load(scripts.string(), kTwoLabels, {}, token).error);
        EXPECT_TRUE(std::filesystem::exists(ran));
        // Removed so that the next case can again take the file's absence as proof that nothing
        // ran.
        std::filesystem::remove(ran);
    }
}

// launchctl listens for the daemon from the load on: nothing runs until the
// first client, and a daemon that was ended is started again by the next one.
TEST(HelperDaemonOnDemandTest, StartsWithAClientAndAgainAfterItWasKilled)
{
    SandboxRoot sandbox;
    installDaemon(sandbox, kDaemon);
    // A pid of 0 means that there is no process: installing the job has not started the daemon.
    EXPECT_EQ(daemonPid(sandbox), 0);
    {
        SyncClient first(socketPath(sandbox));
        EXPECT_EQ(first.version().value, ORVANE_BUILD_NUMBER);
    }
    const pid_t killed = daemonPid(sandbox);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // Waits until the old process is no longer reported, so that the pid read further down cannot
    // be a leftover of the killed one.
    ASSERT_TRUE(waitFor([&] { return daemonPid(sandbox) == 0; }));

    SyncClient next(socketPath(sandbox));
    EXPECT_EQ(next.version().value, ORVANE_BUILD_NUMBER);
    const pid_t started = daemonPid(sandbox);
    EXPECT_GT(started, 0);
    EXPECT_NE(started, killed);
}

TEST_F(HelperDaemonTest, ProgramsItRunsInheritNoPassedSocket)
{
    // Descriptor 3 is the first number that the LISTEN_FDS convention gives to a passed socket.
    // printenv prints nothing for variables that are not set, and readlink prints nothing to
    // standard output if the shell, whose pid is $$, has no descriptor 3. So "end" alone means
    // that nothing was inherited.
    auto output = client->exec(
        "printenv LISTEN_FDS LISTEN_PID LISTEN_FDNAMES; readlink /proc/$$/fd/3; echo end", token);
    ASSERT_TRUE(output.value);
    EXPECT_EQ(*output.value, std::optional<std::string>("end\n"));
}

// A descriptor that is not the service's listening socket is refused with a
// log line; the daemon then listens on a socket of its own.
TEST(HelperDaemonStartTest, APassedDescriptorThatIsNotTheServiceSocketIsRefused)
{
    struct Case {
        const char* name;
        // Starts a daemon with the wrong descriptor and returns the file in which its log line is
        // to be found: its standard error in one case, the usual log in the other.
        std::function<std::string(const SandboxRoot&)> start;
        std::string line;
    };
    const auto refused = "] Refusing the passed socket: descriptor 3 ";
    // Filled only by the case that starts the daemon by hand. The other daemon belongs to
    // launchctl and is not ended by pid below.
    std::optional<ChildProcess> direct;
    const Case cases[] = {
        { "a plain file",
            [&](const SandboxRoot& sandbox) {
                const auto errors = sandbox.root() / "daemon.err";
                writeFile(sandbox.root() / "plain file", "");
                // "exec" makes the daemon take the shell's place, so the child's pid is the
                // daemon's own. "3<" opens the plain file as descriptor 3, and LISTEN_FDS=1
                // announces it as one passed socket.
                const std::string command = "exec " + shellWord(kDaemon.string()) + " --system-root "
                    + shellWord(sandbox.root().string()) + " --client-uid " + std::to_string(::getuid())
                    + " 3<" + shellWord((sandbox.root() / "plain file").string()) + " 2>"
                    + shellWord(errors.string());
                direct.emplace(
                    ChildOptions { { "/bin/sh", "-c", command }, { "LISTEN_FDS=1" }, std::nullopt, false });
                return errors.string();
            },
            std::string(refused) + "is not a socket" },
        { "the socket of another service",
            [&](const SandboxRoot& sandbox) {
                const auto job = sandbox.path("/Library/LaunchDaemons/com.kestrum.mac.orvane.helper.plist");
                installDaemon(sandbox, kDaemon);
                auto description = nlohmann::json::parse(readFile(job));
                // The job now names another service, so launchctl listens on that service's socket
                // and passes it on, while the daemon still expects its own.
                description["MachServices"]
                    = { { "com.kestrum.mac.orvane.other", { { "SockPathOwner", ::getuid() } } } };
                // Unloaded before the file is overwritten, so launchctl drops the job by the
                // description it was loaded with.
                runShell(sandbox.launchctl() + " unload " + shellWord(job.string()));
                writeFile(job, description.dump(4));
                runShell(sandbox.launchctl() + " load " + shellWord(job.string()));
                // Its first client starts the daemon.
                const std::string other = sandbox.path("/var/run/com.kestrum.mac.orvane.other.sock").string();
                sockaddr_un address {};
                address.sun_family = AF_UNIX;
                // Copies at most one byte less than the field holds; the field was zeroed, so the
                // path stays terminated.
                other.copy(address.sun_path, sizeof address.sun_path - 1);
                FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                return sandbox.path("/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log").string();
            },
            std::string(refused) + "is bound to \""
                + "%ROOT%/var/run/com.kestrum.mac.orvane.other.sock\", not to "
                + "%ROOT%/var/run/com.kestrum.mac.orvane.helper.sock" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxRoot sandbox;
        const std::string errors = c.start(sandbox);
        std::string line = c.line;
        // The table is built before a sandbox exists, so the expected lines carry a marker for the
        // root's path. It is replaced until none is left; the search starts over each time, which
        // relies on the path not containing the marker itself.
        for (auto at = line.find("%ROOT%"); at != std::string::npos; at = line.find("%ROOT%"))
            line.replace(at, 6, sandbox.root().string());
        EXPECT_TRUE(waitFor([&] { return readFile(errors).find(line) != std::string::npos; }))
            << readFile(errors);
        ASSERT_TRUE(waitFor([&] { return socketAnswers(sandbox); })) << readFile(errors);
        EXPECT_EQ(SyncClient(socketPath(sandbox)).version().value, ORVANE_BUILD_NUMBER);
        // Not a job of launchctl's: ended by its pid.
        if (direct) {
            ASSERT_EQ(::kill(direct->pid(), SIGTERM), 0);
            EXPECT_TRUE(direct->waitUntilExited(true));
            // Emptied so that the next round does not take the daemon that has just ended for its
            // own.
            direct.reset();
        }
    }
}

// Started by hand where the log folder cannot be made or its permissions
// cannot be set: one log line with its literal text, then the daemon serves as usual.
TEST(HelperDaemonStartTest, ServesWhenTheLogFolderCannotBeMadeOrReset)
{
    struct Case {
        const char* name;
        std::function<void(const SandboxRoot&)> arrange;
        const char* line;
    };
    const Case cases[] = {
        { "a file where the folder belongs",
            [](const SandboxRoot& sandbox) {
                // With a plain file in place of the parent folder, the log folder below it cannot
                // be created.
                const auto logs = sandbox.path("/Library/Logs");
                std::filesystem::remove_all(logs);
                writeFile(logs, "a file where the folder belongs\n");
            },
            "] Failed to create Log Directory: Error Domain=NSPOSIXErrorDomain Code=" },
        // A link where the folder belongs is never followed, so nothing it
        // points to changes its mode.
        { "a link where the folder belongs",
            [](const SandboxRoot& sandbox) {
                const auto folder = sandbox.path("/Library/Logs/Tamrix");
                std::filesystem::remove_all(folder);
                // The link leads to a real folder, so following it would succeed. Code 20 is
                // ENOTDIR on Linux: the link itself was looked at, and it is not a directory.
                std::filesystem::create_directory_symlink("/proc/self", folder);
            },
            "] Log Directory Attributes Error: Error Domain=NSPOSIXErrorDomain Code=20 " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxRoot sandbox;
        c.arrange(sandbox);
        const auto errors = sandbox.root() / "daemon.err";
        // No LISTEN_FDS is set this time, so the daemon has to make its socket by itself. The log
        // lines are looked for on standard error, since the log folder is what was spoiled.
        const std::string command = "exec " + shellWord(kDaemon.string()) + " --system-root "
            + shellWord(sandbox.root().string()) + " --client-uid " + std::to_string(::getuid()) + " 2>"
            + shellWord(errors.string());
        ChildProcess daemon(ChildOptions { { "/bin/sh", "-c", command }, {}, std::nullopt, false });
        ASSERT_TRUE(daemon.running());
        ASSERT_TRUE(waitFor([&] { return socketAnswers(sandbox); })) << readFile(errors);
        SyncClient client(socketPath(sandbox));
        EXPECT_EQ(client.version().value, ORVANE_BUILD_NUMBER);
        EXPECT_NE(readFile(errors).find("com.kestrum.mac.orvane.helper["), std::string::npos);
        EXPECT_NE(readFile(errors).find(c.line), std::string::npos) << readFile(errors);

        // Not a job of launchctl's: ended by its pid.
        ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
        EXPECT_TRUE(daemon.waitUntilExited(true));
        EXPECT_TRUE(waitFor([&] { return !socketAnswers(sandbox); }));
    }
}

// An unsigned copy of this very program, which speaks the protocol well,
// is refused without a reply, and the log says why.
TEST_F(HelperDaemonTest, UnsignedClientGetsNoReply)
{
    const auto copy = sandbox.root() / "unsigned-client";
    std::filesystem::copy_file("/proc/self/exe", copy);
    const auto out = sandbox.root() / "probe.out";
    int status = runShell("ORVANE_PROBE_SOCKET=" + shellWord(socketPath(sandbox).string()) + " "
        + shellWord(copy.string())
        + " --gtest_filter=Probe.DISABLED_Version --gtest_also_run_disabled_tests > "
        + shellWord(out.string()) + " 2>&1");
    EXPECT_EQ(status, 0) << readFile(out);
    EXPECT_NE(readFile(out).find("PROBE: no reply"), std::string::npos) << readFile(out);
    EXPECT_TRUE(logContains("closing connection: peer refused: " + copy.string())) << helperLog(sandbox);
}

// Meant to be run by the copy that the test above starts. The DISABLED_ prefix keeps it out of
// ordinary runs, and without the variable it skips itself.
TEST(Probe, DISABLED_Version)
{
    const char* socket = std::getenv("ORVANE_PROBE_SOCKET");
    if (!socket)
        GTEST_SKIP();
    SyncClient client { socket };
    auto version = client.version();
    std::printf("PROBE: %s\n", version.value ? ("reply " + *version.value).c_str() : "no reply");
}

} // namespace
} // namespace orvane::testing
