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

#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/FirmwareRules.h"
#include "app/zigbee/FirmwareUpdate.h"
#include "app/zigbee/PairingData.h"
#include "shared/ErrorValue.h"
#include "shared/Expected.h"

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
class SettingsServicesTab;
class SettingsConnectionTab;
class SettingsFirmwareTab;
class SettingsZigbeeTab;
} // namespace Ui

namespace orvane {

namespace update {
class Updater;
}

class AlertPresenter;
class AppDelegate;
class OpenPanelPresenter;
class PairingDataModel;
class TextListModel;

// The settings window: a tab view whose tabs are sections of this one
// class, each in its own source file (SettingsViewController<Tab>.cpp) over
// its own form. It reads the application core through the delegate it is
// given; without one every operation does nothing. Main thread only.
//
// Tabs are told apart by their page's "identifier" property: "Services",
// "Connection", "Proxy", "Firmware", "Zigbee".
class SettingsViewController : public QWidget {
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
    bool servicesStopped() const;
    AppDelegate* appDelegate() const;

    // A message sheet with one "OK" button; returns at once.
    void showMessage(const QString& message, const std::optional<QString>& informativeText = std::nullopt);
    // The same for a success: no warning sign.
    void showSuccess(const QString& message);
    // A sheet asking `question` (English, localized here with the comment
    // "confirm") about `itemName` (shown as it is). `action` runs only for
    // the first button ("OK"), on what it captured now. Mark the question
    // for translation with QT_TRANSLATE_NOOP3("orvane::SettingsViewController", text, "confirm").
    void askConfirmation(const char* question, const QString& itemName, std::function<void()> action);

    bool isUpdatingDongle() const { return m_isUpdatingDongle; }
    void setUpdatingDongle(bool updating) { m_isUpdatingDongle = updating; }

    // Outlets.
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

    // ---- Services tab (SettingsViewControllerServices.cpp)

    // Titles as loaded, by tag − 1000; shown titles are rebuilt from them.
    const std::map<int, QString>& checkboxTitles() const { return m_checkboxTitles; }
    void loadAgentCheckboxes();
    void loadNotRunningWarning();
    void agentValueChangedWithSender(QAbstractButton* sender);
    void notRunningWarningValueChangedWithSender(QAbstractButton* sender);
    void updateAgentCheckboxTitles(bool servicesStopped);

    // ---- Connection tab (SettingsViewControllerCertificates.cpp)

    // Under the system root; ends with a slash.
    const std::filesystem::path& certFolder() const { return m_certFolder; }
    const std::vector<std::string>& certFilenames() const { return m_certFilenames; }
    void reloadCertificateList();
    // The Connection tab was selected: enable states, the checkbox, the list.
    void selectConnectionTab();
    // After a start or stop: enable states only.
    void updateCertificateControls(bool servicesStopped);
    void certificateSelectionDidChange();
    // The checkbox ends showing what the suite's configuration holds.
    void toggleUseClientCertificatesWithSender(QAbstractButton* sender);
    // Opens the panel; the chosen file goes on through `addCertificateFile`.
    void addCertificate();
    void addCertificateFile(const std::filesystem::path& file);
    // Asks first; the name is captured when the sheet opens.
    void deleteCertificate();

    // ---- Proxy tab (SettingsViewControllerProxy.cpp)

    // Tells the proxy panel on `page`, if it is one, to reload its file.
    void reloadProxyPanel(QWidget* page);

    // ---- Firmware tab (SettingsViewControllerFirmware.cpp)

    using DongleEntry = zigbee::DongleEntry;
    using VersionFilenamePairs = zigbee::VersionFilenamePairs;

    const std::vector<zigbee::DongleEntryMatchers>& dongleMatchers() const { return m_dongleMatchers; }
    const std::optional<DongleEntry>& dongleEntry() const { return m_dongleEntry; }
    // Every assignment refreshes the tab's three labels.
    void setDongleEntry(std::optional<DongleEntry> entry);
    const std::optional<VersionFilenamePairs>& latestR1Firmware() const { return m_latestR1Firmware; }
    const std::optional<VersionFilenamePairs>& latestR3Firmware() const { return m_latestR3Firmware; }

    void checkCurrentFirmwareWithSender(QObject* sender);
    // Downloads the lists that are missing (both when forced); `completion`
    // runs on the main thread once every started download is stored.
    void fetchLatestFirmwareLists(bool force, std::function<void()> completion);
    std::optional<std::string> latestFirmwareListURL(std::string_view modelName) const;
    void detectDongle();
    void executeCmdToFetchFirmwareVersion(
        std::optional<DongleEntry> entry, std::function<void(std::optional<std::string>)> completion);
    std::optional<std::string> latestFirmwareVersion(const DongleEntry& entry) const;
    bool isFirmwareUpdateAvailable() const;
    void showFirmwareCheckResult();
    void updateFirmwareButtons();
    void beginFirmwareActivity();

