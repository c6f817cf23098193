#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ErrorValue.h"

namespace orvane {

using Bytes = std::vector<std::uint8_t>;
// The 32-byte external form of an authorization reference; none when absent.
using AuthToken = std::optional<Bytes>;
// One AgentStatus raw value per requested label, in the order of the names.
using StatusArray = std::vector<std::uint64_t>;
using Strings = std::vector<std::string>;

inline constexpr std::string_view kHelperServiceName = "com.kestrum.mac.orvane.helper";
inline constexpr std::size_t kAuthorizationTokenSize = 32;

// Full selector texts: what travels on the wire and keys the rights table.
namespace selectors {
inline constexpr std::string_view connectWithEndpointReply = "connectWithEndpointReply:";
inline constexpr std::string_view getVersionWithReply = "getVersionWithReply:";
inline constexpr std::string_view loadAgents = "loadAgentsWithPath:names:startFlags:auth:reply:";
inline constexpr std::string_view unloadAgents = "unloadAgents:auth:reply:";
inline constexpr std::string_view uninstall = "uninstall:auth:withReply:";
inline constexpr std::string_view checkAgentStatus = "checkAgentStatusWithNames:auth:reply:";
inline constexpr std::string_view setUseClientCertificates = "setUseClientCertificates:auth:replay:";
inline constexpr std::string_view execShellCommand = "execShellCommand:auth:replay:";
inline constexpr std::string_view unloadHelper = "unloadHelperWithAuth:";
} // namespace selectors

// The command interface between the application and its daemon. The daemon's
// HelperTool serves it; the client's remote proxy sends it. Every reply is
// called exactly once, except that unloadHelperWithAuth has none.
class HelperToolProtocol {
public:
    using EndpointReply = std::function<void(std::string endpoint)>;
    using VersionReply = std::function<void(std::string version)>;
    using StatusReply = std::function<void(StatusArray statuses, OptionalError error)>;
    using ErrorReply = std::function<void(OptionalError error)>;
    using OutputReply = std::function<void(std::optional<std::string> output, OptionalError error)>;

    virtual ~HelperToolProtocol() = default;

    virtual void connectWithEndpointReply(EndpointReply reply) = 0;
    virtual void getVersionWithReply(VersionReply reply) = 0;
    virtual void loadAgentsWithPath(
        std::string path, Strings names, Strings startFlags, AuthToken auth, StatusReply reply)
        = 0;
    virtual void unloadAgents(std::string path, AuthToken auth, ErrorReply reply) = 0;
    virtual void uninstall(std::string path, AuthToken auth, ErrorReply withReply) = 0;
    virtual void checkAgentStatusWithNames(Strings names, AuthToken auth, StatusReply reply) = 0;
    virtual void setUseClientCertificates(bool flag, AuthToken auth, ErrorReply replay) = 0;
    virtual void execShellCommand(std::string command, AuthToken auth, OutputReply replay) = 0;
    virtual void unloadHelperWithAuth(AuthToken auth) = 0;
};

} // namespace orvane
