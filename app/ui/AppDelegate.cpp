#include "app/ui/AppDelegate.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QLoggingCategory>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app/core/ApplicationBundle.h"
#include "app/core/Deployment.h"
#include "app/core/ErrorText.h"
#include "app/core/HelperToolClient.h"
#include "app/ui/AlertPresenter.h"
#include "app/ui/TrayIcon.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"

namespace orvane {

namespace {

// Off unless QT_LOGGING_RULES turns it on: marks for start-up measurements.
Q_LOGGING_CATEGORY(lcMilestones, "orvane.milestones", QtWarningMsg)

constexpr auto kStatusButtonDelay = std::chrono::seconds(10);
// How often the status item looks for a tray while there is none.
constexpr auto kTrayRetry = std::chrono::seconds(2);
// How long quitting waits for the daemon to take its unload command.
constexpr auto kUnloadLimit = std::chrono::seconds(3);
constexpr std::string_view kHelperVersionKeyPath = "helperVersion";

QString localized(const TranslatableText& text)
{
    return QCoreApplication::translate(kMenuContext, text.source, text.comment);
}

// The application's images are PNG files of its own: read as such, as a
// guess at the format would load every image plugin of the system first.
QImage resourceImage(const QString& path)
{
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

QIcon statusIcon(StatusImage image)
{
    // The status line is shown disabled when it is no action: its dot keeps its colour.
    const auto icon = [](const QString& path) {
        const QPixmap pixmap = QPixmap::fromImage(resourceImage(path));
        QIcon icon(pixmap);
        icon.addPixmap(pixmap, QIcon::Disabled);
        return icon;
    };
    switch (image) {
    case StatusImage::available:
        return icon(QStringLiteral(":/icons/status-available.png"));
    case StatusImage::partiallyAvailable:
        return icon(QStringLiteral(":/icons/status-partially-available.png"));
    case StatusImage::unavailable:
        return icon(QStringLiteral(":/icons/status-unavailable.png"));
    case StatusImage::none:
        break;
    }
    return icon(QStringLiteral(":/icons/status-none.png"));
}

} // namespace

// Hands the daemon's answers, which arrive on the transport thread, to the
// main queue while the delegate lives; afterwards they are dropped. Answers
// that come before the launch has built the status item wait for it.
class AppDelegate::MainQueueGate {
public:
    // `held`: blocks wait until `open`, in order. A gate made before its
    // delegate holds them until the delegate is attached and opens it.
    MainQueueGate(AppDelegate* delegate, bool held)
        : m_delegate(delegate)
        , m_held(held)
    {
    }

    void attach(AppDelegate* delegate)
    {
        std::lock_guard lock(m_mutex);
        m_delegate = delegate;
    }

    void post(std::function<void(AppDelegate&)> block)
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        if (m_held || !m_delegate) {
            m_waiting.push_back(std::move(block));
            return;
        }
        dispatch(std::move(block));
    }

    // On the main thread: the blocks that waited run now, as they would next
    // on the main queue, ahead of what the launch queued behind them.
    void open()
    {
        std::vector<std::function<void(AppDelegate&)>> waiting;
        AppDelegate* delegate;
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
            waiting.swap(m_waiting);
            delegate = m_delegate;
        }
        if (!delegate)
            return;
        for (auto& block : waiting)
            block(*delegate);
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_delegate = nullptr;
        m_waiting.clear();
    }

private:
    void dispatch(std::function<void(AppDelegate&)> block)
    {
        auto* delegate = m_delegate;
        dispatch::mainAsync([delegate, block = std::move(block)] { block(*delegate); }, delegate);
    }

    std::mutex m_mutex;
    AppDelegate* m_delegate;
    bool m_held = false;
    bool m_closed = false;
    std::vector<std::function<void(AppDelegate&)>> m_waiting;
};

// A helper client with its first questions asked, and the gate its answers wait behind.
struct AppDelegate::StartedClient {
    std::shared_ptr<MainQueueGate> gate;
    std::unique_ptr<HelperToolClient> client;
    QMetaObject::Connection observation;
};

