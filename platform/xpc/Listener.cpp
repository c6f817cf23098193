#include "platform/xpc/Listener.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/xpc/ListeningSocket.h"
#include "platform/xpc/SocketIO.h"

namespace orvane::xpc {

namespace {

constexpr std::size_t kLargeReply = 1u << 20;
constexpr int kSendBufferSize = 4 << 20;
constexpr std::size_t kReceiveSize = 64 * 1024;
// How long a thread stays idle before it ends.
constexpr auto kIdleLimit = std::chrono::seconds(2);
// Event tags: a connection's socket or its peer's pidfd, by the connection's id.
constexpr std::uint64_t kListeningTag = ~std::uint64_t(0);
constexpr std::uint64_t kWakeupTag = ~std::uint64_t(0) - 1;
constexpr std::uint64_t kPidfdBit = std::uint64_t(1) << 32;
// The kernel's numbers (since 6.5 and 6.9), which older C headers lack.
constexpr int kPidfdMessage = 4; // SCM_PIDFD
constexpr decltype(statfs::f_type) kPidfsMagic = 0x50494446;

bool addWatch(int poll, int fd, std::uint64_t tag, std::uint32_t events = EPOLLIN)
{
    epoll_event event {};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// The checked process as its pidfd names it, learnt once per connection.
struct PidfdIdentity {
    bool known = false;
    bool pidfs = false;
    dev_t device = 0;
    ino_t inode = 0;
};

PidfdIdentity identityOf(int pidfd)
{
    PidfdIdentity identity;
    struct statfs system { };
    struct stat info { };
    if (pidfd < 0 || ::fstatfs(pidfd, &system) != 0)
        return identity;
    identity.pidfs = system.f_type == kPidfsMagic;
    if (identity.pidfs && ::fstat(pidfd, &info) != 0)
        return identity;
    identity.known = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return identity;
}

// Whether the pidfd the kernel attached to a frame names the checked process,
// which is asked once the peer has been reaped. On pidfs a process has one
// inode, shared by all its pidfds. Before pidfs every pidfd has the same
// inode; but such a kernel makes no pidfd for a reaped process, so the
// sender is another one.
bool sentByPeer(int senderPidfd, const Peer& peer, const PidfdIdentity& known)
{
    const PidfdIdentity checked = known.known ? known : identityOf(peer.pidfd());
    if (!checked.known || !checked.pidfs)
        return false;
    struct stat sender { };
    return ::fstat(senderPidfd, &sender) == 0 && sender.st_dev == checked.device
        && sender.st_ino == checked.inode;
}

// Whether the checked process still holds its pid: alive, or ended and not
// yet reaped. A pid is held by one process at a time, and the checked one
// held it from before its connection was made; so while it still does, every
// frame whose sender had that pid was its own. The kernel finds the process
// before it asks for the right to signal it, so a refusal proves it is there.
bool stillHoldsItsPid(const Peer& peer)
{
    if (peer.pidfd() < 0)
        return false;
    return ::syscall(SYS_pidfd_send_signal, peer.pidfd(), 0, nullptr, 0) == 0 || errno == EPERM;
}

timeval asTimeval(std::chrono::milliseconds limit)
{
    return { static_cast<time_t>(limit.count() / 1000),
        static_cast<suseconds_t>((limit.count() % 1000) * 1000) };
}

} // namespace

// Runs posted tasks in order on up to `max` threads, made on demand and gone
// when idle, so an idle daemon holds none.
class Listener::Workers {
public:
    explicit Workers(std::size_t max)
        : m_state(std::make_shared<State>())
    {
        m_state->max = std::max<std::size_t>(1, max);
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->tasks.push_back(std::move(task));
            // A task that no idle thread will take gets a thread of its own.
            if (m_state->tasks.size() > m_state->idle && m_state->threads < m_state->max) {
                try {
                    std::thread([state = m_state] { run(*state); }).detach();
                    ++m_state->threads;
                } catch (const std::system_error&) {
                    // A thread that cannot be made leaves the task to the running ones.
                }
            }
        }
        // Woken once the lock is free, an idle thread takes the task at once.
        m_state->ready.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        std::size_t max = 1;
        std::size_t threads = 0;
        std::size_t idle = 0;
    };

