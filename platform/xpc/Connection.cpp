#include "platform/xpc/Connection.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/xpc/SocketIO.h"
#include "shared/RemoteProxy.h"
#include "shared/WireCodec.h"

namespace orvane::xpc {

namespace {

constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kSocketTag = 1;

// A caller that waits for its message: it gets the reply, or none once the
// error handler has run.
class Waiter {
public:
    void finish(std::optional<wire::Reply> reply)
    {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
        m_finished = true;
        m_done.notify_one();
    }
    std::optional<wire::Reply> wait()
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_finished; });
        return std::move(m_reply);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::optional<wire::Reply> m_reply;
};

struct Pending {
    wire::Operation op;
    std::function<void(wire::Reply)> onReply;
    Connection::ErrorHandler onError;
    // Output parts received ahead of the reply, in order.
    std::string parts;
    bool parted = false;
    // Set for a call that waits: the reply goes to it instead of `onReply`.
    std::shared_ptr<Waiter> waiter;
};

// The connection whose handler runs on this thread, if any.
thread_local const void* t_delivering = nullptr;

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
    int pollFd = -1;

    // Held by whoever reads the socket, closes it or touches `reader`: the
    // transport thread while it handles what woke it, or a caller that reads
    // its own reply. Taken before `mutex`, never after.
    std::mutex readMutex;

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
    // A caller reads its own reply.
    bool callerReading = false;
    // The transport thread watches the socket for replies, not only for its end.
    bool watchingReplies = false;
    bool connectAhead = false;
    std::optional<uid_t> serviceUser;
    // Nothing has been written on the socket yet.
    bool untouched = false;
    int socket = -1;
    bool invalidated = false;
    std::map<std::uint64_t, Pending> waiting;

    // Under `readMutex`.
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
        if (released)
            return;
        const void* outer = std::exchange(t_delivering, this);
        handler();
        t_delivering = outer;
    }

    // A message that will get no reply: its error handler runs, and a caller
    // waiting for it goes on.
    void fail(Pending& pending, std::int64_t code)
    {
        if (pending.onError)
            deliver([&] { pending.onError(error(code)); });
        if (pending.waiter)
            pending.waiter->finish(std::nullopt);
    }

    // The caller holds `mutex`.
    void wake() const
    {
        if (wakeFd < 0)
            return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
    }

    // While no reply is due the transport thread watches the socket only for
    // its end, so that a caller that reads its own reply does not wake it.
    // The caller holds `mutex`.
    void watchReplies(bool due)
    {
        if (due == watchingReplies || socket < 0)
            return;
        epoll_event event {};
        event.events = due ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
        event.data.u64 = kSocketTag;
        ::epoll_ctl(pollFd, EPOLL_CTL_MOD, socket, &event);
        watchingReplies = due;
    }

    // Writes one message; the caller holds `mutex`. False when it could not
    // be sent. `ownReply`: the caller reads the reply itself.
    bool writeLocked(Outgoing& message, bool ownReply = false)
    {
        if (message.pending.onReply && !ownReply)
            watchReplies(true);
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
        for (auto& [id, pending] : failed)
            fail(pending, code);
        for (auto& message : unsent)
            fail(message.pending, code);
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
        if (serviceUser) {
            ucred peer {};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer
                || peer.uid != *serviceUser) {
                ::close(fd);
                return -1;
            }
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
            epoll_event event {};
            event.events = EPOLLRDHUP;
            event.data.u64 = kSocketTag;
            ::epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event);
            std::lock_guard lock(mutex);
            socket = readSocket = fd;
            watchingReplies = false;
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
        for (auto& message : undeliverable)
            fail(message.pending, failed ? XPCConnectionInterrupted : XPCConnectionInvalid);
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

    // The output is the parts followed by the reply's text; no text, no output.
    static void joinParts(Pending& pending, wire::Reply& reply)
    {
        if (!pending.parted || reply.values.empty())
            return;
        if (auto* text = std::get_if<std::string>(&reply.values.front())) {
            pending.parts += *text;
            *text = std::move(pending.parts);
        }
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
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex);
            auto pending = waiting.find(reply->id);
            handler = std::move(pending->second.onReply);
            waiter = std::move(pending->second.waiter);
            joinParts(pending->second, *reply);
            waiting.erase(pending);
        }
        if (waiter)
            waiter->finish(std::move(*reply));
        else
            deliver([&] { handler(std::move(*reply)); });
        std::lock_guard lock(mutex);
        if (waiting.empty())
            watchReplies(false);
    }

    // An end asked for cuts a caller's wait for its own reply short; the
    // caller holds `mutex`.
    void endCallerRead() const
    {
        if (callerReading && socket >= 0)
            ::shutdown(socket, SHUT_RDWR);
    }

    void run()
    {
        {
            std::lock_guard lock(mutex);
            worker = std::this_thread::get_id();
        }
        epoll_event wakeEvent {};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.u64 = kWakeTag;
        ::epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &wakeEvent);
        for (;;) {
            epoll_event events[2];
            int ready = ::epoll_wait(pollFd, events, 2, -1);
            if (ready < 0 && errno != EINTR)
                break;
            bool readable = false;
            for (int i = 0; i < std::max(ready, 0); ++i) {
                if (events[i].data.u64 == kSocketTag) {
                    readable = true;
                } else {
                    std::uint64_t count;
                    [[maybe_unused]] auto ignored = ::read(wakeFd, &count, sizeof count);
                }
            }
            std::unique_lock read(readMutex, std::try_to_lock);
            if (!read) {
                // A caller is reading its own reply, and takes what woke us.
                read.lock();
                readable = false;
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
            if (readSocket >= 0 && (readable || reader->hasBuffered())) {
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
        // Under the mutex: a caller of a released connection may still wake
        // it, and must not write into a descriptor that is gone or reused.
        std::lock_guard lock(mutex);
        ::close(wakeFd);
        wakeFd = -1;
        ::close(pollFd);
        pollFd = -1;
    }

    // A call that waits for its reply, on the caller's thread. When nothing
    // else is in flight, the caller writes its request and reads the reply
    // itself, which saves the hand-off from the transport thread; else the
    // transport thread hands the reply over. The reply runs here either way;
    // an error handler runs on the transport thread, as always.
    void call(Outgoing message)
    {
        auto onReply = message.pending.onReply;
        {
            std::lock_guard lock(mutex);
            // From a handler, waiting would hold up the very thread that
            // reads or the handler itself: such a call does not wait. Nor
            // does one through a released connection, whose transport
            // thread may have ended.
            if (worker == std::this_thread::get_id() || t_delivering == this || !resumed || stopping)
                onReply = nullptr;
        }
        if (!onReply)
            return submit(std::move(message));
        auto waiter = std::make_shared<Waiter>();
        message.pending.waiter = waiter;
        std::optional<wire::Reply> reply;
        if (!readOwnReply(message, reply))
            submit(std::move(message));
        if (!reply)
            reply = waiter->wait();
        if (reply)
            deliver([&] { onReply(std::move(*reply)); });
    }

    // False when the way is not clear, and nothing was done. Else `reply` is
    // the reply, or none when the message failed: the transport thread then
    // ends the connection and the message reports as usual.
    bool readOwnReply(Outgoing& message, std::optional<wire::Reply>& reply)
    {
        const auto op = message.pending.op;
        std::unique_lock read(readMutex, std::try_to_lock);
        if (!read)
            return false;
        const std::uint64_t id = message.id;
        {
            std::lock_guard lock(mutex);
            if (socket < 0 || invalidated || invalidateRequested || stopping || broken || !outbox.empty()
                || !waiting.empty() || !reader || reader->hasBuffered())
                return false;
            if (!writeLocked(message, true)) {
                broken = true;
                outbox.push_back(std::move(message));
                wake();
                return true;
            }
            callerReading = true;
        }
        // The reply cannot be here yet: wait for it without a read in vain.
        pollfd ready { readSocket, POLLIN, 0 };
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) { }
        // A shell command's output parts come first and join its entry in
        // `waiting`, as they do on the transport thread.
        for (;;) {
            ReadResult frame = reader->next(wire::kMaxReplyFrame, std::nullopt,
                [this](std::uint64_t partId, std::size_t size) { return partTarget(partId, size); });
            if (frame.status == ReadStatus::part)
                continue;
            if (frame.status != ReadStatus::frame)
                break;
            if (wire::isOutputPart(frame.payload)) {
                if (takePart(frame.payload))
                    continue;
                break;
            }
            auto decoded = wire::decodeReply(frame.payload,
                [&](std::uint64_t replyId) { return replyId == id ? std::optional(op) : std::nullopt; });
            if (decoded)
                reply = std::move(*decoded);
            break;
        }
        std::lock_guard lock(mutex);
        callerReading = false;
        if (reply) {
            auto pending = waiting.find(id);
            joinParts(pending->second, *reply);
            waiting.erase(pending);
        } else {
            broken = true;
        }
        if (!reply || reader->hasBuffered())
            wake();
        return true;
    }
};