AppDelegate::Environment AppDelegate::productionEnvironment(const Deployment& deployment)
{
    auto bundle = ApplicationBundle::main();
    Environment environment { SystemRoot(deployment.systemRoot, deployment.systemRootOwner), bundle.path,
        bundle.resourcePath, bundle.version, ::getuid(), helperRequirement(),
        defaults::UserDefaults::standardFile(), std::make_shared<MessageBoxAlertPresenter>(),
        deployment.firmwareServerHost };
    environment.clientAtCreation = true;
    return environment;
}

AppDelegate::AppDelegate(Environment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_resourcePath(m_environment.resourcePath)
    , m_userDefaults(m_environment.userDefaultsFile)
    , m_alerts(m_environment.alerts ? m_environment.alerts : std::make_shared<MessageBoxAlertPresenter>())
{
    if (auto started = std::exchange(m_environment.startedClient, nullptr)) {
        m_gate = started->gate;
        m_gate->attach(this);
        adoptHelperClient(*started);
    } else {
        m_connectionAhead = m_environment.connectionAhead
            ? std::move(m_environment.connectionAhead)
            : HelperToolClient::connectAhead(m_environment.root);
        m_gate = std::make_shared<MainQueueGate>(this, m_environment.clientAtCreation);
        if (m_environment.clientAtCreation)
            startOwnHelperClient();
    }
    m_statusItem = new QSystemTrayIcon(this);
    m_menu = std::make_unique<QMenu>();
    m_userDefaults.setWriteFailureHandler(
        [](const std::string& why) { log::appLog("preferences could not be saved, " + why + "\n"); });

    // Read by its name; the status line, which is an action only while it installs, is its description.
    m_menu->setTitle(QCoreApplication::applicationName());
    m_menu->setAccessibleName(QCoreApplication::applicationName());
    m_serviceStatusItem = m_menu->addAction(QString());
    m_menu->addSeparator();
    m_startServiceItem = m_menu->addAction(tr("Start Orvane Tamrix Services", "menu item"));
    m_stopServiceItem = m_menu->addAction(tr("Stop Orvane Tamrix Services", "menu item"));
    m_menu->addSeparator();
    m_setupItem = m_menu->addAction(tr("Open Configuration Manager", "menu item"));
    m_settingsItem = m_menu->addAction(tr("Settings…", "menu item"));
    m_menu->addSeparator();
    m_quitItem = m_menu->addAction(tr("Quit Orvane Tamrix", "menu item"));

    connect(m_serviceStatusItem, &QAction::triggered, this, &AppDelegate::installHelper);
    connect(m_startServiceItem, &QAction::triggered, this, &AppDelegate::startService);
    connect(m_stopServiceItem, &QAction::triggered, this, &AppDelegate::stopService);
    connect(m_setupItem, &QAction::triggered, this, &AppDelegate::openConfigurationManager);
    connect(m_quitItem, &QAction::triggered, this, &AppDelegate::quit);
    connect(m_menu.get(), &QMenu::aboutToShow, this, &AppDelegate::validateMenu);
    connect(
        m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A context menu opens by itself; a plain click opens it here.
            if (m_menuAttached && m_statusButtonEnabled && reason == QSystemTrayIcon::Trigger)
                m_menu->popup(QCursor::pos());
        });

    // No daemon has answered yet.
    applyPresentation(presentMissingDaemon());
}

AppDelegate::~AppDelegate()
{
    setUpdater(nullptr);
    m_gate->close();
    QObject::disconnect(m_helperVersionObservation);
    m_helperClient.reset();
    m_statusItem->setContextMenu(nullptr);
    delete m_statusItem;
}