    static void run(State& state)
    {
        std::unique_lock lock(state.mutex);
        for (;;) {
            if (state.tasks.empty()) {
                ++state.idle;
                const bool more
                    = state.ready.wait_for(lock, kIdleLimit, [&] { return !state.tasks.empty(); });
                --state.idle;
                if (!more) {
                    --state.threads;
                    return;
                }
            }
            auto task = std::move(state.tasks.front());
            state.tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> m_state;
};

// An idle thread of the loop, waiting to be called.
struct Listener::Follower {
    std::condition_variable woken;
    bool called = false;
};

struct Listener::Connection {
    std::uint32_t id = 0;
    FileDescriptor socket;
    std::shared_ptr<Peer> peer;
    // The leading thread only.
    std::vector<std::uint8_t> received;
    std::optional<std::chrono::steady_clock::time_point> frameStarted;
    bool watched = false;
    PidfdIdentity identity;
    // The peer has ended: its pid may be another process's by now, so each
    // frame's pidfd decides where the kernel passes one.
    bool peerEnded = false;
    // Under the listener's mutex.
    std::deque<wire::Request> waiting;
    bool serving = false;
    bool closed = false;
    // Replies are written by the serving thread only; the mutex keeps a
    // reply whole should that ever change.
    std::mutex writeMutex;
};

Listener::Listener(Options options)
    : m_options(std::move(options))
    , m_checks(std::make_unique<Workers>(m_options.maxChecks))
{
}

Listener::~Listener() = default;

void Listener::log(const std::string& text) const
{
    if (m_options.log)
        m_options.log(text);
}

std::size_t Listener::openConnections() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

Expected<void> Listener::bind()
{
    auto socket = bindListeningSocket(m_options.socketPath, m_options.clientUid);
    if (!socket)
        return Expected<void>::failure(socket.error());
    m_socket = std::move(*socket);
    return askForSenders();
}

Expected<void> Listener::listenOn(FileDescriptor socket)
{
    using Result = Expected<void>;
    if (auto checked = checkListeningSocket(socket.get(), m_options.socketPath); !checked)
        return checked;
    // The loop accepts until the queue is empty.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return Result::failure(std::string("O_NONBLOCK: ") + std::strerror(errno));
    m_socket = std::move(socket);
    return askForSenders();
}

// Whoever made the socket asked before listening; asked again, the kernel
// tells whether each frame's sender comes with a pidfd.
Expected<void> Listener::askForSenders()
{
    auto asked = setListeningOptions(m_socket.get());
    if (!asked)
        return Expected<void>::failure(asked.error());
    m_senderPidfds = *asked;
    return {};
}

void Listener::wakeLeader()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_leaderWakeup.get(), &one, sizeof one);
}

void Listener::resume()
{
    m_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveSize);
    m_poll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    m_leaderWakeup = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_standbyPoll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    m_standbyWakeup = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (m_poll.get() < 0 || m_leaderWakeup.get() < 0 || m_standbyPoll.get() < 0 || m_standbyWakeup.get() < 0
        || !addWatch(m_poll.get(), m_socket.get(), kListeningTag)
        || !addWatch(m_poll.get(), m_leaderWakeup.get(), kWakeupTag)
        || !addWatch(m_standbyPoll.get(), m_poll.get(), kListeningTag, EPOLLONESHOT)
        || !addWatch(m_standbyPoll.get(), m_standbyWakeup.get(), kWakeupTag)) {
        log(std::string("cannot wait for connections: ") + std::strerror(errno));
        return;
    }
    run(true);
}

void Listener::run(bool resident)
{
    const auto self = std::make_shared<Follower>();
    std::unique_lock lock(m_mutex);
    for (;;) {
        std::shared_ptr<Connection> connection;
        if (m_failed)
            break;
        if (!m_leading) {
            m_leading = true;
            watchWhileAway(false);
            lock.unlock();
            connection = lead(resident);
            if (!connection) {
                lock.lock();
                break;
            }
        } else if (!m_runnable.empty() && m_serving < m_options.maxCommandsInFlight) {
            connection = std::move(m_runnable.front());
            m_runnable.pop_front();
            ++m_serving;
            lock.unlock();
        } else if (!m_standby) {
            // Stands by for input that comes while the leading thread serves
            // a command; the kernel wakes it, and only then.
            m_standby = true;
            lock.unlock();
            epoll_event event {};
            const int woken = ::epoll_wait(m_standbyPoll.get(), &event, 1,
                resident ? -1 : static_cast<int>(std::chrono::milliseconds(kIdleLimit).count()));
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(m_standbyWakeup.get(), &count, sizeof count);
            lock.lock();
            m_standby = false;
            if (woken == 0 && !resident && m_leading && m_runnable.empty())
                break;
            continue;
        } else {
            self->called = false;
            m_followers.push_back(self);
            const auto called = [&] { return self->called; };
            if (resident) {
                self->woken.wait(lock, called);
            } else if (!self->woken.wait_for(lock, kIdleLimit, called)) {
                std::erase(m_followers, self);
                break;
            }
            continue;
        }
        serve(connection);
        connection.reset();
        lock.lock();
        --m_serving;
    }
    if (!resident)
        --m_threads;
}

