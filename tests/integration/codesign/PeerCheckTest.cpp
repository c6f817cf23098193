#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <memory>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SigningAnchor.h"
#include "platform/codesign/CodeSign.h"
#include "platform/codesign/CodeSignDetail.h"
#include "platform/codesign/Descriptor.h"
#include "platform/codesign/SignatureFile.h"
#include "platform/codesign/Signer.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvane::codesign::Requirement;
using orvane::codesign::detail::Descriptor;
using orvane::codesign::detail::PidfdSource;
using orvane::testing::ChildOptions;
using orvane::testing::ChildProcess;

constexpr uid_t kNobody = 65534;
constexpr uid_t kSomeOtherUser = 4321;
const fs::path kProbe = CODESIGN_PEER_PROBE;
const std::vector<PidfdSource> kSources = { PidfdSource::PeerOption, PidfdSource::PidfdOpen };

Requirement authorizedClient()
{
    return { std::vector<std::uint8_t>(
                 std::begin(orvane::kSigningAnchorKey), std::end(orvane::kSigningAnchorKey)),
        "com.kestrum.mac.orvane4", CODESIGN_TEAM };
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string libcPath()
{
    Dl_info info {};
    return ::dladdr(reinterpret_cast<void*>(&::getpid), &info) != 0 && info.dli_fname ? info.dli_fname : "";
}

// Whether `user` may make a user namespace on this machine.
bool userMayMakeNamespace(uid_t user)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
            ::_exit(1);
        ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
        && WEXITSTATUS(status) == 0;
}

// A process of `user` that traces `tracee` until it is dropped.
class Tracer {
public:
    Tracer(uid_t user, pid_t tracee)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            char attached = '0';
            if (::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0
                && ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0)
                attached = '1';
            [[maybe_unused]] auto written = ::write(ready[1], &attached, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char attached = '0';
        m_attached = m_pid > 0 && ::read(ready[0], &attached, 1) == 1 && attached == '1';
        ::close(ready[0]);
    }
    ~Tracer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    bool attached() const { return m_attached; }

private:
    pid_t m_pid = -1;
    bool m_attached = false;
};

const char* sourceName(PidfdSource source)
{
    return source == PidfdSource::PeerOption ? "SO_PEERPIDFD" : "pidfd_open";
}