void AppDelegate::applicationDidFinishLaunching()
{
    const auto launched = std::chrono::steady_clock::now();
    // A dark glyph on a light rim stands in for a template image, which trays here do not tint.
    if (const QImage glyph = resourceImage(QStringLiteral(":/icons/StatusBarIcon.png")); !glyph.isNull())
        m_statusItem->setIcon(trayIcon(glyph));
    m_trayWaitStart = std::chrono::steady_clock::now();
    showStatusItem();
    attachMenu();
    setStatusButtonEnabled(false);

    if (!m_helperClient)
        startOwnHelperClient();

    // Counted from the launch: the icon and the client above take time of their own.
    const auto sinceLaunch = std::chrono::steady_clock::now() - launched;
    dispatch::mainAfter(
        std::max<std::chrono::nanoseconds>(
            kStatusButtonDelay - sinceLaunch, std::chrono::nanoseconds::zero()),
        [this] { setStatusButtonEnabled(true); }, this);

    if (m_updater)
        m_updater->start();
    m_gate->open();
}

void AppDelegate::startHelperClientEarly(Environment& environment)
{
    environment.startedClient = startHelperClient(environment,
        std::exchange(environment.connectionAhead, nullptr), std::make_shared<MainQueueGate>(nullptr, true));
}

std::shared_ptr<AppDelegate::StartedClient> AppDelegate::startHelperClient(const Environment& environment,
    std::shared_ptr<xpc::Connection> connection, std::shared_ptr<MainQueueGate> gate)
{
    HelperToolClient::Environment settings { environment.root, environment.bundle, environment.bundleVersion,
        environment.user, environment.helperRequirement, std::move(connection) };
    auto started = std::make_shared<StartedClient>();
    started->gate = gate;
    started->client = std::make_unique<HelperToolClient>(std::move(settings));
    auto* client = started->client.get();
    const QObject* observed = client;
    started->observation = connect(
        client, &HelperToolClient::helperVersionChanged, client,
        [gate, observed] {
            gate->post([observed](AppDelegate& delegate) {
                delegate.observeValueForKeyPath(kHelperVersionKeyPath, observed);
            });
        },
        Qt::DirectConnection);

    client->checkAgentStatusBehindVersion(agentLabels(), statusApplier(gate, {}, true));
    client->installHelperIfNecessary(environment.resourcePath, [gate](OptionalError error) {
        gate->post([error](AppDelegate& delegate) { delegate.onHelperReady(error); });
    });
    return started;
}

void AppDelegate::startOwnHelperClient()
{
    adoptHelperClient(*startHelperClient(m_environment, std::move(m_connectionAhead), m_gate));
}

void AppDelegate::adoptHelperClient(StartedClient& started)
{
    m_helperClient = std::move(started.client);
    m_helperVersionObservation = started.observation;
    // The first status query rides behind the first version answer.
    m_statusBehindVersion = true;
}

void AppDelegate::onHelperReady(OptionalError error)
{
    setStatusButtonEnabled(true);
    if (error) {
        alertFailure(tr("Helper Install failed.", "Error message"), *error);
        return;
    }
    if (m_userDefaults.boolForKeyDefaultingToTrue(kNotRunningWarningEnabledKey))
        checkNotRunning();
}

void AppDelegate::checkNotRunning()
{
    if (!m_helperClient)
        return;
    queryStatus([](AppDelegate& delegate) {
        if (!delegate.m_startServiceItem->isEnabled())
            return;
        const Alert alert { tr("Orvane Tamrix services are not running.\n"
                               "Do you want to start Orvane Tamrix services?",
                                "message"),
            QString(), { tr("Yes", "button"), tr("No", "button") }, true };
        delegate.m_alerts->begin(
            nullptr, alert, [target = QPointer<AppDelegate>(&delegate)](AlertResponse response) {
                if (!target)
                    return;
                if (response.button == kAlertFirstButtonReturn)
                    target->startAllAgents();
                if (response.suppressed) {
                    // A failed write reaches the write-failure handler; the change still holds in memory.
                    (void)target->m_userDefaults.setBool(kNotRunningWarningEnabledKey, false);
                }
            });
    });
}

void AppDelegate::applicationWillTerminate()
{
    QObject::disconnect(m_helperVersionObservation);
}

