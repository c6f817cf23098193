#include "Connection.h"

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SocketIO.h"
#include "WireCodec.h"

namespace orvane::xpc {

namespace {

struct Pending {
    wire::Operation op;
    std::function<void(wire::Reply)> onReply;
    Connection::ErrorHandler onError;
    // Output parts received ahead of the reply, in order.
    std::string parts;
    bool parted = false;
};

struct Outgoing {
    std::uint64_t id = 0;
    Bytes payload;
    // Absent reply handler: a message without reply, which still reports
    // when it cannot be delivered.
    Pending pending;
};

} // namespace

struct Connection::State {
    std::string serviceName;
    std::filesystem::path socketPath;
    std::thread::id worker;

    // Held while a handler runs; once the handlers are cancelled none runs
    // any more.
    std::mutex callbackMutex;
    bool released = false;
    int wakeFd = -1;

    // Guards everything below. A caller writes its own request under it once
    // the socket is open and nothing is queued before it, so a request costs
    // no hand-off to the transport thread; the transport thread only connects,
    // reports failures and reads.
    std::mutex mutex;
    std::deque<Outgoing> outbox;
    std::function<void()> invalidationHandler;
    std::vector<std::function<void()>> closedHandlers;
    bool closed = false;
    std::uint64_t nextId = 1;
    bool resumed = false;
    bool invalidateRequested = false;
    bool stopping = false;
    // A caller's write failed: the transport thread ends the connection.
    bool broken = false;
    bool connectAhead = false;
    // Nothing has been written on the socket yet.
    bool untouched = false;
    int socket = -1;
    bool invalidated = false;
    std::map<std::uint64_t, Pending> waiting;

    // Touched by the transport thread only.
    std::optional<FrameReader> reader;
    int readSocket = -1;

    ErrorValue error(std::int64_t code) const
    {
        const char* what = code == XPCConnectionInterrupted ? "interrupted" : "invalidated";
        return ErrorValue::transport(
            code, "The connection to service named " + serviceName + " was " + what + ".");
    }

    template <typename Handler> void deliver(Handler&& handler)
    {
        std::lock_guard lock(callbackMutex);
        if (!released)
            handler();
    }

    void wake() const
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
    }

    // Writes one message; the caller holds `mutex`. False when it could not be sent.
    bool writeLocked(Outgoing& message)
    {
        untouched = false;
        if (!writeFrame(socket, message.payload))
            return false;
        if (message.pending.onReply)
            waiting.emplace(message.id, std::move(message.pending));
        return true;
    }

    // On the caller's thread: written at once when the way is clear, else
    // queued for the transport thread, which also reports every failure.
    void submit(Outgoing message)
    {
        std::lock_guard lock(mutex);
        if (resumed && socket >= 0 && !invalidated && !broken && outbox.empty()) {
            if (writeLocked(message))
                return;
            broken = true;
        }
        outbox.push_back(std::move(message));
        if (resumed)
            wake();
    }

    std::uint64_t takeId()
    {
        std::lock_guard lock(mutex);
        return nextId++;
    }

