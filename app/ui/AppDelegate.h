#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <QObject>
#include <QPointer>

#include "app/core/AgentCatalogue.h"
#include "app/core/Deployment.h"
#include "platform/codesign/CodeSign.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/update/Updater.h"
#include "shared/ErrorValue.h"
#include "shared/SystemRoot.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvane {

class AlertPresenter;
class HelperToolClient;
namespace xpc {
class Connection;
}

// The application core: owns the status item and its menu, keeps the agents'
// statuses and turns them into the menu's state, and runs the launch
// sequence. Lives on the main thread; replies from the daemon are moved there.
class AppDelegate : public QObject, public update::UpdaterDelegate {
    Q_OBJECT
public:
    struct StartedClient;
    struct Environment {
        SystemRoot root;
        // The folder of the application's executable; the daemon ships there.
        std::filesystem::path bundle;
        std::optional<std::string> resourcePath;
        std::string bundleVersion;
        uid_t user = 0;
        codesign::Requirement helperRequirement;
        std::filesystem::path userDefaultsFile;
        std::shared_ptr<AlertPresenter> alerts;
        // Host (and port) of the receiver firmware download server.
        std::string firmwareServerHost = Deployment().firmwareServerHost;
        // Whether the desktop has a tray to show the status item in, and how
        // long to wait for one (desktops start theirs late) before telling the user.
        std::function<bool()> trayAvailable = {};
        std::chrono::milliseconds trayWaitLimit = std::chrono::seconds(30);
        // Makes the helper client, and so asks for the daemon's version and
        // the first status behind it, when the delegate is made rather than
        // once the launch has built the status item: the answers arrive while
        // it does, and wait for the launch before they touch the menu.
        bool clientAtCreation = false;
        // A connection to the daemon opened before the delegate is made, so
        // that the daemon's check of this process is done by then; else
        // the delegate opens one first thing.
        std::shared_ptr<xpc::Connection> connectionAhead = {};
        // A helper client made, with its first questions asked, before the
        // toolkit started (startHelperClientEarly); the delegate takes it over.
        std::shared_ptr<StartedClient> startedClient = {};
    };

    // The installed application: `deployment` (read once at start), its own
    // bundle, the user's preferences and message boxes.
    static Environment productionEnvironment(const Deployment& deployment);

    // Makes the helper client of `environment` before the toolkit starts: the
    // daemon's version and the first status behind it are asked at once, and
    // the answers wait for the launch of the delegate made from `environment`.
    static void startHelperClientEarly(Environment& environment);

