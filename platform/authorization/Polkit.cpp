#include "platform/authorization/Polkit.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <poll.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "platform/authorization/Authorization.h"

namespace orvane::authorization::polkit {

namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kObject = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;
// Long enough for a person to type a password; a check without a question is quick.
constexpr std::uint64_t kInteractiveLimitUsec = 120ULL * 1000 * 1000;
constexpr std::uint64_t kQuietLimitUsec = 25ULL * 1000 * 1000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&m_error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &m_error; }

private:
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

// True while the pidfd's process has not ended.
bool stillRuns(int pidfd)
{
    pollfd poll { pidfd, POLLIN, 0 };
    return ::poll(&poll, 1, 0) == 0;
}

int appendSubject(sd_bus_message* message, const Subject& subject, bool withPidfd)
{
    int r = sd_bus_message_open_container(message, 'r', "sa{sv}");
    if (r >= 0)
        r = sd_bus_message_append(message, "s", "unix-process");
    if (r >= 0)
        r = sd_bus_message_open_container(message, 'a', "{sv}");
    // A polkit that knows pidfds judges the process the pidfd names; one that
    // does not takes the pid, and reads its start time itself (a start time
    // of 0); that the pidfd's process runs from before the question to after
    // the answer confirms that the pid named it throughout.
    if (r >= 0 && withPidfd)
        r = sd_bus_message_append(message, "{sv}", "pidfd", "h", subject.pidfd);
    if (r >= 0)
        r = sd_bus_message_append(message, "{sv}", "pid", "u", static_cast<std::uint32_t>(subject.pid));
    if (r >= 0)
        r = sd_bus_message_append(message, "{sv}", "start-time", "t", std::uint64_t { 0 });
    if (r >= 0)
        r = sd_bus_message_append(message, "{sv}", "uid", "i", static_cast<std::int32_t>(subject.uid));
    if (r >= 0)
        r = sd_bus_message_close_container(message);
    if (r >= 0)
        r = sd_bus_message_close_container(message);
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
    if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0
        || sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0
        || sd_bus_message_enter_container(reply, 'a', "{ss}") < 0)
        return std::nullopt;
    Answer answer { authorized != 0, challenge != 0, false };
    const char* key = nullptr;
    const char* value = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read(reply, "{ss}", &key, &value)) > 0) {
        if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true")
            answer.dismissed = true;
    }
    if (r < 0)
        return std::nullopt;
    return answer;
}

// Whether the process runs in a session of a seat that is in front now.
bool inActiveSession(pid_t pid)
{
    char* session = nullptr;
    if (sd_pid_get_session(pid, &session) < 0)
        return false;
    const bool active = sd_session_is_active(session) > 0;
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

    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0)
        return denied;
    Bus bus(opened);
    sd_bus_message* made = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &made, kService, kObject, kInterface, "CheckAuthorization")
        < 0)
        return denied;
    Message call(made);
    const std::string action = actionFor(right);
    const std::uint32_t flags = allowInteraction ? kAllowUserInteraction : 0;
    const bool withPidfd = sd_bus_can_send(bus.get(), SD_BUS_TYPE_UNIX_FD) > 0;
    if (appendSubject(call.get(), subject, withPidfd) < 0
        || sd_bus_message_append(call.get(), "s", action.c_str()) < 0
        || sd_bus_message_append(call.get(), "a{ss}", 0) < 0
        || sd_bus_message_append(call.get(), "u", flags) < 0
        || sd_bus_message_append(call.get(), "s", "") < 0)
        return denied;

    BusError error;
    sd_bus_message* answered = nullptr;
    if (sd_bus_call(bus.get(), call.get(), allowInteraction ? kInteractiveLimitUsec : kQuietLimitUsec,
            error.get(), &answered)
        < 0)
        return denied;
    Message reply(answered);
    const auto answer = readAnswer(reply.get());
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