    // Ends the connection for good: every waiting or queued message reports `code`.
    void invalidateNow(std::int64_t code)
    {
        std::map<std::uint64_t, Pending> failed;
        std::deque<Outgoing> unsent;
        std::function<void()> handler;
        std::vector<std::function<void()>> whenClosed;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            if (socket >= 0) {
                ::close(socket);
                socket = -1;
            }
            failed.swap(waiting);
            unsent.swap(outbox);
            first = !invalidated;
            invalidated = true;
            if (first) {
                handler = std::move(invalidationHandler);
                invalidationHandler = nullptr;
                whenClosed.swap(closedHandlers);
                closed = true;
            }
        }
        reader.reset();
        readSocket = -1;
        for (auto& [id, pending] : failed) {
            if (pending.onError)
                deliver([&] { pending.onError(error(code)); });
        }
        for (auto& message : unsent) {
            if (message.pending.onError)
                deliver([&] { message.pending.onError(error(code)); });
        }
        if (handler)
            deliver(handler);
        for (auto& closedHandler : whenClosed)
            deliver(closedHandler);
    }

    int connectSocket() const
    {
        auto address = SocketAddress::forPath(socketPath);
        if (!address)
            return -1;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // The daemon takes a frame only with the kernel's word on its sender;
        // asking for it on our side too covers frames written before the
        // daemon's side of the socket asks.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        int result;
        do {
            result = ::connect(fd, static_cast<const sockaddr*>(address->address()), address->length());
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Sends what callers queued, in order, connecting first when needed.
    void flush()
    {
        bool needsSocket;
        bool ahead;
        {
            std::lock_guard lock(mutex);
            ahead = outbox.empty() && connectAhead;
            needsSocket = (!outbox.empty() || connectAhead) && socket < 0 && !invalidated;
            connectAhead = false;
        }
        if (needsSocket) {
            int fd = connectSocket();
            if (fd < 0) {
                if (!ahead)
                    invalidateNow(XPCConnectionInvalid);
                return;
            }
            std::lock_guard lock(mutex);
            socket = readSocket = fd;
            untouched = true;
            reader.emplace(fd);
        }
        std::deque<Outgoing> undeliverable;
        bool failed = false;
        {
            std::lock_guard lock(mutex);
            while (!outbox.empty()) {
                // Queued by a caller after the look above: connect first, on the next round.
                if (!invalidated && socket < 0) {
                    wake();
                    break;
                }
                Outgoing message = std::move(outbox.front());
                outbox.pop_front();
                if (invalidated) {
                    undeliverable.push_back(std::move(message));
                } else if (broken || !writeLocked(message)) {
                    // A message without a reply that never left still reports it.
                    undeliverable.push_back(std::move(message));
                    failed = true;
                    break;
                }
            }
            failed = failed || broken;
        }
        for (auto& message : undeliverable) {
            if (message.pending.onError)
                deliver([&] {
                    message.pending.onError(error(failed ? XPCConnectionInterrupted : XPCConnectionInvalid));
                });
        }
        if (failed)
            invalidateNow(XPCConnectionInterrupted);
    }

    // A socket opened ahead that the peer hung up before anything was sent
    // on it is forgotten; the first message tries again.
    bool forgetUntouched()
    {
        std::lock_guard lock(mutex);
        if (!untouched || !outbox.empty())
            return false;
        ::close(socket);
        socket = readSocket = -1;
        untouched = false;
        return true;
    }

    // A part joins the output of its reply; false when it belongs to none.
    bool takePart(std::span<const std::uint8_t> payload)
    {
        if (payload.size() > wire::kMaxPartFrame)
            return false;
        auto part = wire::decodeOutputPart(payload);
        if (!part)
            return false;
        std::lock_guard lock(mutex);
        auto pending = waiting.find(part->id);
        if (pending == waiting.end() || pending->second.op != wire::Operation::execShellCommand
            || pending->second.parts.size() + part->bytes.size() > wire::kMaxReplyFrame)
            return false;
        pending->second.parts.append(reinterpret_cast<const char*>(part->bytes.data()), part->bytes.size());
        pending->second.parted = true;
        return true;
    }

    // Where the bytes of a part go: the output of the shell command waiting
    // for it, while its parts stay within bounds.
    std::string* partTarget(std::uint64_t id, std::size_t size)
    {
        std::lock_guard lock(mutex);
        auto pending = waiting.find(id);
        if (size + wire::kFrameHeaderSize > wire::kMaxPartFrame || pending == waiting.end()
            || pending->second.op != wire::Operation::execShellCommand
            || pending->second.parts.size() + size > wire::kMaxReplyFrame)
            return nullptr;
        auto& parts = pending->second.parts;
        // Room for a few parts at a time, so that growing copies the text seldom.
        if (parts.capacity() < parts.size() + size)
            parts.reserve(std::max(2 * parts.capacity(), parts.size() + 4 * wire::kOutputPartSize));
        pending->second.parted = true;
        return &parts;
    }

    void receive()
    {
        ReadResult frame = reader->next(wire::kMaxReplyFrame, std::nullopt,
            [this](std::uint64_t id, std::size_t size) { return partTarget(id, size); });
        if (frame.status == ReadStatus::part)
            return;
        if (frame.status == ReadStatus::frame && wire::isOutputPart(frame.payload)) {
            if (!takePart(frame.payload))
                invalidateNow(XPCConnectionInterrupted);
            return;
        }
        if (frame.status != ReadStatus::frame && forgetUntouched()) {
            reader.reset();
            return;
        }
        if (frame.status != ReadStatus::frame) {
            bool idle;
            {
                std::lock_guard lock(mutex);
                idle = waiting.empty();
            }
            invalidateNow(idle ? XPCConnectionInvalid : XPCConnectionInterrupted);
            return;
        }
        // Only this thread takes entries out of `waiting`, so the one found
        // while decoding is still there afterwards.
        auto reply
            = wire::decodeReply(frame.payload, [this](std::uint64_t id) -> std::optional<wire::Operation> {
                  std::lock_guard lock(mutex);
                  auto pending = waiting.find(id);
                  if (pending == waiting.end())
                      return std::nullopt;
                  return pending->second.op;
              });
        if (!reply) {
            invalidateNow(XPCConnectionInterrupted);
            return;
        }
        std::function<void(wire::Reply)> handler;
        {
            std::lock_guard lock(mutex);
            auto pending = waiting.find(reply->id);
            handler = std::move(pending->second.onReply);
            // The output is the parts followed by the reply's text; no text, no output.
            if (pending->second.parted && !reply->values.empty()) {
                if (auto* text = std::get_if<std::string>(&reply->values.front())) {
                    pending->second.parts += *text;
                    *text = std::move(pending->second.parts);
                }
            }
            waiting.erase(pending);
        }
        deliver([&] { handler(std::move(*reply)); });
    }

    void run()
    {
        {
            std::lock_guard lock(mutex);
            worker = std::this_thread::get_id();
        }
        for (;;) {
            pollfd fds[2] = { { wakeFd, POLLIN, 0 }, { readSocket, POLLIN, 0 } };
            int ready = ::poll(fds, readSocket >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno != EINTR)
                break;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto ignored = ::read(wakeFd, &count, sizeof count);
            }
            bool invalidate;
            bool stop;
            {
                std::lock_guard lock(mutex);
                invalidate = invalidateRequested && !invalidated;
                stop = stopping;
            }
            if (invalidate)
                invalidateNow(XPCConnectionInvalid);
            flush();
            if (readSocket >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Replies that arrived together are all handled now.
                do
                    receive();
                while (readSocket >= 0 && reader->hasBuffered());
            }
            if (stop) {
                invalidateNow(XPCConnectionInvalid);
                break;
            }
        }
        ::close(wakeFd);
    }
};

