#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Expected.h"
#include "FileDescriptor.h"
#include "WireCodec.h"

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

// The service's listening socket. One event loop waits on every connection;
// threads serve the commands in flight, one at a time per connection and in
// the order they came.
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

    void log(const std::string& text) const;
    Expected<void> askForSenders();
    void acceptAll();
    // The peer of connection `id` has ended.
    void finish(std::uint32_t id);
    void check(FileDescriptor socket);
    void adopt();
    // `untilEnd`: reads until nothing is left, not only what one event announced.
    void receive(const std::shared_ptr<Connection>& connection, bool untilEnd = false);
    bool takeFrames(Connection& connection);
    void queue(const std::shared_ptr<Connection>& connection, wire::Request request);
    void serve(const std::shared_ptr<Connection>& connection);
    static bool answersAtOnce(const wire::Request& request);
    static bool hasRoomToSend(const Connection& connection);
    // Serves one request on the loop's thread; false when the connection must close.
    bool answer(Connection& connection, wire::Request request);
    // Ends reading from a connection; with `finishWaiting` its waiting
    // requests are still served, else it closes at once without a reply.
    void drop(std::uint32_t id, bool finishWaiting = false);
    void dropStalled();
    void wake();

    Options m_options;
    ListenerDelegate* m_delegate = nullptr;
    FileDescriptor m_socket;
    // The kernel names each frame's sender by a pidfd as well as by its pid.
    bool m_senderPidfds = false;
    FileDescriptor m_poll;
    FileDescriptor m_wakeup;
    std::unique_ptr<Workers> m_checks;
    std::unique_ptr<Workers> m_commands;
    // Only the loop's thread touches the registry.
    // Keyed by a number never used twice, so an event can never reach a
    // later connection that reuses a closed descriptor's number.
    std::map<std::uint32_t, std::shared_ptr<Connection>> m_connections;
    std::uint32_t m_nextId = 0;
    std::size_t m_partialFrames = 0;

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Connection>> m_accepted;
    std::vector<std::shared_ptr<Connection>> m_finished;
    std::size_t m_waitingChecks = 0;
    std::size_t m_open = 0;
};

} // namespace orvane::xpc