// A listening socket in a fresh folder that any user may reach, and copies
// of the probe to spoil.
class PeerCheckTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ::chmod(m_folder.c_str(), 0755);
        m_socketPath = m_folder / "peer.sock";

        m_listener = Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(m_listener.get(), 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(m_socketPath.native().size(), sizeof address.sun_path);
        m_socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::chmod(m_socketPath.c_str(), 0777), 0);
        ASSERT_EQ(::listen(m_listener.get(), 8), 0);
    }

    // A copy of the build-signed probe with its signature, runnable by anyone.
    fs::path signedCopy(const std::string& name)
    {
        const fs::path copy = m_folder / name;
        fs::copy_file(kProbe, copy, fs::copy_options::overwrite_existing);
        fs::copy_file(orvane::codesign::signatureFileFor(kProbe), orvane::codesign::signatureFileFor(copy),
            fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0755));
        return copy;
    }

    fs::path unsignedCopy(const std::string& name)
    {
        const fs::path copy = signedCopy(name);
        fs::remove(orvane::codesign::signatureFileFor(copy));
        return copy;
    }

    fs::path resignedCopy(const std::string& name, const std::string& keyPem, const std::string& identifier,
        const std::string& team)
    {
        const fs::path copy = unsignedCopy(name);
        auto signedFile = orvane::codesign::signFile(copy, keyPem, identifier, team);
        EXPECT_TRUE(signedFile) << signedFile.error();
        return copy;
    }

    // Waits, bounded, for the probe's connection.
    Descriptor acceptPeer()
    {
        pollfd watch { m_listener.get(), POLLIN, 0 };
        if (::poll(&watch, 1, 10000) != 1)
            return Descriptor();
        return Descriptor(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    ChildOptions probe(const fs::path& program, std::vector<std::string> extra = {})
    {
        ChildOptions options;
        options.argv = { program.string(), m_socketPath.string() };
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        return options;
    }

    // Starts the probe, takes its connection, runs `beforeCheck`, then the check.
    orvane::Expected<void> checkProbe(const ChildOptions& options, uid_t authorizedUid, PidfdSource source,
        const std::function<void(ChildProcess&)>& beforeCheck = {})
    {
        ChildProcess child(options);
        EXPECT_TRUE(child.running());
        Descriptor peer = acceptPeer();
        EXPECT_GE(peer.get(), 0) << "the probe did not connect";
        if (beforeCheck)
            beforeCheck(child);
        auto checked
            = orvane::codesign::detail::checkPeer(peer.get(), authorizedUid, authorizedClient(), source);
        return checked ? orvane::Expected<void>() : orvane::Expected<void>::failure(checked.error());
    }

protected:
    orvane::testing::TempFolder m_folder { "codesign-peer-", "/tmp" };
    fs::path m_socketPath;
    Descriptor m_listener;
};

TEST_F(PeerCheckTest, PublicCheckAcceptsTheBuildSignedClient)
{
    ChildProcess child(probe(kProbe));
    Descriptor peer = acceptPeer();
    ASSERT_GE(peer.get(), 0);
    auto accepted = orvane::codesign::checkPeer(peer.get(), ::getuid(), authorizedClient());
    EXPECT_TRUE(accepted) << accepted.error();
}

struct ProgramCase {
    const char* name;
    std::function<fs::path(PeerCheckTest&)> program;
    std::vector<std::string> environment;
    bool traced;
    std::function<void(const fs::path&)> afterConnect;
    const char* refusal; // part of the reason; nullptr: accepted
};

TEST_F(PeerCheckTest, OnlyTheSignedUntouchedUntracedClientIsAccepted)
{
    auto developmentKey = orvane::codesign::readPrivateKey(CODESIGN_KEY);
    ASSERT_TRUE(developmentKey) << developmentKey.error();
    auto otherKey = orvane::codesign::generatePrivateKey();
    ASSERT_TRUE(otherKey) << otherKey.error();
    const std::string libc = libcPath();
    ASSERT_FALSE(libc.empty());
    const std::string team = CODESIGN_TEAM;

    const std::vector<ProgramCase> cases = {
        { "build-signed probe", [](auto&) { return kProbe; }, {}, false, {}, nullptr },
        { "copy with its signature", [](auto& t) { return t.signedCopy("copy"); }, {}, false, {}, nullptr },
        { "harmless environment", [](auto&) { return kProbe; }, { "ORVANE_PROBE=1", "LD_BIND_NOW=1" }, false,
            {}, nullptr },
        { "unsigned copy", [](auto& t) { return t.unsignedCopy("unsigned"); }, {}, false, {},
            "cannot open the signature" },
        { "signed with another key",
            [&](auto& t) { return t.resignedCopy("other-key", *otherKey, "com.kestrum.mac.orvane4", team); },
            {}, false, {}, "not signed by the anchor key" },
        { "signed for another identifier",
            [&](auto& t) {
                return t.resignedCopy("other-id", *developmentKey, "com.kestrum.mac.orvane.helper", team);
            },
            {}, false, {}, "is not a signature of com.kestrum.mac.orvane4" },
        { "signed for another team",
            [&](auto& t) {
                return t.resignedCopy("other-team", *developmentKey, "com.kestrum.mac.orvane4", "AAAAAAAAAA");
            },
            {}, false, {}, "is not a signature of com.kestrum.mac.orvane4" },
        { "one byte changed after signing",
            [](auto& t) {
                const fs::path copy = t.signedCopy("modified");
                std::string bytes = readFile(copy);
                const auto at = bytes.find("usage: codesign_peer_probe");
                EXPECT_NE(at, std::string::npos);
                bytes[at] = 'U';
                writeFile(copy, bytes);
                return copy;
            },
            {}, false, {}, "contents differ" },
        { "removed after it started", [](auto& t) { return t.signedCopy("removed"); }, {}, false,
            [](const fs::path& program) { fs::remove(program); }, "has been removed or replaced" },
        // A sanitizer build's probe would refuse to start with a preloaded library.
        { "LD_PRELOAD", [](auto&) { return kProbe; },
            { "LD_PRELOAD=" + libc, "ASAN_OPTIONS=verify_asan_link_order=0" }, false, {}, "LD_PRELOAD" },
        { "LD_LIBRARY_PATH", [](auto&) { return kProbe; }, { "LD_LIBRARY_PATH=/nonexistent" }, false, {},
            "LD_LIBRARY_PATH" },
        { "LD_AUDIT", [](auto&) { return kProbe; }, { "LD_AUDIT=" }, false, {}, "LD_AUDIT" },
        { "under a tracer", [](auto&) { return kProbe; }, {}, true, {}, "traced by pid" },
    };

    for (const auto& row : cases) {
        for (PidfdSource source : kSources) {
            SCOPED_TRACE(std::string(row.name) + " via " + sourceName(source));
            const fs::path program = row.program(*this);
            ChildOptions options = probe(program);
            options.extraEnvironment = row.environment;
            options.traced = row.traced;
            auto result = checkProbe(options, ::getuid(), source, [&](ChildProcess&) {
                if (row.afterConnect)
                    row.afterConnect(program);
            });
            if (!row.refusal) {
                EXPECT_TRUE(result) << result.error();
            } else {
                ASSERT_FALSE(result);
                EXPECT_NE(result.error().find(row.refusal), std::string::npos) << result.error();
            }
        }
    }
}

// What changes in the peer after it was accepted is seen at the next
// recheck, however often the unchanged peer was rechecked before.
TEST_F(PeerCheckTest, CodeLoadedOrATracerAttachedAfterTheCheckIsRefusedAtTheNextRecheck)
{
    // The library as a user of the machine would leave it: not root's.
    const fs::path plugin = m_folder / "libplugin.so";
    fs::copy_file(CODESIGN_PROBE_PLUGIN, plugin);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(plugin.c_str(), kNobody, kNobody), 0);
    }

    // The probe changes itself when it is sent a byte.
    const auto askProbe = [](ChildProcess&, int peer) {
        ASSERT_EQ(::write(peer, "c", 1), 1);
        pollfd answered { peer, POLLIN, 0 };
        ASSERT_EQ(::poll(&answered, 1, 10000), 1);
        char changed = 0;
        ASSERT_EQ(::read(peer, &changed, 1), 1);
        ASSERT_EQ(changed, '1') << "the probe could not change itself";
    };
    const auto attachTracer = [](ChildProcess& child, int) {
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0);
    };
    struct Case {
        const char* name;
        std::vector<std::string> probeMode;
        std::function<void(ChildProcess&, int)> change;
        const char* refusal;
        std::optional<uid_t> runAs = std::nullopt;
    };
    const Case cases[] = {
        { "library loaded", { "load", plugin.string() }, askProbe, "others than root can change" },
        { "vdso replaced by anonymous code", { "swap-vdso" }, askProbe, "anonymous executable memory" },
        { "tracer attached", { "load", plugin.string() }, attachTracer, "traced by pid" },
        // Its own user could have attached one as well.
        { "tracer attached to a dumpable peer of another user", { "load", plugin.string() }, attachTracer,
            "traced by pid", kNobody },
    };
    const fs::path program = signedCopy("probe");
    for (const auto& row : cases) {
        if (row.runAs && ::geteuid() != 0)
            continue;
        for (PidfdSource source : kSources) {
            SCOPED_TRACE(std::string(row.name) + " via " + sourceName(source));
            ChildOptions options = probe(row.runAs ? program : kProbe, row.probeMode);
            options.uid = row.runAs;
            ChildProcess child(options);
            Descriptor peer = acceptPeer();
            ASSERT_GE(peer.get(), 0) << "the probe did not connect";
            auto checked = orvane::codesign::detail::checkPeer(
                peer.get(), row.runAs.value_or(::getuid()), authorizedClient(), source);
            ASSERT_TRUE(checked) << checked.error();
            for (int unchanged = 0; unchanged < 3; ++unchanged) {
                auto same = (*checked)->recheck();
                ASSERT_TRUE(same) << same.error();
            }
            row.change(child, peer.get());
            auto changed = (*checked)->recheck();
            ASSERT_FALSE(changed);
            EXPECT_NE(changed.error().find(row.refusal), std::string::npos) << changed.error();
        }
    }
}

