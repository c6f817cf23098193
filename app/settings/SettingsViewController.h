#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/settings/SettingsHost.h"
#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/FirmwareRules.h"
#include "app/zigbee/PairingData.h"

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;

namespace Ui {
class SettingsViewController;
} // namespace Ui

namespace orvane {

namespace update {
class Updater;
}

class AlertPresenter;
class AppDelegate;
class OpenPanelPresenter;
class ConnectionTab;
class FirmwareTab;
class ProxyTab;
class ServicesTab;
class SettingsTab;
class ZigbeeTab;

// The settings window: a tab view, the sheets and the state the tabs share.
// Each tab is a class of its own over its own form (ServicesTab, …); the
// window is their SettingsHost over the application core it is given, and
// tells them when they are selected and when the services change. Without a
// core every operation does nothing. Main thread only. The tabs' outlets and
// operations are reachable here too.
//
// Tabs are told apart by their page's "identifier" property: "Services",
// "Connection", "Proxy", "Firmware", "Zigbee".
class SettingsViewController : public QWidget, public SettingsHost {
    Q_OBJECT
public:
    // How sheets and the open panel are shown; none: the real ones.
    struct Presenters {
        std::shared_ptr<AlertPresenter> alerts;
        std::shared_ptr<OpenPanelPresenter> openPanel;
    };

    // Loads the interface and then runs `viewDidLoad`.
    explicit SettingsViewController(
        AppDelegate* delegate, Presenters presenters = {}, QWidget* parent = nullptr);
    ~SettingsViewController() override;

    // ---- The window (SettingsViewController.cpp)

    void viewDidLoad();
    void viewWillAppear();
    // While a receiver operation runs the window refuses to close.
    bool windowShouldClose() const;
    // Runs only when the selection changes, never for the tab first shown.
    void tabViewDidSelectTabViewItem(QWidget* item);
    // Observer of "ServiceStatusUpdated": brings every tab up to date.
    void refreshRunningStatus();
    void checkUpdatesWithSender(QObject* sender);

    // Enabled start item: the suite is stopped. Disabled (running, or no
    // daemon) counts as running. Read at the moment of use, never kept.
    bool servicesStopped() const override;
    AppDelegate* appDelegate() const;

    // A message sheet with one "OK" button; returns at once.
    void showMessage(const QString& message, const std::optional<QString>& informativeText) override;
    void showMessage(const QString& message) { showMessage(message, std::nullopt); }
    // The same for a success: no warning sign.
    void showSuccess(const QString& message) override;
    // A sheet asking `question` (English, localized here with the comment
    // "confirm") about `itemName` (shown as it is). `action` runs only for
    // the first button ("OK"), on what it captured now. Mark the question
    // for translation with QT_TRANSLATE_NOOP3("orvane::SettingsViewController", text, "confirm").
    void askConfirmation(
        const char* question, const QString& itemName, std::function<void()> action) override;
    void chooseFile(const OpenPanelRequest& request, OpenPanelPresenter::Completion done) override;

    bool isUpdatingDongle() const override { return m_isUpdatingDongle; }
    void setUpdatingDongle(bool updating) override { m_isUpdatingDongle = updating; }

    // The application core, for the tabs.
    bool hasCore() const override;
    HelperToolClient* helperClient() const override;
    SystemRoot systemRoot() const override;
    std::optional<std::string> resourcePath() const override;
    std::string firmwareServerHost() const override;
    defaults::UserDefaults& userDefaults() const override;
    const AgentStatuses& statuses() const override;
    void setAgentEnabled(bool enabled, int index) override;

    // Outlets: the tab view, and the tabs' widgets from their forms.
    QTabWidget* mainView() const;
    QCheckBox* notRunninWarningCell() const;
    QWidget* stackView() const;
    QPushButton* checkUpdatesButton() const;
    QCheckBox* enableCCA() const;
    QTableView* certificateTable() const;
    QPushButton* addCertButton() const;
    QPushButton* deleteCertButton() const;
    QLabel* receiverModelLabel() const;
    QWidget* receiverModelView() const;
    QLabel* currentFirmwareLabel() const;
    QWidget* currentFirmwareView() const;
    QLabel* latestFirmwareLabel() const;
    QWidget* latestFirmwareView() const;
    QPushButton* firmwareCheckButton() const;
    QPushButton* firmwareUpdateButton() const;
    QProgressBar* progressIndicator() const;
    QLabel* messageLabel() const;
    QTableView* pairingDataTable() const;
    QPushButton* backupButton() const;
    QPushButton* restoreButton() const;
    QPushButton* deleteButton() const;
    QProgressBar* backupProgressIndicator() const;
    QGroupBox* zigbeeCoverView() const;
    // The page of the tab with this identifier, or none.
    QWidget* tabPage(const QString& identifier) const;

    // ---- Services tab (ServicesTab)

    ServicesTab& servicesTab() const { return *m_servicesTab; }
    const std::map<int, QString>& checkboxTitles() const;
    void loadAgentCheckboxes();
    void agentValueChangedWithSender(QAbstractButton* sender);

    // ---- Connection tab (ConnectionTab)

    ConnectionTab& connectionTab() const { return *m_connectionTab; }
    const std::vector<std::string>& certFilenames() const;
    void reloadCertificateList();
    void addCertificateFile(const std::filesystem::path& file);
    void deleteCertificate();

    // ---- Firmware tab (FirmwareTab)

    using DongleEntry = zigbee::DongleEntry;
    FirmwareTab& firmwareTab() const { return *m_firmwareTab; }
    void setDongleEntry(std::optional<DongleEntry> entry);
    const std::optional<zigbee::VersionFilenamePairs>& latestR1Firmware() const;
    const std::optional<zigbee::VersionFilenamePairs>& latestR3Firmware() const;
    void fetchLatestFirmwareLists(bool force, std::function<void()> completion);
    void runFirmwareUpdate();

    // ---- Zigbee tab (ZigbeeTab)

    ZigbeeTab& zigbeeTab() const { return *m_zigbeeTab; }
    const std::vector<FileItem>& pairingData() const;
    void loadPairingData();
    void runPairingBackup();
    void finishPairingBackup(const std::string& filename);
    void restorePairingFile(const FileItem& item);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Names for assistive technology, the window's keys, tables that Tab leaves.
    void setUpKeyboardAndNames();
    // The next (1) or previous (-1) tab, round the end.
    void selectAdjacentTab(int step);
    // A page that cannot be changed now says why.
    void describeReadOnlyPages();
    // The tab on `page`, or none.
    SettingsTab* tabOn(const QWidget* page) const;
    // The tabs in the tab view's order.
    std::vector<SettingsTab*> tabs() const;

    QPointer<AppDelegate> m_delegate;
    Presenters m_presenters;
    std::unique_ptr<Ui::SettingsViewController> m_ui;

    // The self-update object; none leaves the update-check control disabled.
    QPointer<update::Updater> m_updater;
    bool m_isUpdatingDongle = false;

    // Gone before the widgets they look after.
    std::unique_ptr<ServicesTab> m_servicesTab;
    std::unique_ptr<ConnectionTab> m_connectionTab;
    std::unique_ptr<ProxyTab> m_proxyTab;
    std::unique_ptr<FirmwareTab> m_firmwareTab;
    std::unique_ptr<ZigbeeTab> m_zigbeeTab;
};

} // namespace orvane
