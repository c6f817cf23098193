#include "shared/RemoteProxy.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvane {

namespace {

class RemoteProxy final : public HelperToolProtocol {
public:
    explicit RemoteProxy(RequestSender send)
        : m_send(std::move(send))
    {
    }

    void connectWithEndpointReply(EndpointReply reply) override
    {
        m_send(wire::ConnectWithEndpointArgs {}, [reply = std::move(reply)](wire::Reply r) {
            if (reply)
                reply(std::get<std::string>(r.values.at(0)));
        });
    }
    void getVersionWithReply(VersionReply reply) override
    {
        m_send(wire::GetVersionArgs {}, [reply = std::move(reply)](wire::Reply r) {
            if (reply)
                reply(std::get<std::string>(r.values.at(0)));
        });
    }
    void loadAgentsWithPath(
        std::string path, Strings names, Strings startFlags, AuthToken auth, StatusReply reply) override
    {
        m_send(wire::LoadAgentsArgs { std::move(path), std::move(names), std::move(startFlags),
                   std::move(auth) },
            statusHandler(std::move(reply)));
    }
    void unloadAgents(std::string path, AuthToken auth, ErrorReply reply) override
    {
        m_send(wire::UnloadAgentsArgs { std::move(path), std::move(auth) }, errorHandler(std::move(reply)));
    }
    void uninstall(std::string path, AuthToken auth, ErrorReply withReply) override
    {
        m_send(wire::UninstallArgs { std::move(path), std::move(auth) }, errorHandler(std::move(withReply)));
    }
    void checkAgentStatusWithNames(Strings names, AuthToken auth, StatusReply reply) override
    {
        m_send(wire::CheckAgentStatusArgs { std::move(names), std::move(auth) },
            statusHandler(std::move(reply)));
    }
    void setUseClientCertificates(bool flag, AuthToken auth, ErrorReply replay) override
    {
        m_send(wire::SetUseClientCertificatesArgs { flag, std::move(auth) }, errorHandler(std::move(replay)));
    }
    void execShellCommand(std::string command, AuthToken auth, OutputReply replay) override
    {
        m_send(wire::ExecShellCommandArgs { std::move(command), std::move(auth) },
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
        m_send(wire::UnloadHelperArgs { std::move(auth) }, nullptr);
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

    RequestSender m_send;
};

} // namespace

std::shared_ptr<HelperToolProtocol> makeRemoteProxy(RequestSender send)
{
    return std::make_shared<RemoteProxy>(std::move(send));
}

} // namespace orvane