namespace {

// Each request the proxy makes goes out on the connection as one message.
std::shared_ptr<HelperToolProtocol> proxyOn(
    std::shared_ptr<Connection::State> state, Connection::ErrorHandler onError, bool waits)
{
    return makeRemoteProxy([state = std::move(state), onError = std::move(onError), waits](
                               wire::Arguments arguments, std::function<void(wire::Reply)> onReply) {
        wire::Request request { state->takeId(), std::move(arguments) };
        const auto op = request.operation();
        Outgoing message { request.id, wire::encodeRequest(request),
            { op, std::move(onReply), onError, {}, false, nullptr } };
        if (waits)
            state->call(std::move(message));
        else
            state->submit(std::move(message));
    });
}

} // namespace

Connection::Connection(std::string serviceName, std::filesystem::path socketPath)
    : m_state(std::make_shared<State>())
{
    m_state->serviceName = std::move(serviceName);
    m_state->socketPath = std::move(socketPath);
    m_state->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    m_state->pollFd = ::epoll_create1(EPOLL_CLOEXEC);
}

Connection::~Connection()
{
    std::lock_guard lock(m_state->mutex);
    // Released, not invalidated: nobody is left to tell. Messages still on
    // their way report to their error handlers.
    m_state->invalidationHandler = nullptr;
    m_state->stopping = true;
    m_state->endCallerRead();
    if (m_state->resumed) {
        m_state->wake();
    } else {
        ::close(m_state->wakeFd);
        ::close(m_state->pollFd);
    }
}

void Connection::cancelHandlers()
{
    bool onWorker;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->invalidationHandler = nullptr;
        onWorker = m_state->worker == std::this_thread::get_id() || t_delivering == m_state.get();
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

void Connection::requireServiceUser(uid_t uid)
{
    std::lock_guard lock(m_state->mutex);
    m_state->serviceUser = uid;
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
    m_state->endCallerRead();
    if (m_state->resumed)
        m_state->wake();
}

std::shared_ptr<HelperToolProtocol> Connection::remoteObjectProxyWithErrorHandler(ErrorHandler errorHandler)
{
    return proxyOn(m_state, std::move(errorHandler), false);
}

std::shared_ptr<HelperToolProtocol> Connection::synchronousRemoteObjectProxyWithErrorHandler(
    ErrorHandler errorHandler)
{
    return proxyOn(m_state, std::move(errorHandler), true);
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