namespace {

// Encodes each call as one request on the connection.
class RemoteProxy final : public HelperToolProtocol {
public:
    RemoteProxy(std::shared_ptr<Connection::State> state, Connection::ErrorHandler onError)
        : m_state(std::move(state))
        , m_onError(std::move(onError))
    {
    }

    void connectWithEndpointReply(EndpointReply reply) override
    {
        send(wire::ConnectWithEndpointArgs {}, [reply = std::move(reply)](wire::Reply r) {
            if (reply)
                reply(std::get<std::string>(r.values.at(0)));
        });
    }
    void getVersionWithReply(VersionReply reply) override
    {
        send(wire::GetVersionArgs {}, [reply = std::move(reply)](wire::Reply r) {
            if (reply)
                reply(std::get<std::string>(r.values.at(0)));
        });
    }
    void loadAgentsWithPath(
        std::string path, Strings names, Strings startFlags, AuthToken auth, StatusReply reply) override
    {
        send(wire::LoadAgentsArgs { std::move(path), std::move(names), std::move(startFlags),
                 std::move(auth) },
            statusHandler(std::move(reply)));
    }
    void unloadAgents(std::string path, AuthToken auth, ErrorReply reply) override
    {
        send(wire::UnloadAgentsArgs { std::move(path), std::move(auth) }, errorHandler(std::move(reply)));
    }
    void uninstall(std::string path, AuthToken auth, ErrorReply withReply) override
    {
        send(wire::UninstallArgs { std::move(path), std::move(auth) }, errorHandler(std::move(withReply)));
    }
    void checkAgentStatusWithNames(Strings names, AuthToken auth, StatusReply reply) override
    {
        send(wire::CheckAgentStatusArgs { std::move(names), std::move(auth) },
            statusHandler(std::move(reply)));
    }
    void setUseClientCertificates(bool flag, AuthToken auth, ErrorReply replay) override
    {
        send(wire::SetUseClientCertificatesArgs { flag, std::move(auth) }, errorHandler(std::move(replay)));
    }
    void execShellCommand(std::string command, AuthToken auth, OutputReply replay) override
    {
        send(wire::ExecShellCommandArgs { std::move(command), std::move(auth) },
            [replay = std::move(replay)](wire::Reply r) {
                if (!replay)
                    return;
                std::optional<std::string> output;
                if (auto* text = std::get_if<std::string>(&r.values.at(0)))
                    output = std::move(*text);
                replay(std::move(output), std::move(r.error));
            });
    }
    void unloadHelperWithAuth(AuthToken auth) override
    {
        send(wire::UnloadHelperArgs { std::move(auth) }, nullptr);
    }

private:
    static std::function<void(wire::Reply)> statusHandler(StatusReply reply)
    {
        return [reply = std::move(reply)](wire::Reply r) {
            if (reply)
                reply(std::get<StatusArray>(std::move(r.values.at(0))), std::move(r.error));
        };
    }
    static std::function<void(wire::Reply)> errorHandler(ErrorReply reply)
    {
        return [reply = std::move(reply)](wire::Reply r) {
            if (reply)
                reply(std::move(r.error));
        };
    }

