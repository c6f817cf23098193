#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <QObject>

#include "platform/authorization/Authorization.h"
#include "platform/codesign/CodeSign.h"
#include "shared/Backends.h"
#include "shared/ErrorValue.h"
#include "shared/HelperToolProtocol.h"
#include "shared/SystemRoot.h"

namespace orvane {

namespace xpc {
class Connection;
}

// The application's one point of contact with its privileged daemon: the
// authorization token, the connection, installing or replacing the daemon
// and one call per command. Called on the main thread; replies arrive on the
// transport thread.
class HelperToolClient : public QObject {
    Q_OBJECT
public:
    struct Environment {
        SystemRoot root;
        // The folder of the application's executable; the daemon ships there.
        std::filesystem::path bundle;
        // The application's own build (CFBundleVersion).
        std::string bundleVersion;
        uid_t user = 0;
        codesign::Requirement helperRequirement;
        // A connection opened ahead (`connectAhead`), taken as the first one.
        std::shared_ptr<xpc::Connection> connectionAhead = {};
    };

    using ErrorCompletion = std::function<void(OptionalError error)>;
    using StatusCompletion = std::function<void(std::optional<StatusArray> statuses, OptionalError error)>;
    using OutputCompletion = std::function<void(std::optional<std::string> output, OptionalError error)>;

    explicit HelperToolClient(Environment environment, QObject* parent = nullptr);

    // Opens the connection to the daemon of `root` before there is a client,
    // so that the daemon's start and its check of this process overlap with
    // the application's own start. Any thread.
    static std::shared_ptr<xpc::Connection> connectAhead(const SystemRoot& root);
    // The connection to the daemon of `root`, not yet resumed.
    static std::shared_ptr<xpc::Connection> makeConnection(const SystemRoot& root);
    ~HelperToolClient() override;

    bool needsInstallHelper() const;
    void connectToHelperTool();
    void connectAndExecuteCommandBlock(const std::function<void(OptionalError connectionError)>& block);
    void updateHelperVersion(ErrorCompletion completion);
    void installHelperIfNecessary(std::optional<std::string> path, ErrorCompletion completion);
    void installHelper(ErrorCompletion completion);

    void startServiceWithPath(
        std::string path, Strings names, Strings startFlags, StatusCompletion compleltion);
    void stopServiceWithPath(std::string path, ErrorCompletion completion);
    void uninstallHelper(std::string path, ErrorCompletion completion);
    void checkAgentStatusWithNames(Strings names, StatusCompletion completion);
    // The same query, sent on the transport thread the moment the next version
    // answer has been taken, before `helperVersion` is assigned. A version
    // query that fails drops it unsent: the completion gets that error and
    // nothing is logged for it.
    void checkAgentStatusBehindVersion(Strings names, StatusCompletion completion);
    void setUseClientCertificates(bool flag, ErrorCompletion completion);
    void execShellCommand(std::string command, OutputCompletion completion);
    // `gone`, if given, runs on the main queue once the command has left and
    // the daemon has closed the connection (as it does when it unloads), or
    // the connection failed.
    void unloadHelper(std::function<void()> gone = {});
    std::optional<nlohmann::json> readConfig() const;
    bool useClientCertificates() const;

    void logText(std::string_view text) const;
    // "%@" and "%d" take the next argument, already as text.
    void logWithFormat(std::string_view format, std::initializer_list<std::string> arguments = {}) const;
    void logError(const OptionalError& error) const;

    // Observable: every assignment emits `helperVersionChanged`.
    std::optional<std::string> helperVersion() const;
    void setHelperVersion(std::optional<std::string> version);

    Bytes authorization() const;
    std::shared_ptr<xpc::Connection> helperToolConnection() const;
    void setHelperToolConnection(std::shared_ptr<xpc::Connection> connection);

    const Environment& environment() const { return m_environment; }

    // What one command logs at its failure points and on success.
    struct CommandTexts {
        const char* connectionFailed;
        const char* proxyFailed;
        const char* failed;
        const char* success;
        // Where the texts are the status command's: a failed reply is
        // followed by a line naming the command that failed.
        std::string_view sharedBy = {};
    };

signals:
    // On the assigning thread, which is often the transport's: observers connect with
    // Qt::DirectConnection so that they run before the assignment returns.
    void helperVersionChanged(
        const std::optional<std::string>& newValue, const std::optional<std::string>& oldValue);

private:
    void sendCommand(const CommandTexts& texts, const std::function<void(const ErrorValue&)>& onFailure,
        const std::function<void(HelperToolProtocol& remote)>& send);
    // A command whose reply is its error alone: `send` passes `reply` on as the command's.
    void sendErrorCommand(const CommandTexts& texts, ErrorCompletion completion,
        const std::function<void(HelperToolProtocol& remote, HelperToolProtocol::ErrorReply reply)>& send);
    void logReply(const CommandTexts& texts, const OptionalError& error) const;
    void logAgentsNotLoaded(
        const Strings& names, const Strings& startFlags, const StatusArray& statuses) const;
    void installHelperFinished(OptionalError failure, ErrorCompletion completion);
    std::shared_ptr<HelperToolProtocol> proxy(const std::function<void(const ErrorValue&)>& errorHandler);
    bool checkMainThread() const;
    void sendStatusQuery(HelperToolProtocol& remote, Strings names, StatusCompletion completion);
    // The query waiting for the next version answer, if any.
    struct StatusBehindVersion {
        Strings names;
        StatusCompletion completion;
    };
    std::optional<StatusBehindVersion> takeStatusBehindVersion();

    // Where the application is the package's, the package installed its
    // daemon too, and the application never installs one of its own.
    void reportPackagedHelper(ErrorCompletion completion);

    Environment m_environment;
    // The installed tree's choice, read once: the installer and the rights' judge follow it.
    Backends m_backends;
    authorization::AuthorizationServices m_authorizationServices;
    authorization::AuthorizationRef m_authorizationRef = nullptr;

    mutable std::mutex m_mutex;
    Bytes m_authorization;
    std::shared_ptr<xpc::Connection> m_helperToolConnection;
    std::optional<std::string> m_helperVersion;
    std::optional<StatusBehindVersion> m_statusBehindVersion;
};

} // namespace orvane