    void updateFirmwareWithSender(QObject* sender);
    void runFirmwareUpdate();

    // ---- Zigbee tab (SettingsViewControllerPairing.cpp)

    // Under the system root; ends with a slash.
    const std::filesystem::path& dataFolder() const { return m_dataFolder; }
    // The table's rows, in table order.
    const std::vector<FileItem>& pairingData() const { return m_pairingData; }
    void loadPairingData();
    static Expected<FileItem> makeFileItem(const std::string& folder, const std::string& name);
    static std::string sizeText(const FileItem& item);
    void updatePairingButtons();
    // The pairing table's selection changed.
    void pairingSelectionDidChange();
    void beginDongleTask();
    void endDongleTask();
    // Removes the file as superuser; `completion` runs on the main thread
    // after the daemon's answer. Without a helper client nothing is sent.
    void removePairingFile(const std::string& filename, std::function<void()> completion);
    void backupPairingData(QObject* sender);
    void runPairingBackup();
    // Background: the receiver line, none, or a failure when the listing is unreadable.
    static Expected<std::optional<std::string>> findDongleLine(const std::string& iotoolPath);
    void finishPairingBackup(const std::string& filename);
    void restorePairingData(QObject* sender);
    void restorePairingFile(const FileItem& item);
    void finishPairingRestore(std::optional<std::string> output, OptionalError error);
    void deletePairingData(QObject* sender);
    void finishPairingDelete(const std::string& filename, std::size_t row);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void connectServicesTab();
    void connectCertificatesTab();
    void showStoredUseClientCertificates();
    void deleteCertificateNamed(const std::string& name);
    // Gives the proxy panel the application core and the window's sheets.
    void connectProxyTab();
    void connectFirmwareTab();
    struct FirmwareDownload;
    void finishFirmwareDownload(
        const std::shared_ptr<FirmwareDownload>& download, zigbee::FirmwareDownloadResult result);
    void finishFirmwareUpdate(const std::shared_ptr<FirmwareDownload>& download,
        std::optional<std::string> output, OptionalError error);
    void endFirmwareActivity();
    zigbee::FirmwareUpdate* firmwareUpdate();
    // The selected row of `table`, or none.
    static std::optional<int> selectedRow(const QTableView* table);

    struct PairingTools;
    void connectPairingTab();
    void fitPairingColumns();
    std::string pairingFilePath(const std::string& filename) const;
    bool pairingCondition() const;
    // Tool look-up and the busy state; none: nothing to do.
    std::optional<PairingTools> preparePairingOperation();
    // The port listing in the background; `found` runs on the main thread
    // with the receiver line. Without one the busy state ends here.
    void searchPairingReceiver(const PairingTools& tools,
        std::function<void(SettingsViewController&, const std::string& line)> found);
    // Sends `command` through the daemon; `finish` gets its answer on the main thread.
    void sendPairingCommand(const std::string& command, const char* failureMessage,
        std::function<void(SettingsViewController&, std::optional<std::string>, OptionalError)> finish);

    QPointer<AppDelegate> m_delegate;
    Presenters m_presenters;
    std::unique_ptr<Ui::SettingsViewController> m_ui;
    std::unique_ptr<Ui::SettingsServicesTab> m_services;
    std::unique_ptr<Ui::SettingsConnectionTab> m_connection;
    std::unique_ptr<Ui::SettingsFirmwareTab> m_firmware;
    std::unique_ptr<Ui::SettingsZigbeeTab> m_zigbee;

    // Shell.
    // The self-update object; none leaves the update-check control disabled.
    QPointer<update::Updater> m_updater;
    bool m_isUpdatingDongle = false;

    // Services tab.
    std::map<int, QString> m_checkboxTitles;

    // Connection tab.
    std::filesystem::path m_certFolder;
    std::vector<std::string> m_certFilenames;
    TextListModel* m_certificateModel = nullptr;

    // Firmware tab.
    const std::vector<zigbee::DongleEntryMatchers> m_dongleMatchers = zigbee::standardDongleMatchers();
    std::optional<DongleEntry> m_dongleEntry;
    std::optional<VersionFilenamePairs> m_latestR1Firmware;
    std::optional<VersionFilenamePairs> m_latestR3Firmware;
    zigbee::FirmwareUpdate* m_firmwareUpdate = nullptr;

    // Zigbee tab.
    std::filesystem::path m_dataFolder;
    std::vector<FileItem> m_pairingData;
    PairingDataModel* m_pairingModel = nullptr;
};

} // namespace orvane
