#include "platform/authorization/Polkit.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/authorization/Authorization.h"
#include "platform/authorization/Systemd.h"
#include "shared/FileDescriptor.h"

namespace orvane::authorization::polkit {

namespace {

namespace sd = systemd;

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kObject = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;
// Long enough for a person to type a password; a check without a question is quick.
constexpr std::uint64_t kInteractiveLimitUsec = 120ULL * 1000 * 1000;
constexpr std::uint64_t kQuietLimitUsec = 25ULL * 1000 * 1000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd::sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd::sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// True while the pidfd's process has not ended.
bool stillRuns(int pidfd)
{
    pollfd poll { pidfd, POLLIN, 0 };
    return ::poll(&poll, 1, 0) == 0;
}

int appendSubject(sd_bus_message* message, const Subject& subject, bool withPidfd)
{
    int r = sd::sd_bus_message_open_container(message, 'r', "sa{sv}");
    if (r >= 0)
        r = sd::sd_bus_message_append(message, "s", "unix-process");
    if (r >= 0)
        r = sd::sd_bus_message_open_container(message, 'a', "{sv}");
    // A polkit that knows pidfds judges the process the pidfd names; one that
    // does not takes the pid, and reads its start time itself (a start time
    // of 0); that the pidfd's process runs from before the question to after
    // the answer confirms that the pid named it throughout.
    if (r >= 0 && withPidfd)
        r = sd::sd_bus_message_append(message, "{sv}", "pidfd", "h", subject.pidfd);
    if (r >= 0)
        r = sd::sd_bus_message_append(message, "{sv}", "pid", "u", static_cast<std::uint32_t>(subject.pid));
    if (r >= 0)
        r = sd::sd_bus_message_append(message, "{sv}", "start-time", "t", std::uint64_t { 0 });
    if (r >= 0)
        r = sd::sd_bus_message_append(message, "{sv}", "uid", "i", static_cast<std::int32_t>(subject.uid));
    if (r >= 0)
        r = sd::sd_bus_message_close_container(message);
    if (r >= 0)
        r = sd::sd_bus_message_close_container(message);
    return r;
}

// Polkit's answer: authorized, whether it needed a question that nobody
// asked, and whether the person dismissed the question.
struct Answer {
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false;
};

std::optional<Answer> readAnswer(sd_bus_message* reply)
{
    int authorized = 0;
    int challenge = 0;
    if (sd::sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0
        || sd::sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0
        || sd::sd_bus_message_enter_container(reply, 'a', "{ss}") < 0)
        return std::nullopt;
    Answer answer { authorized != 0, challenge != 0, false };
    const char* key = nullptr;
    const char* value = nullptr;
    int r = 0;
    while ((r = sd::sd_bus_message_read(reply, "{ss}", &key, &value)) > 0) {
        if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true")
            answer.dismissed = true;
    }
    if (r < 0)
        return std::nullopt;
    return answer;
}

// The one system-bus connection that every check shares, kept while it works
// and made anew when it breaks. An sd-bus connection is not safe across
// threads, so one thread of its own owns it; checks hand it their questions
// and wait for polkit's answers.
class Authority {
public:
    static Authority& shared()
    {
        // Never destroyed: a check may still wait while the process exits.
        static Authority* const authority = new Authority;
        return *authority;
    }

    std::optional<Answer> ask(const Subject& subject, const std::string& action, bool allowInteraction)
    {
        if (!m_running)
            return std::nullopt;
        Question question { subject, action, allowInteraction,
            std::make_shared<std::promise<std::optional<Answer>>>() };
        auto answer = question.answer->get_future();
        {
            std::lock_guard lock(m_mutex);
            const std::uint64_t one = 1;
            if (::write(m_wake.get(), &one, sizeof one) != sizeof one)
                return std::nullopt;
            m_questions.push_back(&question);
        }
        return answer.get();
    }

private:
    struct Question {
        const Subject& subject;
        const std::string& action;
        bool allowInteraction;
        // Shared, so that the connection's thread holds it until its answer
        // is set even if the asking thread has already returned.
        std::shared_ptr<std::promise<std::optional<Answer>>> answer;
    };

    Authority()
        : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (m_wake.get() < 0)
            return;
        try {
            std::thread([this] { run(); }).detach();
            m_running = true;
        } catch (const std::system_error&) {
        }
    }

    [[noreturn]] void run()
    {
        for (;;) {
            std::deque<Question*> questions;
            {
                std::lock_guard lock(m_mutex);
                questions.swap(m_questions);
            }
            for (auto* question : questions)
                send(*question);
            int r = 0;
            while (m_bus && (r = sd::sd_bus_process(m_bus.get(), nullptr)) > 0) { }
            // A broken connection answers its calls with errors as it closes;
            // any call still waiting on it is answered here.
            if (m_bus && r < 0)
                dropConnection();
            waitForWork();
        }
    }

