#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <sys/types.h>

#include "Expected.h"
#include "HelperToolProtocol.h"

namespace orvane::xpc {

class Listener;

// Decides on each new connection before anything is read from it.
class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // `peerSocket` is the connected socket; the delegate may inspect the peer.
    virtual bool shouldAcceptNewConnection(Listener& listener, int peerSocket) = 0;
};

// The service's listening socket. Each accepted connection is served on its
// own thread, one message at a time, on the exported object.
class Listener {
public:
    struct Options {
        std::filesystem::path socketPath;
        // The one user besides root who may connect.
        uid_t clientUid = 0;
        std::size_t maxConnections = 64;
        std::chrono::milliseconds stallLimit { 30000 };
        std::function<void(const std::string&)> log;
    };

    explicit Listener(Options options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(ListenerDelegate* delegate) { m_delegate = delegate; }
    void setExportedObject(HelperToolProtocol* exported) { m_exported = exported; }

    // Creates the socket file (a stale one is replaced) that only the client
    // user and root can connect to.
    Expected<bool> bind();
    // Accepts connections until the process ends; returns only on a fatal error.
    void resume();
    // What a client needs to connect to this listener.
    std::string endpoint() const { return m_options.socketPath.string(); }
    std::size_t openConnections() const { return m_open.load(); }

private:
    void serve(int fd);
    void log(const std::string& text) const;

    Options m_options;
    ListenerDelegate* m_delegate = nullptr;
    HelperToolProtocol* m_exported = nullptr;
    int m_fd = -1;
    std::atomic<std::size_t> m_open { 0 };
};

} // namespace orvane::xpc