std::shared_ptr<Listener::Connection> Listener::lead(bool resident)
{
    epoll_event events[64];
    for (;;) {
        int timeout = resident ? -1 : static_cast<int>(std::chrono::milliseconds(kIdleLimit).count());
        if (m_partialFrames > 0) {
            const int stall = static_cast<int>(std::min<long long>(m_options.stallLimit.count(), 1000));
            timeout = timeout < 0 ? stall : std::min(timeout, stall);
        }
        const int ready = ::epoll_wait(m_poll.get(), events, 64, timeout);
        if (ready < 0 && errno != EINTR) {
            log(std::string("epoll_wait failed: ") + std::strerror(errno));
            Called called;
            {
                std::lock_guard lock(m_mutex);
                m_failed = true;
                callFollowers(m_followers.size(), called);
                wakeStandby();
            }
            notify(called);
            return nullptr;
        }
        if (ready == 0 && !resident && m_partialFrames == 0) {
            // An idle loop goes to an idle thread, so that this one can end.
            Called called;
            {
                std::lock_guard lock(m_mutex);
                if (m_standby || !m_followers.empty()) {
                    m_leading = false;
                    if (m_standby)
                        wakeStandby();
                    else
                        callFollowers(1, called);
                }
            }
            if (m_leading)
                continue;
            notify(called);
            return nullptr;
        }
        // A peer's end is seen before anything else of the same wait, so
        // that what it sent is read by the check for a peer that has gone.
        for (int i = 0; i < std::max(ready, 0); ++i) {
            if (const std::uint64_t tag = events[i].data.u64;
                tag != kListeningTag && tag != kWakeupTag && (tag & kPidfdBit))
                finish(static_cast<std::uint32_t>(tag & 0xffffffffu));
        }
        for (int i = 0; i < std::max(ready, 0); ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kListeningTag) {
                acceptAll();
            } else if (tag == kWakeupTag) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(m_leaderWakeup.get(), &count, sizeof count);
                adoptChecked();
            } else if (tag & kPidfdBit) {
                continue;
            } else if (auto found = m_connections.find(static_cast<std::uint32_t>(tag));
                       found != m_connections.end()) {
                receive(found->second);
            }
        }
        if (m_partialFrames > 0)
            dropStalled();
        if (!m_started.empty()) {
            std::shared_ptr<Connection> mine;
            Called called;
            {
                std::lock_guard lock(m_mutex);
                for (auto& connection : m_started)
                    m_runnable.push_back(std::move(connection));
                m_started.clear();
                // With every command slot taken, the commands wait and this thread reads on.
                if (m_serving < m_options.maxCommandsInFlight)
                    mine = handOver(called);
            }
            notify(called);
            if (mine)
                return mine;
        }
    }
}

std::shared_ptr<Listener::Connection> Listener::handOver(Called& called)
{
    m_leading = false;
    auto mine = std::move(m_runnable.front());
    m_runnable.pop_front();
    ++m_serving;
    // The loop goes to the thread standing by, which the kernel wakes once
    // there is input: a command costs no other thread's wake-up. Without
    // one, another thread is called for it.
    std::size_t wanted = std::min(m_runnable.size(), m_options.maxCommandsInFlight - m_serving);
    if (m_standby) {
        watchWhileAway(true);
        // Half-sent frames keep their time limit: the loop is taken up at once.
        if (m_partialFrames > 0)
            wakeStandby();
    } else {
        ++wanted;
    }
    callFollowers(wanted, called);
    return mine;
}

