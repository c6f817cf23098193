#include "platform/codesign/Verdicts.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/codesign/CodeSignDetail.h"
#include "platform/codesign/CryptoLibrary.h"
#include "platform/codesign/Descriptor.h"
#include "shared/Hex.h"

namespace orvane::codesign {

namespace {

using Result = Expected<void>;
using detail::Descriptor;
using detail::ImageKey;

// Verifiers are root processes that hash whole images: only a few at a time,
// and a check that waits or runs longer than this refuses.
constexpr std::size_t kMaxVerifiers = 4;
constexpr auto kVerifierWait = std::chrono::seconds(10);
constexpr int kVerifierLimitMs = 20000;
constexpr std::size_t kMaxRememberedImages = 256;

Result refuse(const std::string& why)
{
    return Result::failure("peer refused: " + why);
}

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

class VerifierSlots {
public:
    bool acquire()
    {
        std::unique_lock lock(m_mutex);
        if (!m_free.wait_for(lock, kVerifierWait, [this] { return m_busy < kMaxVerifiers; }))
            return false;
        ++m_busy;
        return true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_busy;
        }
        m_free.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::size_t m_busy = 0;
};

VerifierSlots& verifierSlots()
{
    static VerifierSlots slots;
    return slots;
}

struct Verdicts {
    std::mutex mutex;
    std::map<ImageKey, std::string> refused;
    std::set<ImageKey> verified;
};

Verdicts& verdicts()
{
    static Verdicts remembered;
    return remembered;
}

} // namespace

namespace detail {

void remember(const ImageKey& key, const Result& verdict)
{
    auto& memory = verdicts();
    std::lock_guard lock(memory.mutex);
    if (memory.verified.size() + memory.refused.size() >= kMaxRememberedImages) {
        memory.verified.clear();
        memory.refused.clear();
    }
    if (verdict)
        memory.verified.insert(key);
    else
        memory.refused.emplace(key, verdict.error());
}

std::optional<Result> rememberedVerdict(const ImageKey& key)
{
    auto& memory = verdicts();
    std::lock_guard lock(memory.mutex);
    if (memory.verified.count(key) != 0)
        return Result();
    if (auto found = memory.refused.find(key); found != memory.refused.end())
        return Result::failure(found->second);
    return std::nullopt;
}

bool acquireVerifierSlot()
{
    return verifierSlots().acquire();
}

void releaseVerifierSlot()
{
    verifierSlots().release();
}

Result verifyInVerifier(const std::filesystem::path& verifier, int image,
    const std::filesystem::path& signature, const Requirement& requirement)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return refuse(systemError("cannot create a pipe for the signature check"));
    Descriptor readEnd(report[0]);
    Descriptor writeEnd(report[1]);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return refuse("cannot prepare the signature check");
    ::posix_spawn_file_actions_adddup2(&actions, image, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    const std::vector<std::string> arguments
        = { verifier.string(), kVerifierArgument, toHex(requirement.anchorPublicKey), requirement.identifier,
              requirement.teamIdentifier, signature.string() };
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* environment[] = { nullptr };
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, verifier.c_str(), &actions, nullptr, argv.data(), environment);
    ::posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (spawned != 0) {
        errno = spawned;
        return refuse(systemError("cannot start the signature check " + verifier.string()));
    }
    std::string answer;
    char buffer[512];
    // A check that hangs is given up on; the peer is refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVerifierLimitMs);
    for (;;) {
        pollfd ready { readEnd.get(), POLLIN, 0 };
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            ::kill(child, SIGKILL);
            break;
        }
        ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (answer == "1" && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    // "2": the check itself could not be made, which says nothing of the image.
    if (answer.size() > 1 && answer.front() == '2')
        return refuse("the signature check did not answer: " + answer.substr(1));
    return refuse(answer.size() > 1 ? answer.substr(1) : std::string("the signature check did not answer"));
}

} // namespace detail

void forgetVerifiedImages()
{
    auto& memory = verdicts();
    std::lock_guard lock(memory.mutex);
    memory.verified.clear();
    memory.refused.clear();
}

int runVerifier(const std::vector<std::string>& arguments)
{
    auto answer = [](const std::string& text, int status) {
        orvane::writeAll(STDOUT_FILENO, text);
        return status;
    };
    if (arguments.size() != 5 || arguments[0] != kVerifierArgument || arguments[1].size() != 64)
        return answer("0the signature check was started wrongly", 2);
    // Only this short-lived process loads the crypto library; the check needs
    // two algorithms, not the system's crypto configuration.
    auto crypto = cryptoLibrary();
    if (!crypto || (*crypto)->initCrypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
        return answer("2" + (crypto ? std::string("cannot start the crypto library") : crypto.error()), 3);
    Requirement requirement;
    for (std::size_t i = 0; i < 64; i += 2) {
        unsigned byte = 0;
        const char* digits = arguments[1].data() + i;
        auto [end, error] = std::from_chars(digits, digits + 2, byte, 16);
        if (error != std::errc() || end != digits + 2)
            return answer("0the signature check was started wrongly", 2);
        requirement.anchorPublicKey.push_back(static_cast<std::uint8_t>(byte));
    }
    requirement.identifier = arguments[2];
    requirement.teamIdentifier = arguments[3];
    auto verified = detail::verifyOpenFile(STDIN_FILENO, arguments[4], requirement);
    return verified ? answer("1", 0) : answer("0" + verified.error(), 1);
}

} // namespace orvane::codesign