// A peer that is not dumpable but runs in a user namespace its user made is
// open to that user's tracer at any time: it is refused before anything else.
TEST_F(PeerCheckTest, APeerInAUserNamespaceOfItsOwnIsRefused)
{
    if (::geteuid() != 0 || !userMayMakeNamespace(kNobody))
        GTEST_SKIP() << "needs root and user namespaces for another user";
    const fs::path program = signedCopy("probe");
    for (PidfdSource source : kSources) {
        SCOPED_TRACE(sourceName(source));
        ChildOptions options = probe(program, { "own-namespace" });
        options.uid = kNobody;
        ChildProcess child(options);
        Descriptor peer = acceptPeer();
        ASSERT_GE(peer.get(), 0) << "the probe did not connect";
        // What makes it dangerous: its user may trace it, though it is not dumpable.
        Tracer tracer(kNobody, child.pid());
        EXPECT_TRUE(tracer.attached());
        auto checked = orvane::codesign::detail::checkPeer(peer.get(), kNobody, authorizedClient(), source);
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().find("a user namespace of its own"), std::string::npos) << checked.error();
    }
}

TEST_F(PeerCheckTest, OnlyTheAuthorizedUserAndRootAreAccepted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the probe as another user needs root";
    struct Case {
        const char* name;
        std::optional<uid_t> runAs;
        uid_t authorized;
        bool accepted;
    };
    const Case cases[] = {
        { "another user", kNobody, kSomeOtherUser, false },
        { "the authorized user", kNobody, kNobody, true },
        { "root for another authorized user", std::nullopt, kSomeOtherUser, true },
    };
    const fs::path program = signedCopy("probe");
    for (const auto& row : cases) {
        for (PidfdSource source : kSources) {
            SCOPED_TRACE(std::string(row.name) + " via " + sourceName(source));
            ChildOptions options = probe(program);
            options.uid = row.runAs;
            auto result = checkProbe(options, row.authorized, source);
            if (row.accepted) {
                EXPECT_TRUE(result) << result.error();
            } else {
                ASSERT_FALSE(result);
                EXPECT_NE(result.error().find("is not the authorized user"), std::string::npos)
                    << result.error();
            }
        }
    }
}