void Listener::watchWhileAway(bool on)
{
    if (m_watching == on)
        return;
    epoll_event event {};
    event.events = on ? std::uint32_t(EPOLLIN | EPOLLONESHOT) : std::uint32_t(EPOLLONESHOT);
    event.data.u64 = kListeningTag;
    const bool done = ::epoll_ctl(m_standbyPoll.get(), EPOLL_CTL_MOD, m_poll.get(), &event) == 0;
    m_watching = on && done;
    // Should the kernel refuse, the thread standing by is woken at once.
    if (on && !done)
        wakeStandby();
}

void Listener::wakeStandby()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_standbyWakeup.get(), &one, sizeof one);
}

void Listener::callFollowers(std::size_t threads, Called& called)
{
    for (; threads > 0 && !m_followers.empty(); --threads) {
        called.push_back(std::move(m_followers.back()));
        m_followers.pop_back();
        called.back()->called = true;
    }
    // As many threads as commands in flight, and one more for the loop.
    for (; threads > 0 && m_threads < m_options.maxCommandsInFlight; --threads) {
        try {
            std::thread([this] { run(false); }).detach();
            ++m_threads;
        } catch (const std::system_error&) {
            // The work falls to the threads there are.
            return;
        }
    }
}

void Listener::notify(const Called& called)
{
    for (const auto& follower : called)
        follower->woken.notify_one();
}

// A peer that has gone still has what it sent served (the quit's unload,
// above all), but nothing more is read.
void Listener::finish(std::uint32_t id)
{
    auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    auto connection = found->second;
    connection->peerEnded = true;
    if (m_senderPidfds && !askForSenderPidfds(connection->socket.get(), true)) {
        log("closing connection: the senders of what the client sent last cannot be checked");
        return drop(id, true);
    }
    receive(connection, true);
    drop(id, true);
}

void Listener::acceptAll()
{
    for (;;) {
        FileDescriptor socket(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (socket.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                log(std::string("accept failed: ") + std::strerror(errno));
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_waitingChecks >= m_options.maxWaitingChecks)
                continue;
            ++m_waitingChecks;
        }
        // A reply that is not taken in time ends the connection instead of
        // holding a thread.
        const timeval sendLimit = asTimeval(m_options.sendLimit);
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0) {
            std::lock_guard lock(m_mutex);
            --m_waitingChecks;
            continue;
        }
        auto shared = std::make_shared<FileDescriptor>(std::move(socket));
        m_checks->post([this, shared] { checkPeer(std::move(*shared)); });
    }
}

void Listener::checkPeer(FileDescriptor socket)
{
    // Refused peers get no reply at all and nothing is read from them.
    std::shared_ptr<Peer> peer
        = m_delegate ? m_delegate->shouldAcceptNewConnection(*this, socket.get()) : nullptr;
    std::lock_guard lock(m_mutex);
    --m_waitingChecks;
    if (!peer)
        return;
    // While the peer holds its pid, its pid names the sender; a pidfd with
    // every read would cost a file each time. One is asked for once it ends.
    if (m_senderPidfds)
        askForSenderPidfds(socket.get(), false);
    // Large output leaves in few, large writes.
    const int sendBuffer = kSendBufferSize;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0)
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    connection->peer = std::move(peer);
    m_accepted.push_back(std::move(connection));
    ++m_open;
    wakeLeader();
}

void Listener::adoptChecked()
{
    std::vector<std::shared_ptr<Connection>> accepted;
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard lock(m_mutex);
        accepted.swap(m_accepted);
        finished.swap(m_finished);
    }
    for (const auto& connection : finished) {
        auto found = m_connections.find(connection->id);
        if (found != m_connections.end() && found->second == connection)
            drop(found->first);
    }
    for (auto& connection : accepted) {
        const int socket = connection->socket.get();
        const int pidfd = connection->peer->pidfd();
        const std::uint32_t id = connection->id = m_nextId++;
        if (!addWatch(m_poll.get(), socket, id, EPOLLIN | EPOLLRDHUP)
            || (pidfd >= 0 && !addWatch(m_poll.get(), pidfd, kPidfdBit | id))) {
            log(std::string("cannot watch a connection: ") + std::strerror(errno));
            ::epoll_ctl(m_poll.get(), EPOLL_CTL_DEL, socket, nullptr);
            std::lock_guard lock(m_mutex);
            --m_open;
            continue;
        }
        connection->watched = true;
        connection->identity = identityOf(pidfd);
        m_connections[id] = std::move(connection);
        // Frames sent before the check passed are waiting already.
        receive(m_connections[id]);
    }
}