void AppDelegate::updaterWillInstallUpdate(update::Updater&, std::function<void(bool stopped)> stopped)
{
    m_suiteStoppedForUpdate = false;
    for (std::size_t index = 0; index < kAgentCount; ++index)
        m_suiteStoppedForUpdate = m_suiteStoppedForUpdate || isRunning(m_statuses, index);
    // The update tells of its own failure.
    stopSuite(std::move(stopped), false);
}

bool AppDelegate::updaterDidNotInstallUpdate(update::Updater&)
{
    if (!std::exchange(m_suiteStoppedForUpdate, false))
        return false;
    log::appLog("the update was not installed; the suite is started again\n");
    startAllAgents();
    return true;
}

void AppDelegate::setUpdater(update::Updater* updater)
{
    if (m_updater && m_updater->delegate() == this) {
        m_updater->setDelegate(nullptr);
        m_updater->setFeedMemory({}, {});
    }
    m_updater = updater;
    if (!m_updater)
        return;
    m_updater->setDelegate(this);
    // The newest feed accepted, so that an older one is refused after a restart too.
    static constexpr std::string_view kAcceptedFeedKey = "UpdateFeedAccepted";
    m_updater->setFeedMemory(
        [this] {
            update::FeedMark mark;
            const auto stored = m_userDefaults.objectForKey(kAcceptedFeedKey);
            auto number = [&stored](const char* name) -> std::int64_t {
                if (!stored || !stored->is_object() || !stored->contains(name)
                    || !(*stored)[name].is_number_integer())
                    return 0;
                return (*stored)[name].get<std::int64_t>();
            };
            mark.issued = number("issued");
            mark.newestBuild = number("newestBuild");
            return mark;
        },
        [this](const update::FeedMark& mark) {
            (void)m_userDefaults.setObject(
                kAcceptedFeedKey, { { "issued", mark.issued }, { "newestBuild", mark.newestBuild } });
        });
}

EnabledFlags AppDelegate::enabledFlags() const
{
    EnabledFlags enabled {};
    for (std::size_t index = 0; index < kAgentCount; ++index)
        enabled[index] = m_userDefaults.boolForKeyDefaultingToTrue(kAgentCatalogue[index].enabledKey);
    return enabled;
}

void AppDelegate::showStatusItem()
{
    // Shown in any case: the tray integration picks a tray up when one starts.
    m_statusItem->show();
    const bool available = m_environment.trayAvailable ? m_environment.trayAvailable()
                                                       : QSystemTrayIcon::isSystemTrayAvailable();
    if (available || m_quitting)
        return;
    if (!m_trayWaitLogged) {
        m_trayWaitLogged = true;
        log::appLog("no system tray is available yet; the status icon waits for one\n");
    }
    if (!m_noTrayShown && std::chrono::steady_clock::now() - m_trayWaitStart >= m_environment.trayWaitLimit) {
        m_noTrayShown = true;
        log::appLog("no system tray appeared; the user is told\n");
        m_alerts->begin(nullptr,
            { tr("No system tray is available.", "Error message"),
                tr("Orvane Tamrix shows its status and menu in the system tray, and this desktop has none "
                   "running. Start a tray (a panel with a notification area) and the icon appears there; "
                   "\"orvane-tamrix --quit\" quits.",
                    "Error message"),
                {}, false },
            {});
    }
    dispatch::mainAfter(
        std::min<std::chrono::nanoseconds>(kTrayRetry, m_environment.trayWaitLimit),
        [this] { showStatusItem(); }, this);
}

void AppDelegate::applyPresentation(const MenuPresentation& presentation, const QString& detail)
{
    m_serviceStatusImage = presentation.image;
    m_serviceStatusItem->setIcon(statusIcon(presentation.image));
    m_serviceStatusItem->setText(localized(presentation.title));
    // Only "Install Helper" does something; a status is no item to choose.
    m_serviceStatusItem->setEnabled(
        std::string_view(presentation.title.source) == kInstallHelperTitle.source);
    const QString described
        = detail.isEmpty() ? localized(presentation.title) : localized(presentation.title) + '\n' + detail;
    m_menu->setAccessibleDescription(described);
    m_statusItem->setToolTip(described);
    m_startServiceItem->setEnabled(presentation.startEnabled);
    m_stopServiceItem->setEnabled(presentation.stopEnabled);
    m_setupItem->setEnabled(presentation.setupEnabled);
}

