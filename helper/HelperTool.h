#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "platform/authorization/Authorization.h"
#include "platform/codesign/CodeSign.h"
#include "platform/xpc/Listener.h"
#include "shared/Backends.h"
#include "shared/FileDescriptor.h"
#include "shared/HelperToolProtocol.h"
#include "shared/SystemRoot.h"

namespace orvane {

// The daemon's command object: exported on every accepted connection and
// shared by all of them. It keeps no state between commands. Its handlers
// assume the gate (serveRequest) has passed.
class HelperTool final : public HelperToolProtocol, public xpc::ListenerDelegate {
public:
    struct Options {
        SystemRoot root;
        // The user whose application may connect (root always may).
        uid_t clientUid = 0;
        std::string bundleVersion;
        codesign::Requirement authorizedClient;
        std::function<void(std::string_view)> log;
        // Who judges the rights (the installed tree's choice).
        Backends backends = Backends::standIns;
    };

    explicit HelperTool(Options options);

    // Accepts connections for ever, on the first of `passedSockets` that is
    // the service's socket, else on a socket of its own; returns only when
    // the listener fails.
    void run(std::vector<FileDescriptor> passedSockets = {});
    xpc::Listener& listener() { return *m_listener; }

    std::shared_ptr<xpc::Peer> shouldAcceptNewConnection(xpc::Listener& listener, int peerSocket) override;
    // The one gate before every handler: a command that needs a right runs
    // only if the peer's code is still safe and the right is granted.
    bool serveRequest(const xpc::Peer& peer, wire::Request request, const Send& send) override;
    // A shell command whose output goes to `send` in parts as the shell writes
    // it; the reply that follows tells whether the parts are the output.
    void streamShellCommand(std::uint64_t id, const std::string& command, const Send& send) const;
    OptionalError checkAuthorization(
        const AuthToken& auth, std::string_view command, const authorization::Subject& subject) const;

    void connectWithEndpointReply(EndpointReply reply) override;
    void getVersionWithReply(VersionReply reply) override;
    void loadAgentsWithPath(
        std::string path, Strings names, Strings startFlags, AuthToken auth, StatusReply reply) override;
    void unloadAgents(std::string path, AuthToken auth, ErrorReply reply) override;
    void uninstall(std::string path, AuthToken auth, ErrorReply withReply) override;
    void checkAgentStatusWithNames(Strings names, AuthToken auth, StatusReply reply) override;
    void setUseClientCertificates(bool flag, AuthToken auth, ErrorReply replay) override;
    void execShellCommand(std::string command, AuthToken auth, OutputReply replay) override;
    void unloadHelperWithAuth(AuthToken auth) override;

    std::optional<nlohmann::json> readConfig() const;
    void saveConfig(const nlohmann::json& document) const;
    void setUseClientCertificates(bool flag) const;

private:
    void log(std::string_view text) const;
    void prepareLogFolder() const;

    Options m_options;
    authorization::AuthorizationServices m_authorization;
    std::unique_ptr<xpc::Listener> m_listener;
};

} // namespace orvane