void Listener::receive(const std::shared_ptr<Connection>& connection, bool untilEnd)
{
    const int socket = connection->socket.get();
    const std::uint32_t key = connection->id;
    std::uint8_t* const buffer = m_buffer.get();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    for (;;) {
        iovec part { buffer, kReceiveSize };
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got < 0) {
            log(std::string("closing connection: ") + std::strerror(errno));
            return drop(key);
        }
        if (got == 0) {
            if (!connection->received.empty())
                log("closing connection: closed in the middle of a frame");
            return drop(key, true);
        }
        // The kernel does not merge bytes of different senders into one read.
        const ucred* sender = nullptr;
        FileDescriptor senderPidfd;
        bool sentDescriptors = false;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET)
                continue;
            if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len == CMSG_LEN(sizeof(ucred)))
                sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
            if (header->cmsg_type == kPidfdMessage && header->cmsg_len == CMSG_LEN(sizeof(int))) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                senderPidfd.reset(fd);
            }
            // Where the kernel passes no pidfd there is room for a descriptor
            // or two: a peer's descriptors are never kept, nor is its frame.
            if (header->cmsg_type == SCM_RIGHTS) {
                sentDescriptors = true;
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof fd, sizeof fd);
                    ::close(fd);
                }
            }
        }
        if (!sender || sender->pid != connection->peer->pid() || sentDescriptors
            || (message.msg_flags & MSG_CTRUNC))
            return drop(key);
        if (connection->peerEnded) {
            // Once the peer is reaped its pid may be another process's; the
            // pidfd names the sender itself.
            if (!stillHoldsItsPid(*connection->peer)
                && (!m_senderPidfds || senderPidfd.get() < 0
                    || !sentByPeer(senderPidfd.get(), *connection->peer, connection->identity)))
                return drop(key);
        } else if (!stillHoldsItsPid(*connection->peer)) {
            // Ended and reaped since the wait returned, before its end was
            // seen: whose these bytes were can no longer be told.
            log("closing connection: the client ended before its last bytes could be checked");
            return drop(key, true);
        }
        // Closed before anything it sent is served.
        senderPidfd.reset();

        if (connection->received.empty()) {
            if (m_partialFrames >= m_options.maxPartialFrames) {
                log("closing connection: too many frames in progress");
                return drop(key);
            }
            ++m_partialFrames;
            connection->frameStarted = std::chrono::steady_clock::now();
        }
        connection->received.insert(connection->received.end(), buffer, buffer + got);
        if (!takeFrames(*connection))
            return drop(key);
        if (connection->received.empty()) {
            --m_partialFrames;
            connection->frameStarted.reset();
        }
        // A short read took all there was; more wakes the loop again.
        if (static_cast<std::size_t>(got) < kReceiveSize && !untilEnd)
            return;
    }
}

// Decodes the complete frames received so far; false when the connection must close.
bool Listener::takeFrames(Connection& connection)
{
    auto& bytes = connection.received;
    std::size_t start = 0;
    bool ok = true;
    while (bytes.size() - start >= wire::kFrameHeaderSize) {
        std::span<const std::uint8_t, wire::kFrameHeaderSize> header(
            bytes.data() + start, wire::kFrameHeaderSize);
        auto length = wire::payloadLength(header, wire::kMaxRequestFrame);
        if (!length) {
            log("closing connection: " + length.error());
            ok = false;
            break;
        }
        if (bytes.size() - start - wire::kFrameHeaderSize < *length)
            break;
        auto request = wire::decodeRequest(
            std::span<const std::uint8_t>(bytes.data() + start + wire::kFrameHeaderSize, *length));
        start += wire::kFrameHeaderSize + *length;
        if (!request) {
            log("closing connection: " + request.error());
            ok = false;
            break;
        }
        std::shared_ptr<Connection> owner = m_connections.at(connection.id);
        // What the loop cannot answer at once waits for a thread of its own.
        const auto queue = [&](wire::Request waiting) {
            connection.waiting.push_back(std::move(waiting));
            if (!connection.serving) {
                connection.serving = true;
                m_started.push_back(owner);
            }
        };
        bool answerHere = false;
        {
            std::lock_guard lock(m_mutex);
            if (connection.waiting.size() >= m_options.maxWaitingPerConnection) {
                log("closing connection: the client sends more than it reads");
                ok = false;
                break;
            }
            answerHere = !connection.serving && connection.waiting.empty() && answersAtOnce(*request);
            if (!answerHere)
                queue(std::move(*request));
        }
        if (!answerHere)
            continue;
        const Answer answered = answer(connection, *request);
        if (answered == Answer::closes) {
            ok = false;
            break;
        }
        // A full socket: the reply is made again where waiting for room holds up nobody else.
        if (answered == Answer::socketFull) {
            std::lock_guard lock(m_mutex);
            queue(std::move(*request));
        }
    }
    if (!ok)
        return false;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
    if (start > 0 && !bytes.empty())
        connection.frameStarted = std::chrono::steady_clock::now();
    return true;
}

