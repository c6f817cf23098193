#include "app/core/HelperToolClient.h"

#include <algorithm>
#include <chrono>

#include <QPointer>

#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/SocketAccess.h"
#include "rights/Common.h"
#include "shared/Completion.h"
#include "shared/InternalCheck.h"
#include "shared/SuiteConfig.h"

namespace orvane {

using authorization::errAuthorizationSuccess;

namespace {

constexpr const char* kStatusProxyFailed = "Status helper proxy failed, %@\n";

constexpr auto kInstallDelay = std::chrono::nanoseconds(1'000'000'000);

} // namespace

HelperToolClient::HelperToolClient(Environment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_backends(installedBackends(m_environment.bundle))
    , m_authorizationServices(
          m_environment.root, [](std::string_view right) { return Common::defaultRuleForRight(right); },
          m_backends)
{
    auto err = m_authorizationServices.create(&m_authorizationRef);
    authorization::AuthorizationExternalForm form;
    if (err == errAuthorizationSuccess)
        err = m_authorizationServices.makeExternalForm(m_authorizationRef, &form);
    if (err == errAuthorizationSuccess) {
        m_authorization.assign(form.bytes.begin(), form.bytes.end());
    } else {
        // The application goes on: without a token the daemon refuses every
        // command, and the menu shows what that leaves.
        logWithFormat("authorization could not be created (err == errAuthorizationSuccess failed), %d\n",
            { std::to_string(err) });
    }
    if (m_authorizationRef) {
        for (const auto& failure :
            Common::setupAuthorizationRights(m_authorizationServices, m_authorizationRef))
            logWithFormat("authorization right %@ could not be registered, %d\n",
                { failure.rightName, std::to_string(failure.status) });
    }
}

HelperToolClient::~HelperToolClient()
{
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = std::move(m_helperToolConnection);
    }
    // Nothing of ours may run once we are gone.
    if (connection)
        connection->cancelHandlers();
    // The reference serves the client's whole life, which ends here.
    if (m_authorizationRef)
        m_authorizationServices.free(m_authorizationRef, authorization::kAuthorizationFlagDefaults);
}

bool HelperToolClient::checkMainThread() const
{
    bool main = dispatch::isMainThread();
    ORVANE_CHECK(main, "[NSThread isMainThread]");
    return main;
}

bool HelperToolClient::needsInstallHelper() const
{
    auto version = helperVersion();
    return !version || *version != m_environment.bundleVersion;
}

void HelperToolClient::connectToHelperTool()
{
    checkMainThread();
    if (helperToolConnection())
        return;
    auto connection = std::exchange(m_environment.connectionAhead, nullptr);
    if (!connection)
        connection = makeConnection(m_environment.root);
    setHelperToolConnection(connection);
    std::weak_ptr<xpc::Connection> weak = connection;
    connection->setInvalidationHandler([this, weak] {
        // The transport has already dropped the handler; hop to the main thread.
        dispatch::mainAsync(
            [this, weak] {
                {
                    std::lock_guard lock(m_mutex);
                    if (m_helperToolConnection == weak.lock() || weak.expired())
                        m_helperToolConnection.reset();
                }
                logText("helper connection invalidated\n");
            },
            this);
    });
    connection->resume();
}

void HelperToolClient::connectAndExecuteCommandBlock(const std::function<void(OptionalError)>& block)
{
    checkMainThread();
    connectToHelperTool();
    block(std::nullopt);
}

std::shared_ptr<HelperToolProtocol> HelperToolClient::proxy(
    const std::function<void(const ErrorValue&)>& errorHandler)
{
    auto connection = helperToolConnection();
    if (!connection) {
        // Cannot happen right after connectToHelperTool on the main thread.
        connectToHelperTool();
        connection = helperToolConnection();
    }
    return connection->remoteObjectProxyWithErrorHandler(errorHandler);
}

void HelperToolClient::updateHelperVersion(ErrorCompletion completion)
{
    connectAndExecuteCommandBlock([this, completion](OptionalError connectionError) {
        if (connectionError) {
            logWithFormat(
                "helper version connection failed, %@\n", { connectionError->localizedDescription });
            setHelperVersion(std::nullopt);
            callCompletion(completion, connectionError);
            return;
        }
        proxy([this, completion](const ErrorValue& proxyError) {
            logWithFormat("helper version proxy failed, %@\n", { proxyError.localizedDescription });
            auto behind = takeStatusBehindVersion();
            setHelperVersion(std::nullopt);
            if (behind && behind->completion)
                behind->completion(std::nullopt, proxyError);
            callCompletion(completion, proxyError);
        })->getVersionWithReply([this, completion](std::string version) {
            logWithFormat("helper version = %@\n", { version });
            // On the wire before anyone hears of the version.
            if (auto behind = takeStatusBehindVersion()) {
                auto connection = helperToolConnection();
                auto remote = connection ? connection->remoteObjectProxyWithErrorHandler(
                                  [this, done = behind->completion](const ErrorValue& proxyError) {
                                      logWithFormat(kStatusProxyFailed, { proxyError.localizedDescription });
                                      if (done)
                                          done(std::nullopt, proxyError);
                                  })
                                         : nullptr;
                if (remote)
                    sendStatusQuery(*remote, std::move(behind->names), std::move(behind->completion));
                else if (behind->completion)
                    behind->completion(
                        std::nullopt, ErrorValue::transport(XPCConnectionInvalid, "no connection"));
            }
            setHelperVersion(version);
            callCompletion(completion, std::nullopt);
        });
    });
}

void HelperToolClient::installHelperIfNecessary(std::optional<std::string> path, ErrorCompletion completion)
{
    updateHelperVersion([this, path, completion](OptionalError) {
        if (!needsInstallHelper()) {
            dispatch::mainAsync([completion] { callCompletion(completion, std::nullopt); }, this);
            return;
        }
        if (m_backends == Backends::host)
            return reportPackagedHelper(completion);
        if (!helperVersion()) {
            dispatch::mainAfter(
                kInstallDelay, [this, completion] { installHelper(completion); }, this);
            return;
        }
        dispatch::mainAsync(
            [this, path, completion] {
                uninstallHelper(path.value_or(std::string()), [this, completion](OptionalError error) {
                    if (error)
                        return;
                    logText("helper will be invalidated\n");
                    if (auto connection = helperToolConnection())
                        connection->invalidate();
                    dispatch::mainAfter(
                        kInstallDelay, [this, completion] { installHelper(completion); }, this);
                });
            },
            this);
    });
}

void HelperToolClient::reportPackagedHelper(ErrorCompletion completion)
{
    auto version = helperVersion();
    const auto socket = m_environment.root.resolve(paths::helperSocket);
    std::string text;
    if (version) {
        text = "The helper tool installed by the package is another version: " + *version + ", not "
            + m_environment.bundleVersion + "; install the package of this application again";
    } else if (auto refusal = xpc::socketAccessRefusal(socket)) {
        // What the user can mend: the group, or a login from before joining it.
        if (refusal->memberSinceLogin)
            text = "You were added to the group " + refusal->group
                + " after you logged in. Log out and in again so that it counts.";
        else
            text = "Only members of the group " + refusal->group
                + " may use the helper tool. Ask an administrator to add you to it, then log out and in "
                  "again.";
    } else {
        text = "The helper tool installed by the package does not answer on its socket: " + socket.string();
    }
    ErrorValue error { servicemanagement::OrvaneServiceManagementErrorDomain,
        servicemanagement::kErrorPackagedHelper, text };
    logWithFormat("helper install failed, %@\n", { error.localizedDescription });
    dispatch::mainAsync([completion, error] { callCompletion(completion, error); }, this);
}

void HelperToolClient::installHelper(ErrorCompletion completion)
{
    checkMainThread();
    if (m_backends == Backends::host)
        return reportPackagedHelper(completion);
    servicemanagement::HelperInstallation installation { m_environment.root, m_environment.bundle,
        m_environment.user, m_environment.helperRequirement };
    // The installer waits for the new daemon to come up; the main thread must not.
    // It works on copies and a reference of its own, so that it may outlive the client.
    QPointer<HelperToolClient> self(this);
    auto services = std::make_shared<authorization::AuthorizationServices>(
        m_environment.root, [](std::string_view right) { return Common::defaultRuleForRight(right); },
        m_backends);
    dispatch::globalAsync([self, installation, completion, services, token = authorization()] {
        authorization::AuthorizationRef reference = nullptr;
        if (token.size() == authorization::kAuthorizationExternalFormLength) {
            authorization::AuthorizationExternalForm form;
            std::copy(token.begin(), token.end(), form.bytes.begin());
            if (services->createFromExternalForm(form, &reference) != errAuthorizationSuccess)
                reference = nullptr;
        }
        auto failure = servicemanagement::blessHelper(*services, reference, kHelperServiceName, installation);
        if (reference)
            services->free(reference, authorization::kAuthorizationFlagDefaults);
        dispatch::mainAsync(
            [self, completion, failure] {
                if (self)
                    self->installHelperFinished(failure, completion);
            },
            self.data());
    });
}

void HelperToolClient::installHelperFinished(OptionalError failure, ErrorCompletion completion)
{
    if (!failure) {
        logText("helper install success\n");
        updateHelperVersion(completion);
        return;
    }
    logWithFormat("helper install failed, %@\n", { failure->localizedDescription });
    callCompletion(completion, failure);
}

namespace {

constexpr HelperToolClient::CommandTexts kStartTexts { "Start helper connection failed, %@\n",
    "Start helper proxy failed, %@\n", "Start helper failed, %@\n", "Start helper success\n" };
constexpr HelperToolClient::CommandTexts kStopTexts { "Stop helper connection failed, %@\n",
    "Stop helper proxy failed, %@\n", "Stop helper failed, %@\n", "Stop helper success\n" };
// The status command's texts, shared by the commands after it.
constexpr HelperToolClient::CommandTexts kStatusTexts { "Stauts helper connection failed, %@\n",
    kStatusProxyFailed, "Status helper failed, %@\n", "Status helper success\n" };
constexpr HelperToolClient::CommandTexts sharedStatusTexts(std::string_view command)
{
    auto texts = kStatusTexts;
    texts.sharedBy = command;
    return texts;
}
constexpr auto kSwitchTexts = sharedStatusTexts(selectors::setUseClientCertificates);
constexpr auto kShellTexts = sharedStatusTexts(selectors::execShellCommand);

} // namespace

void HelperToolClient::sendCommand(const CommandTexts& texts,
    const std::function<void(const ErrorValue&)>& onFailure,
    const std::function<void(HelperToolProtocol& remote)>& send)
{
    connectAndExecuteCommandBlock([&](OptionalError connectionError) {
        if (connectionError) {
            logWithFormat(texts.connectionFailed, { connectionError->localizedDescription });
            onFailure(*connectionError);
            return;
        }
        auto remote = proxy([this, proxyFailed = texts.proxyFailed, onFailure](const ErrorValue& proxyError) {
            logWithFormat(proxyFailed, { proxyError.localizedDescription });
            onFailure(proxyError);
        });
        send(*remote);
    });
}

void HelperToolClient::sendErrorCommand(const CommandTexts& texts, ErrorCompletion completion,
    const std::function<void(HelperToolProtocol& remote, HelperToolProtocol::ErrorReply reply)>& send)
{
    sendCommand(
        texts, [completion](const ErrorValue& error) { callCompletion(completion, error); },
        [&](HelperToolProtocol& remote) {
            send(remote, [this, texts, completion](OptionalError error) {
                logReply(texts, error);
                callCompletion(completion, std::move(error));
            });
        });
}

void HelperToolClient::logReply(const CommandTexts& texts, const OptionalError& error) const
{
    if (error) {
        logWithFormat(texts.failed, { error->localizedDescription });
        // Not the status query, whose right may well be granted.
        if (!texts.sharedBy.empty())
            logWithFormat("Status helper failed for %@\n", { std::string(texts.sharedBy) });
    } else
        logText(texts.success);
}

void HelperToolClient::startServiceWithPath(
    std::string path, Strings names, Strings startFlags, StatusCompletion compleltion)
{
    sendCommand(
        kStartTexts,
        [compleltion](const ErrorValue& error) {
            if (compleltion)
                compleltion(std::nullopt, error);
        },
        [&](HelperToolProtocol& remote) {
            remote.loadAgentsWithPath(path, names, startFlags, authorization(),
                [this, compleltion, names, startFlags](StatusArray statuses, OptionalError error) {
                    logReply(kStartTexts, error);
                    if (error)
                        logAgentsNotLoaded(names, startFlags, statuses);
                    if (compleltion)
                        compleltion(std::move(statuses), std::move(error));
                });
        });
}

// The failure's own text names no agent: the ones asked to start that the
// reply's listing does not show.
void HelperToolClient::logAgentsNotLoaded(
    const Strings& names, const Strings& startFlags, const StatusArray& statuses) const
{
    std::string missing;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (i < startFlags.size() && startFlags[i] == "true" && (i >= statuses.size() || statuses[i] == 0))
            missing += (missing.empty() ? "" : ", ") + names[i];
    if (!missing.empty())
        logText("Start helper failed for " + missing + "\n");
}

void HelperToolClient::stopServiceWithPath(std::string path, ErrorCompletion completion)
{
    sendErrorCommand(kStopTexts, std::move(completion),
        [&](HelperToolProtocol& remote, HelperToolProtocol::ErrorReply reply) {
            remote.unloadAgents(path, authorization(), std::move(reply));
        });
}

void HelperToolClient::uninstallHelper(std::string path, ErrorCompletion completion)
{
    // A daemon that goes away while it uninstalls itself has done its job.
    auto succeeded = [this, completion] {
        logText("uninstall helper success\n");
        setHelperVersion(std::nullopt);
        callCompletion(completion, std::nullopt);
    };
    connectAndExecuteCommandBlock([&](OptionalError connectionError) {
        if (connectionError) {
            logWithFormat(
                "uninstall helper connection failed, %@\n", { connectionError->localizedDescription });
            callCompletion(completion, connectionError);
            return;
        }
        proxy([succeeded](const ErrorValue&) {
            succeeded();
        })->uninstall(path, authorization(), [this, completion, succeeded](OptionalError error) {
            if (!error)
                return succeeded();
            logWithFormat("uninstall helper failed, %@\n", { error->localizedDescription });
            callCompletion(completion, std::move(error));
        });
    });
}

void HelperToolClient::checkAgentStatusWithNames(Strings names, StatusCompletion completion)
{
    sendCommand(
        kStatusTexts,
        [completion](const ErrorValue& error) { callCompletion(completion, std::nullopt, error); },
        [&](HelperToolProtocol& remote) { sendStatusQuery(remote, std::move(names), completion); });
}

void HelperToolClient::sendStatusQuery(HelperToolProtocol& remote, Strings names, StatusCompletion completion)
{
    remote.checkAgentStatusWithNames(
        std::move(names), authorization(), [this, completion](StatusArray statuses, OptionalError error) {
            logReply(kStatusTexts, error);
            callCompletion(completion, std::move(statuses), std::move(error));
        });
}

void HelperToolClient::checkAgentStatusBehindVersion(Strings names, StatusCompletion completion)
{
    checkMainThread();
    std::lock_guard lock(m_mutex);
    m_statusBehindVersion = StatusBehindVersion { std::move(names), std::move(completion) };
}

std::optional<HelperToolClient::StatusBehindVersion> HelperToolClient::takeStatusBehindVersion()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_statusBehindVersion, std::nullopt);
}