void AppDelegate::updateServiceMenu()
{
    // A refused query tells nothing of the agents: "stopped" would be a guess.
    if (m_statusRefusal)
        return applyPresentation(presentStatusRefused(), localizedErrorText(*m_statusRefusal));
    applyPresentation(presentServiceState(serviceState(enabledFlags(), m_statuses), m_statuses));
}

void AppDelegate::statusRefused(const ErrorValue& error)
{
    m_statusRefusal = error;
    updateServiceMenu();
    if (std::exchange(m_statusRefusalTold, true))
        return;
    alertFailure(tr("Orvane Tamrix cannot check its services.", "Error message"), error);
}

void AppDelegate::alertFailure(const QString& message, const ErrorValue& error)
{
    m_alerts->begin(nullptr, { message, localizedErrorText(error), {}, false }, {});
}

void AppDelegate::startAllAgents()
{
    if (!m_helperClient)
        return;
    m_helperClient->startServiceWithPath(m_resourcePath.value_or(std::string()), agentLabels(),
        startFlags(enabledFlags()),
        [gate = m_gate](std::optional<StatusArray> statuses, OptionalError error) {
            // An array that comes with an error is applied all the same.
            gate->post([statuses = std::move(statuses), error = std::move(error)](AppDelegate& delegate) {
                if (error)
                    delegate.alertFailure(
                        tr("Orvane Tamrix services could not be started.", "Error message"), *error);
                if (!statuses) {
                    delegate.refreshStatus();
                    return;
                }
                delegate.m_statuses = agentStatuses(*statuses);
                delegate.updateServiceMenu();
                emit delegate.serviceStatusUpdated();
            });
        });
}

void AppDelegate::stopAllAgents()
{
    stopSuite({}, true);
}

void AppDelegate::stopSuite(std::function<void(bool stopped)> ended, bool alertOnFailure)
{
    if (!m_helperClient) {
        // Without the daemon nothing of ours runs the suite.
        if (ended)
            ended(true);
        return;
    }
    m_helperClient->stopServiceWithPath(m_resourcePath.value_or(std::string()),
        [gate = m_gate, ended = std::move(ended), alertOnFailure](OptionalError error) {
            if (ended)
                ended(!error.has_value());
            gate->post([error = std::move(error), alertOnFailure](AppDelegate& delegate) {
                if (error) {
                    if (alertOnFailure)
                        delegate.alertFailure(
                            tr("Orvane Tamrix services could not be stopped.", "Error message"), *error);
                    delegate.refreshStatus();
                    return;
                }
                delegate.m_statuses.clear();
                delegate.refreshStatus();
                emit delegate.serviceStatusUpdated();
            });
        });
}

void AppDelegate::refreshStatus()
{
    if (!dispatch::isMainThread()) {
        m_gate->post([](AppDelegate& delegate) { delegate.refreshStatus(); });
        return;
    }
    if (!m_helperClient || !m_helperClient->helperVersion()) {
        m_statusRefusal.reset();
        applyPresentation(presentMissingDaemon());
        return;
    }
    // Consistent at once; the daemon's answer follows.
    updateServiceMenu();
    if (!m_statusBehindVersion)
        queryStatus({});
}

void AppDelegate::queryStatus(std::function<void(AppDelegate&)> afterApplying)
{
    m_helperClient->checkAgentStatusWithNames(
        agentLabels(), statusApplier(m_gate, std::move(afterApplying), false));
}

