#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include "app/settings/Accessibility.h"
#include "app/settings/SettingsTab.h"
#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/FirmwareRules.h"
#include "app/zigbee/FirmwareUpdate.h"
#include "shared/ErrorValue.h"

class QWidget;

namespace Ui {
class SettingsFirmwareTab;
}

namespace orvane {

class SettingsHost;

// The Firmware tab: the connected receiver, its firmware and the latest
// published one, and the update. Lists, download and the tool's command and
// result are FirmwareUpdate's and the firmware rules'; the tab shows them.
class FirmwareTab : public QObject, public SettingsTab {
    Q_DECLARE_TR_FUNCTIONS(orvane::SettingsViewController)
public:
    using DongleEntry = zigbee::DongleEntry;
    using VersionFilenamePairs = zigbee::VersionFilenamePairs;

    // Lays the form out on `page`.
    FirmwareTab(SettingsHost& host, QWidget* page);
    ~FirmwareTab() override;

    // Both published lists again, even when they are known.
    void selected() override;
    void servicesChanged(bool servicesStopped) override;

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
    // How long the download and the flash may take; tests run a faster clock.
    void setFirmwareTimes(const zigbee::FirmwareTimes& times) { m_times = times; }

    // The form's widgets.
    const Ui::SettingsFirmwareTab& form() const { return *m_ui; }

private:
    struct FirmwareDownload;
    void finishFirmwareDownload(
        const std::shared_ptr<FirmwareDownload>& download, zigbee::FirmwareDownloadResult result);
    void finishFirmwareUpdate(const std::shared_ptr<FirmwareDownload>& download,
        std::optional<std::string> output, OptionalError error);
    void endFirmwareActivity();
    // The message line, also as the text assistive technology reads.
    void setMessage(const QString& text);
    // The three values' accessible names: caption and value.
    void describeValues();
    // Every end of an update: not busy, and the check button enabled.
    void endFirmwareUpdate();
    zigbee::FirmwareUpdate* firmwareUpdate();

    SettingsHost& m_host;
    std::unique_ptr<Ui::SettingsFirmwareTab> m_ui;
    const std::vector<zigbee::DongleEntryMatchers> m_dongleMatchers = zigbee::standardDongleMatchers();
    std::optional<DongleEntry> m_dongleEntry;
    std::optional<VersionFilenamePairs> m_latestR1Firmware;
    std::optional<VersionFilenamePairs> m_latestR3Firmware;
    zigbee::FirmwareUpdate* m_firmwareUpdate = nullptr;
    zigbee::FirmwareTimes m_times;
    WorkFocus m_workFocus;
};

} // namespace orvane
