#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "shared/Expected.h"
#include "shared/FileDescriptor.h"
#include "shared/WireCodec.h"

namespace orvane::xpc {

class Listener;

// A peer that the delegate accepted. The kernel names the sender of every
// frame; a frame from any other process closes the connection.
class Peer {
public:
    virtual ~Peer() = default;
    virtual pid_t pid() const = 0;
    // Readable once the process has exited; -1 when there is none.
    virtual int pidfd() const = 0;
};

// Decides on each new connection before anything is read from it, and serves
// the requests of the accepted ones.
class ListenerDelegate {
public:
    using Send = std::function<void(wire::Reply)>;
    virtual ~ListenerDelegate() = default;
    // `peerSocket` is the connected socket; the delegate may inspect the peer.
    // No peer: refused, closed without a reply.
    virtual std::shared_ptr<Peer> shouldAcceptNewConnection(Listener& listener, int peerSocket) = 0;
    // Serves one request; `send` takes its reply. False closes the
    // connection without a reply.
    virtual bool serveRequest(const Peer& peer, wire::Request request, const Send& send) = 0;
};

// The service's listening socket. Threads take turns at one event loop that
// waits on every connection: the thread that reads a command serves it
// itself and leaves the loop to another, so no command waits for a thread to
// wake. Commands are served one at a time per connection and in the order
// they came.
class Listener {
public:
    struct Options {
        std::filesystem::path socketPath;
        // The one user besides root who may connect.
        uid_t clientUid = 0;
        // Commands served at the same time, all connections together.
        std::size_t maxCommandsInFlight = 64;
        // Requests one connection may have waiting; a client that sends more
        // than it reads is dropped.
        std::size_t maxWaitingPerConnection = 16;
        // Connections in the middle of a frame at one time.
        std::size_t maxPartialFrames = 64;
        // Peer checks at the same time, and waiting for one.
        std::size_t maxChecks = 8;
        std::size_t maxWaitingChecks = 256;
        // Once a frame has started, the rest must come within this.
        std::chrono::milliseconds stallLimit { 30000 };
        // A reply the client does not take within this drops the client.
        std::chrono::milliseconds sendLimit { 30000 };
        std::function<void(const std::string&)> log;
    };

    explicit Listener(Options options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(ListenerDelegate* delegate) { m_delegate = delegate; }

    // Creates the socket file (a stale one is replaced) that only the client
    // user and root can connect to.
    Expected<void> bind();
    // Serves on a socket that the job runner made and passed on, once it is
    // shown to listen at the socket path.
    Expected<void> listenOn(FileDescriptor socket);
    // Serves connections until the process ends; returns only on a fatal error.
    void resume();
    // What a client needs to connect to this listener.
    std::string endpoint() const { return m_options.socketPath.string(); }
    std::size_t openConnections() const;

private:
    struct Connection;
    class Workers;
    struct Follower;
    using Called = std::vector<std::shared_ptr<Follower>>;

    void log(const std::string& text) const;
    // Each thread of the loop: leads when nobody does, else serves a
    // connection whose commands wait, else waits for either. The thread
    // that called resume() stays; the others end after a while idle.
    void run(bool resident);
    // Waits on every connection until a command is in hand; returns the
    // connection this thread is to serve, the loop handed on, or none
    // once this thread is to end.
    std::shared_ptr<Connection> lead(bool resident);
    // Under the mutex: the loop goes to another thread, and the commands
    // that can start get threads of their own.
    std::shared_ptr<Connection> handOver(Called& called);
    // Under the mutex: calls idle threads, else starts new ones; `called` are
    // to be woken once the mutex is free.
    void callFollowers(std::size_t threads, Called& called);
    static void notify(const Called& called);
    // Under the mutex: whether the loop's input wakes the thread standing by.
    void watchWhileAway(bool on);
    // Wakes the thread standing by on m_standbyPoll (m_standbyWakeup): it
    // takes up the loop or ends.
    void wakeStandby();
    Expected<void> askForSenders();
    void acceptAll();
    // The peer of connection `id` has ended.
    void finish(std::uint32_t id);
    // On a checking thread: the delegate's check of a new connection's peer;
    // one it accepts joins m_accepted for the loop.
    void checkPeer(FileDescriptor socket);
    // On the leading thread: watches the connections whose peer check passed
    // and drops those that a serving thread finished.
    void adoptChecked();
    // `untilEnd`: reads until nothing is left, not only what one event announced.
    void receive(const std::shared_ptr<Connection>& connection, bool untilEnd = false);
    bool takeFrames(Connection& connection);
    void queue(const std::shared_ptr<Connection>& connection, wire::Request request);
    void serve(const std::shared_ptr<Connection>& connection);
    static bool answersAtOnce(const wire::Request& request);
    enum class Answer { answered, socketFull, closes };
    // Serves one request on the loop's thread; a reply that finds the socket
    // full is not written.
    Answer answer(Connection& connection, const wire::Request& request);
    // Ends reading from a connection; with `finishWaiting` its waiting
    // requests are still served, else it closes at once without a reply.
    void drop(std::uint32_t id, bool finishWaiting = false);
    void dropStalled();
    // Wakes the leading thread out of its wait on m_poll (m_leaderWakeup), to
    // adopt what m_accepted and m_finished hold.
    void wakeLeader();

    Options m_options;
    ListenerDelegate* m_delegate = nullptr;
    FileDescriptor m_socket;
    // The kernel names each frame's sender by a pidfd as well as by its pid.
    bool m_senderPidfds = false;
    // The loop: every connection, the listening socket and m_leaderWakeup.
    FileDescriptor m_poll;
    FileDescriptor m_leaderWakeup;
    // What the thread standing by waits on: m_poll itself while the loop is
    // away, and m_standbyWakeup.
    FileDescriptor m_standbyPoll;
    FileDescriptor m_standbyWakeup;
    std::unique_ptr<Workers> m_checks;
    // Only the thread that leads touches the registry; the loop passes from
    // thread to thread under the mutex.
    // Keyed by a number never used twice, so an event can never reach a
    // later connection that reuses a closed descriptor's number.
    std::map<std::uint32_t, std::shared_ptr<Connection>> m_connections;
    std::uint32_t m_nextId = 0;
    std::size_t m_partialFrames = 0;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    // Connections whose commands began to wait in this turn at the loop.
    std::vector<std::shared_ptr<Connection>> m_started;

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Connection>> m_accepted;
    std::vector<std::shared_ptr<Connection>> m_finished;
    std::size_t m_waitingChecks = 0;
    std::size_t m_open = 0;
    // Connections with commands waiting for a thread.
    std::deque<std::shared_ptr<Connection>> m_runnable;
    // Idle threads, the last to wait first.
    std::vector<std::shared_ptr<Follower>> m_followers;
    bool m_leading = false;
    // A thread waits on m_standbyPoll, which holds m_poll while the loop is away.
    bool m_standby = false;
    bool m_watching = false;
    bool m_failed = false;
    // Threads besides the one that called resume().
    std::size_t m_threads = 0;
    std::size_t m_serving = 0;
};

} // namespace orvane::xpc