TEST_F(PeerCheckTest, APeerThatHasExitedIsRefused)
{
    for (bool reaped : { false, true }) {
        for (PidfdSource source : kSources) {
            SCOPED_TRACE(std::string(reaped ? "reaped" : "zombie") + " via " + sourceName(source));
            auto result = checkProbe(probe(kProbe, { "exit" }), ::getuid(), source,
                [&](ChildProcess& child) { ASSERT_TRUE(child.waitUntilExited(reaped)); });
            EXPECT_FALSE(result);
            EXPECT_FALSE(result.error().empty());
        }
    }
}

TEST(PeerCheckSocket, AnythingButAConnectedPeerIsRefused)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    Descriptor reading(pipeEnds[0]), writing(pipeEnds[1]);
    Descriptor unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(unconnected.get(), 0);

    const struct {
        const char* name;
        int fd;
    } cases[] = { { "closed descriptor", -1 }, { "pipe", reading.get() },
        { "unconnected socket", unconnected.get() } };
    for (const auto& row : cases) {
        for (PidfdSource source : kSources) {
            SCOPED_TRACE(std::string(row.name) + " via " + sourceName(source));
            auto result = orvane::codesign::detail::checkPeer(row.fd, ::getuid(), authorizedClient(), source);
            EXPECT_FALSE(result);
            EXPECT_NE(result.error().find("peer refused"), std::string::npos) << result.error();
        }
    }
}

TEST(PeerCheckSocket, ThisUnsignedTestProgramIsRefusedOnASocketPair)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Descriptor mine(ends[0]), theirs(ends[1]);
    auto result = orvane::codesign::checkPeer(mine.get(), ::getuid(), authorizedClient());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("cannot open the signature"), std::string::npos) << result.error();
}

} // namespace