std::shared_ptr<xpc::Connection> HelperToolClient::makeConnection(const SystemRoot& root)
{
    auto connection = std::make_shared<xpc::Connection>(
        std::string(kHelperServiceName), root.resolve(paths::helperSocket));
    // The user's own root names paths of the user's choosing: no daemon of
    // another user acts on them.
    if (root.owner())
        connection->requireServiceUser(*root.owner());
    return connection;
}

std::shared_ptr<xpc::Connection> HelperToolClient::connectAhead(const SystemRoot& root)
{
    auto connection = makeConnection(root);
    connection->resume();
    connection->connectAhead();
    return connection;
}

void HelperToolClient::setUseClientCertificates(bool flag, ErrorCompletion completion)
{
    sendErrorCommand(kSwitchTexts, std::move(completion),
        [&](HelperToolProtocol& remote, HelperToolProtocol::ErrorReply reply) {
            remote.setUseClientCertificates(flag, authorization(), std::move(reply));
        });
}

void HelperToolClient::execShellCommand(std::string command, OutputCompletion completion)
{
    sendCommand(
        kShellTexts,
        [completion](const ErrorValue& error) { callCompletion(completion, std::nullopt, error); },
        [&](HelperToolProtocol& remote) {
            remote.execShellCommand(command, authorization(),
                [this, completion](std::optional<std::string> output, OptionalError error) {
                    logReply(kShellTexts, error);
                    callCompletion(completion, std::move(output), std::move(error));
                });
        });
}