    void send(wire::Arguments arguments, std::function<void(wire::Reply)> onReply)
    {
        wire::Request request { m_state->takeId(), std::move(arguments) };
        const auto op = request.operation();
        Outgoing message { request.id, wire::encodeRequest(request),
            { op, std::move(onReply), m_onError, {}, false } };
        m_state->submit(std::move(message));
    }

    std::shared_ptr<Connection::State> m_state;
    Connection::ErrorHandler m_onError;
};

} // namespace

Connection::Connection(std::string serviceName, std::filesystem::path socketPath)
    : m_state(std::make_shared<State>())
{
    m_state->serviceName = std::move(serviceName);
    m_state->socketPath = std::move(socketPath);
    m_state->wakeFd = ::eventfd(0, EFD_CLOEXEC);
}

Connection::~Connection()
{
    std::lock_guard lock(m_state->mutex);
    // Released, not invalidated: nobody is left to tell. Messages still on
    // their way report to their error handlers.
    m_state->invalidationHandler = nullptr;
    m_state->stopping = true;
    if (m_state->resumed)
        m_state->wake();
    else
        ::close(m_state->wakeFd);
}

void Connection::cancelHandlers()
{
    bool onWorker;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->invalidationHandler = nullptr;
        onWorker = m_state->worker == std::this_thread::get_id();
    }
    // From a handler, the lock is already ours.
    if (onWorker) {
        m_state->released = true;
        return;
    }
    std::lock_guard lock(m_state->callbackMutex);
    m_state->released = true;
}

void Connection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_state->mutex);
    m_state->invalidationHandler = std::move(handler);
}

void Connection::notifyWhenClosed(std::function<void()> handler)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->closed) {
            m_state->closedHandlers.push_back(std::move(handler));
            return;
        }
    }
    m_state->deliver(handler);
}

void Connection::resume()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->resumed || m_state->stopping)
        return;
    m_state->resumed = true;
    // The thread keeps the state alive; it ends when the connection is released.
    std::thread([state = m_state] { state->run(); }).detach();
    m_state->wake();
}

void Connection::connectAhead()
{
    std::lock_guard lock(m_state->mutex);
    m_state->connectAhead = true;
    if (m_state->resumed)
        m_state->wake();
}

void Connection::invalidate()
{
    std::lock_guard lock(m_state->mutex);
    m_state->invalidateRequested = true;
    if (m_state->resumed)
        m_state->wake();
}

std::shared_ptr<HelperToolProtocol> Connection::remoteObjectProxyWithErrorHandler(ErrorHandler errorHandler)
{
    return std::make_shared<RemoteProxy>(m_state, std::move(errorHandler));
}

void guardFromOwnUser(const std::filesystem::path& socket)
{
    struct stat folder { };
    const uid_t self = ::geteuid();
    if (self != 0 && ::stat(socket.parent_path().c_str(), &folder) == 0 && folder.st_uid == self)
        return;
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace orvane::xpc