// A command that runs nothing, changes nothing and needs no right costs no
// hand-off to a worker: the loop answers it, when nothing else of the
// connection is in hand and the socket has room for the reply.
bool Listener::answersAtOnce(const wire::Request& request)
{
    return request.operation() == wire::Operation::getVersion
        || request.operation() == wire::Operation::connectWithEndpoint;
}

Listener::Answer Listener::answer(Connection& connection, const wire::Request& request)
{
    SendResult sent = SendResult::sent;
    const bool served = m_delegate->serveRequest(*connection.peer, request, [&](wire::Reply reply) {
        std::lock_guard lock(connection.writeMutex);
        auto encoded = wire::encodeReplyFrame(std::move(reply));
        if (sent == SendResult::sent)
            sent = writeFrameUnlessFull(connection.socket.get(), encoded.head, encoded.tail);
    });
    if (!served || sent == SendResult::failed)
        return Answer::closes;
    return sent == SendResult::wouldBlock ? Answer::socketFull : Answer::answered;
}

void Listener::serve(const std::shared_ptr<Connection>& connection)
{
    for (;;) {
        wire::Request request;
        {
            std::lock_guard lock(m_mutex);
            if (connection->closed || connection->waiting.empty()) {
                connection->serving = false;
                return;
            }
            request = std::move(connection->waiting.front());
            connection->waiting.pop_front();
        }
        bool large = false;
        bool writable = true;
        const bool served
            = m_delegate->serveRequest(*connection->peer, std::move(request), [&](wire::Reply reply) {
                  std::lock_guard lock(connection->writeMutex);
                  auto encoded = wire::encodeReplyFrame(std::move(reply));
                  large = encoded.head.size() + encoded.tail.size() > kLargeReply;
                  if (writable)
                      writable = writeFrame(connection->socket.get(), encoded.head, encoded.tail);
              });
        // Give the memory of a large reply back rather than keep it while idle.
        if (large)
            ::malloc_trim(0);
        if (!served || !writable) {
            std::lock_guard lock(m_mutex);
            connection->closed = true;
            connection->serving = false;
            connection->waiting.clear();
            m_finished.push_back(connection);
            ::shutdown(connection->socket.get(), SHUT_RDWR);
            wakeLeader();
            return;
        }
    }
}

void Listener::drop(std::uint32_t id, bool finishWaiting)
{
    auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    auto connection = std::move(found->second);
    m_connections.erase(found);
    const int key = connection->socket.get();
    ::epoll_ctl(m_poll.get(), EPOLL_CTL_DEL, key, nullptr);
    if (connection->peer->pidfd() >= 0)
        ::epoll_ctl(m_poll.get(), EPOLL_CTL_DEL, connection->peer->pidfd(), nullptr);
    if (!connection->received.empty())
        --m_partialFrames;
    std::lock_guard lock(m_mutex);
    --m_open;
    if (!finishWaiting) {
        connection->closed = true;
        connection->waiting.clear();
    }
    // The socket itself closes with the last command that holds it.
    ::shutdown(key, finishWaiting ? SHUT_RD : SHUT_RDWR);
}

void Listener::dropStalled()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> stalled;
    for (const auto& [key, connection] : m_connections) {
        if (connection->frameStarted && now - *connection->frameStarted >= m_options.stallLimit)
            stalled.push_back(key);
    }
    for (std::uint32_t key : stalled) {
        log("closing connection: frame not completed in time");
        drop(key);
    }
}

} // namespace orvane::xpc