    void send(Question& question)
    {
        if (!m_bus) {
            sd_bus* opened = nullptr;
            if (sd::sd_bus_open_system(&opened) < 0)
                return reply(question, std::nullopt);
            m_bus.reset(opened);
        }
        sd_bus_message* made = nullptr;
        if (sd::sd_bus_message_new_method_call(
                m_bus.get(), &made, kService, kObject, kInterface, "CheckAuthorization")
            < 0)
            return reply(question, std::nullopt);
        Message call(made);
        const std::uint32_t flags = question.allowInteraction ? kAllowUserInteraction : 0;
        const bool withPidfd = sd::sd_bus_can_send(m_bus.get(), SD_BUS_TYPE_UNIX_FD) > 0;
        if (appendSubject(call.get(), question.subject, withPidfd) < 0
            || sd::sd_bus_message_append(call.get(), "s", question.action.c_str()) < 0
            || sd::sd_bus_message_append(call.get(), "a{ss}", 0) < 0
            || sd::sd_bus_message_append(call.get(), "u", flags) < 0
            || sd::sd_bus_message_append(call.get(), "s", "") < 0
            || sd::sd_bus_call_async(m_bus.get(), nullptr, call.get(), &Authority::answered, &question,
                   question.allowInteraction ? kInteractiveLimitUsec : kQuietLimitUsec)
                < 0)
            return reply(question, std::nullopt);
        m_waiting.insert(&question);
    }

    static void reply(Question& question, std::optional<Answer> answer)
    {
        const auto promise = question.answer;
        promise->set_value(std::move(answer));
    }

    static int answered(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* question = static_cast<Question*>(userdata);
        shared().m_waiting.erase(question);
        Authority::reply(*question,
            sd::sd_bus_message_is_method_error(message, nullptr) ? std::nullopt : readAnswer(message));
        return 0;
    }

    void dropConnection()
    {
        m_bus.reset();
        for (auto* question : std::exchange(m_waiting, {}))
            reply(*question, std::nullopt);
    }

    // Until a check hands in a question, or the connection has work.
    void waitForWork()
    {
        pollfd polled[2] = { { m_wake.get(), POLLIN, 0 }, { -1, 0, 0 } };
        int timeout = -1;
        if (m_bus) {
            polled[1].fd = sd::sd_bus_get_fd(m_bus.get());
            const int events = sd::sd_bus_get_events(m_bus.get());
            polled[1].events = static_cast<short>(events > 0 ? events : POLLIN);
            std::uint64_t until = 0;
            if (sd::sd_bus_get_timeout(m_bus.get(), &until) >= 0 && until != UINT64_MAX) {
                timespec now {};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUsec
                    = std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
                const std::uint64_t left = until > nowUsec ? (until - nowUsec + 999) / 1000 : 0;
                timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            }
        }
        ::poll(polled, polled[1].fd >= 0 ? 2 : 1, timeout);
        if (polled[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(m_wake.get(), &count, sizeof count);
        }
    }

    FileDescriptor m_wake;
    bool m_running = false;
    std::mutex m_mutex;
    std::deque<Question*> m_questions;
    // Only the connection's own thread touches these.
    Bus m_bus;
    std::set<Question*> m_waiting;
};

// Whether the process runs in a session of a seat that is in front now.
bool inActiveSession(pid_t pid)
{
    char* session = nullptr;
    if (sd::sd_pid_get_session(pid, &session) < 0)
        return false;
    const bool active = sd::sd_session_is_active(session) > 0;
    std::free(session);
    return active;
}

} // namespace

std::string actionFor(std::string_view right)
{
    std::string action(right);
    for (auto& c : action) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return action;
}

Verdict checkAuthorization(std::string_view right, const Subject& subject, bool allowInteraction)
{
    constexpr Verdict denied;
    if (subject.pidfd < 0 || subject.pid <= 0 || !stillRuns(subject.pidfd))
        return denied;

    if (!systemd::library())
        return denied;
    const auto answer = Authority::shared().ask(subject, actionFor(right), allowInteraction);
    if (!answer)
        return denied;
    // The process held its pid from before the question to after the answer,
    // so the answer was about it.
    if (!stillRuns(subject.pidfd))
        return denied;
    if (answer->authorized)
        return { errAuthorizationSuccess };
    if (answer->dismissed)
        return { errAuthorizationCanceled };
    if (answer->challenge)
        return { errAuthorizationInteractionNotAllowed };
    return { errAuthorizationDenied,
        inActiveSession(subject.pid) ? RefusalCause::unstated : RefusalCause::outsideActiveSession };
}

} // namespace orvane::authorization::polkit