std::function<void(std::optional<StatusArray>, OptionalError)> AppDelegate::statusApplier(
    std::shared_ptr<MainQueueGate> gate, std::function<void(AppDelegate&)> afterApplying, bool behindVersion)
{
    return [gate = std::move(gate), afterApplying = std::move(afterApplying), behindVersion](
               std::optional<StatusArray> statuses, OptionalError error) {
        // A refused query says so; any other failure keeps the last known state.
        const bool refused = error && error->domain == NSOSStatusErrorDomain;
        if (error || !statuses) {
            if (behindVersion || refused)
                gate->post([behindVersion, refusal = refused ? error : std::nullopt](AppDelegate& delegate) {
                    if (behindVersion)
                        delegate.m_statusBehindVersion = false;
                    if (refusal)
                        delegate.statusRefused(*refusal);
                });
            return;
        }
        gate->post([statuses = std::move(*statuses), afterApplying, behindVersion](AppDelegate& delegate) {
            if (behindVersion)
                delegate.m_statusBehindVersion = false;
            delegate.m_statusRefusal.reset();
            delegate.m_statuses = agentStatuses(statuses);
            delegate.updateServiceMenu();
            qCInfo(lcMilestones, "service status applied");
            if (afterApplying)
                afterApplying(delegate);
        });
    };
}

void AppDelegate::setAgentEnabled(bool enabled, int index)
{
    if (index < 0 || index >= static_cast<int>(kAgentCount))
        return;
    const auto key = kAgentCatalogue[static_cast<std::size_t>(index)].enabledKey;
    if (m_userDefaults.boolForKeyDefaultingToTrue(key) == enabled)
        return;
    // A failed write reaches the write-failure handler; the change still holds in memory.
    (void)m_userDefaults.setBool(key, enabled);
    // A running suite restarts so that the start script sees the new flag.
    if (m_stopServiceItem->isEnabled())
        startAllAgents();
}

void AppDelegate::observeValueForKeyPath(std::string_view keyPath, const QObject* object)
{
    if (keyPath == kHelperVersionKeyPath && object && object == m_helperClient.get())
        refreshStatus();
}

void AppDelegate::installHelper()
{
    if (m_helperClient && m_helperClient->needsInstallHelper())
        m_helperClient->installHelperIfNecessary(m_resourcePath, {});
}

void AppDelegate::startService()
{
    startAllAgents();
}

void AppDelegate::stopService()
{
    stopAllAgents();
}

void AppDelegate::openConfigurationManager()
{
    QUrl console;
    console.setScheme(QStringLiteral("https"));
    console.setHost(QStringLiteral("localhost"));
    console.setPort(443);
    console.setPath(QStringLiteral("/login"));
    QDesktopServices::openUrl(console);
}

void AppDelegate::quit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    if (!m_helperClient) {
        QCoreApplication::quit();
        return;
    }
    m_statusItem->hide();
    // The agents keep running; only the daemon goes. The process stays until
    // the daemon has taken the command and gone, within a bound: a command
    // still in this process when it ends is lost.
    m_helperClient->unloadHelper([] { QCoreApplication::quit(); });
    dispatch::mainAfter(
        kUnloadLimit, [] { QCoreApplication::quit(); }, this);
}

void AppDelegate::activate()
{
    if (m_quitting || !m_menuAttached || !m_statusButtonEnabled)
        return;
    m_menu->popup(QCursor::pos());
    // Asked for from outside the tray, often by the keyboard: the first item it can choose is active.
    for (QAction* action : m_menu->actions()) {
        if (action->isEnabled() && !action->isSeparator() && action->isVisible()) {
            m_menu->setActiveAction(action);
            break;
        }
    }
}

void AppDelegate::validateMenu()
{
    // Every item is answered enabled: the states the refresh sets are the ones shown.
    refreshStatus();
}

void AppDelegate::attachMenu()
{
    m_menuAttached = true;
    setStatusButtonEnabled(m_statusButtonEnabled);
}

void AppDelegate::setStatusButtonEnabled(bool enabled)
{
    m_statusButtonEnabled = enabled;
    m_statusItem->setContextMenu(m_menuAttached && enabled ? m_menu.get() : nullptr);
}

} // namespace orvane