    explicit AppDelegate(Environment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // The self-update framework's notice that it installs an update now: the
    // suite is stopped as by the stop item; `stopped` follows the stop's end.
    void updaterWillInstallUpdate(
        update::Updater& updater, std::function<void(bool stopped)> stopped) override;
    bool updaterDidNotInstallUpdate(update::Updater& updater) override;
    // Assigning makes this object the updater's delegate. Not owned.
    void setUpdater(update::Updater* updater);
    update::Updater* updater() const { return m_updater; }

    void updateServiceMenu();
    void startAllAgents();
    void stopAllAgents();
    // Any thread: moves itself to the main queue.
    void refreshStatus();
    void setAgentEnabled(bool enabled, int index);
    const AgentStatuses& statuses() const { return m_statuses; }

    // A change notification; only "helperVersion" of our own client refreshes.
    void observeValueForKeyPath(std::string_view keyPath, const QObject* object);

    // The menu's actions.
    void installHelper();
    void startService();
    void stopService();
    void openConfigurationManager();
    void quit();
    // Another start of the application asked for us: show the menu.
    void activate();

    HelperToolClient* helperClient() const { return m_helperClient.get(); }
    const std::optional<std::string>& resourcePath() const { return m_resourcePath; }
    defaults::UserDefaults& userDefaults() { return m_userDefaults; }

    QSystemTrayIcon* statusItem() const { return m_statusItem; }
    QMenu* menu() const { return m_menu.get(); }
    QAction* serviceStatusItem() const { return m_serviceStatusItem; }
    QAction* startServiceItem() const { return m_startServiceItem; }
    QAction* stopServiceItem() const { return m_stopServiceItem; }
    QAction* setupItem() const { return m_setupItem; }
    QAction* quitItem() const { return m_quitItem; }
    // Opens the settings window; whoever owns that window connects it.
    QAction* settingsItem() const { return m_settingsItem; }
    const SystemRoot& systemRoot() const { return m_environment.root; }
    const std::string& firmwareServerHost() const { return m_environment.firmwareServerHost; }
    const std::shared_ptr<AlertPresenter>& alertPresenter() const { return m_alerts; }
    // While disabled, clicks on the status item do nothing.
    bool statusButtonEnabled() const { return m_statusButtonEnabled; }
    StatusImage serviceStatusImage() const { return m_serviceStatusImage; }

signals:
    // "ServiceStatusUpdated": a start result or a successful stop was applied.
    void serviceStatusUpdated();

private:
    class MainQueueGate;

    EnabledFlags enabledFlags() const;
    // `detail`, if any, follows the title in the status item's tool tip.
    void applyPresentation(const MenuPresentation& presentation, const QString& detail = {});
    // The daemon refused the status query: the menu says so, and the first
    // refusal of a run tells the user why.
    void statusRefused(const ErrorValue& error);
    void alertFailure(const QString& message, const ErrorValue& error);
    void setStatusButtonEnabled(bool enabled);
    void attachMenu();
    void onHelperReady(OptionalError error);
    // Makes the helper client, observes its version through `gate` and
    // installs or checks the daemon.
    static std::shared_ptr<StartedClient> startHelperClient(const Environment& environment,
        std::shared_ptr<xpc::Connection> connection, std::shared_ptr<MainQueueGate> gate);
    void adoptHelperClient(StartedClient& started);
    // Both, for a client made by the delegate itself.
    void startOwnHelperClient();
    void checkNotRunning();
    // Asks the daemon for the twelve statuses; an answer replaces `statuses`,
    // updates the menu and then runs `afterApplying` on the main queue.
    void queryStatus(std::function<void(AppDelegate&)> afterApplying);
    // The completion of a status query: applies an answer on the main queue.
    static std::function<void(std::optional<StatusArray>, OptionalError)> statusApplier(
        std::shared_ptr<MainQueueGate> gate, std::function<void(AppDelegate&)> afterApplying,
        bool behindVersion);
    void validateMenu();
    // Shows the status item, and keeps looking for a tray while there is none.
    void showStatusItem();
    // Runs the stop script; `ended` runs on the transport thread once it has.
    // `ended` learns whether the daemon stopped the suite; a failure is
    // alerted if `alertOnFailure`.
    void stopSuite(std::function<void(bool stopped)> ended, bool alertOnFailure);

    Environment m_environment;
    // Opened first thing, before the menu and the icon are made.
    std::shared_ptr<xpc::Connection> m_connectionAhead;
    // The first status query rides behind the first version answer; the
    // refresh that answer triggers waits for it instead of asking again.
    bool m_statusBehindVersion = false;
    std::optional<std::string> m_resourcePath;
    defaults::UserDefaults m_userDefaults;
    std::shared_ptr<AlertPresenter> m_alerts;
    // Shared with the daemon's completions, which may outlive this object.
    std::shared_ptr<MainQueueGate> m_gate;

    AgentStatuses m_statuses;
    // The last status query's refusal, until a query is answered.
    OptionalError m_statusRefusal;
    bool m_statusRefusalTold = false;
    std::unique_ptr<HelperToolClient> m_helperClient;
    QMetaObject::Connection m_helperVersionObservation;
    QPointer<update::Updater> m_updater;
    // The suite ran when an update stopped it, so a failed installation starts it again.
    bool m_suiteStoppedForUpdate = false;

    QSystemTrayIcon* m_statusItem = nullptr;
    std::unique_ptr<QMenu> m_menu;
    QAction* m_serviceStatusItem = nullptr;
    QAction* m_startServiceItem = nullptr;
    QAction* m_stopServiceItem = nullptr;
    QAction* m_setupItem = nullptr;
    QAction* m_quitItem = nullptr;
    QAction* m_settingsItem = nullptr;
    bool m_menuAttached = false;
    bool m_quitting = false;
    std::chrono::steady_clock::time_point m_trayWaitStart {};
    bool m_trayWaitLogged = false;
    bool m_noTrayShown = false;
    bool m_statusButtonEnabled = true;
    StatusImage m_serviceStatusImage = StatusImage::none;
};

} // namespace orvane