void HelperToolClient::unloadHelper(std::function<void()> gone)
{
    sendCommand(
        kStatusTexts, [](const ErrorValue&) {},
        [&](HelperToolProtocol& remote) { remote.unloadHelperWithAuth(authorization()); });
    if (!gone)
        return;
    if (auto connection = helperToolConnection())
        connection->notifyWhenClosed([this, gone] { dispatch::mainAsync(gone, this); });
    else
        dispatch::mainAsync(gone, this);
}

std::optional<nlohmann::json> HelperToolClient::readConfig() const
{
    return readSuiteConfig(m_environment.root.resolve(paths::suiteConfig));
}

bool HelperToolClient::useClientCertificates() const
{
    return orvane::useClientCertificates(readConfig());
}

void HelperToolClient::logText(std::string_view text) const
{
    log::appLog(text);
}

void HelperToolClient::logWithFormat(
    std::string_view format, std::initializer_list<std::string> arguments) const
{
    std::string text;
    auto next = arguments.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '@' || format[i + 1] == 'd')) {
            text += next != arguments.end() ? *next++ : std::string("(null)");
            ++i;
        } else {
            text += format[i];
        }
    }
    logText(text);
}

void HelperToolClient::logError(const OptionalError& error) const
{
    ORVANE_CHECK(error.has_value(), "error != nil");
    if (error)
        logWithFormat("error %@ / %d\n", { error->domain, std::to_string(error->code) });
}

std::optional<std::string> HelperToolClient::helperVersion() const
{
    std::lock_guard lock(m_mutex);
    return m_helperVersion;
}

void HelperToolClient::setHelperVersion(std::optional<std::string> version)
{
    std::optional<std::string> old;
    {
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_helperVersion, version);
    }
    // Outside the lock: an observer may read the version.
    emit helperVersionChanged(version, old);
}

Bytes HelperToolClient::authorization() const
{
    std::lock_guard lock(m_mutex);
    return m_authorization;
}

std::shared_ptr<xpc::Connection> HelperToolClient::helperToolConnection() const
{
    std::lock_guard lock(m_mutex);
    return m_helperToolConnection;
}

void HelperToolClient::setHelperToolConnection(std::shared_ptr<xpc::Connection> connection)
{
    std::lock_guard lock(m_mutex);
    m_helperToolConnection = std::move(connection);
}

} // namespace orvane
