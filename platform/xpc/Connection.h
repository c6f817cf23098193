#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

#include "shared/ErrorValue.h"
#include "shared/HelperToolProtocol.h"

namespace orvane::xpc {

// The client side of the transport: made by service name, it connects on
// the first message. Replies, error handlers and the invalidation handler
// run on the connection's own transport thread, never on the caller's
// (except the replies of a synchronous proxy's calls).
class Connection {
public:
    using ErrorHandler = std::function<void(const ErrorValue& error)>;

    // `socketPath`: the endpoint of the service's listener.
    Connection(std::string serviceName, std::filesystem::path socketPath);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called once, when the connection is gone for good.
    void setInvalidationHandler(std::function<void()> handler);
    // Runs `handler` on the transport thread once the connection is gone: it
    // failed, was invalidated or the peer closed it. Messages queued before
    // have then been written or reported. At once when it is gone already.
    void notifyWhenClosed(std::function<void()> handler);
    // Before `resume`: the service is used only where it runs as `uid`;
    // one of another user counts as a connection that could not be made.
    void requireServiceUser(uid_t uid);
    void resume();
    // Opens the socket now, on the transport thread, so that the service's
    // start and its check of this process overlap with the caller's own work.
    // Silent: a failure, or a peer that hangs up before the first message,
    // leaves the connection as if it had not been tried; the first message
    // connects and reports as usual.
    void connectAhead();
    void invalidate();
    // For an owner that goes away: no handler runs after this returns (one that
    // is running is waited for).
    void cancelHandlers();

    // A proxy whose messages report on `errorHandler`, instead of their reply,
    // when they cannot be delivered or the connection breaks first.
    std::shared_ptr<HelperToolProtocol> remoteObjectProxyWithErrorHandler(ErrorHandler errorHandler);
    // The same, except that each call returns only once its reply or error
    // handler has run. The reply runs on the calling thread; the error
    // handler on the transport thread, as always. From a handler, before
    // `resume` and once the connection is released, a call does not wait.
    std::shared_ptr<HelperToolProtocol> synchronousRemoteObjectProxyWithErrorHandler(
        ErrorHandler errorHandler);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Called by the application before it connects to a daemon of another user:
// it makes itself non-dumpable, so that no other process of its own user can
// attach to it or take its descriptors. Where the daemon runs as this same
// user (a sandbox of an ordinary user) there is no privilege to guard, and a
// non-dumpable client would hide its /proc entries from the daemon's check.
void guardFromOwnUser(const std::filesystem::path& socket);

} // namespace orvane::xpc
