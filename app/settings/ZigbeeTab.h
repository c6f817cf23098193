#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>

#include "app/settings/Accessibility.h"
#include "app/settings/SettingsTab.h"
#include "app/zigbee/PairingData.h"
#include "app/zigbee/PairingStore.h"
#include "shared/ErrorValue.h"

class QWidget;

namespace Ui {
class SettingsZigbeeTab;
}

namespace orvane {

class PairingDataModel;
class SettingsHost;

// The Zigbee tab: the receiver's pairing-data backups, with Backup, Restore
// and Delete. The files and the receiver are PairingStore's; while an
// operation runs the tab is covered and the window refuses to close.
class ZigbeeTab : public QObject, public SettingsTab {
    Q_DECLARE_TR_FUNCTIONS(orvane::SettingsViewController)
public:
    // Lays the form out on `page`.
    ZigbeeTab(SettingsHost& host, QWidget* page);
    ~ZigbeeTab() override;

    // Reads the folder again.
    void selected() override;
    void servicesChanged(bool servicesStopped) override;

    // The table's rows, in table order.
    const std::vector<FileItem>& pairingData() const { return m_pairingData; }
    void loadPairingData();
    void updatePairingButtons();
    // The pairing table's selection changed.
    void pairingSelectionDidChange();
    void beginDongleTask();
    void endDongleTask();
    // Removes the file as superuser; `completion` runs on the main thread
    // after the daemon's answer. Without a helper client nothing is sent.
    // `completion` learns the daemon's error, if any.
    void removePairingFile(const std::string& filename, std::function<void(OptionalError error)> completion);
    void backupPairingData(QObject* sender);
    void runPairingBackup();
    void finishPairingBackup(const std::string& filename, const OptionalError& error = std::nullopt);
    void restorePairingData(QObject* sender);
    void restorePairingFile(const FileItem& item);
    void finishPairingRestore(std::optional<std::string> output, OptionalError error);
    void deletePairingData(QObject* sender);
    void finishPairingDelete(const std::string& filename, std::size_t row, const OptionalError& error);

    // The form's widgets.
    const Ui::SettingsZigbeeTab& form() const { return *m_ui; }

private:
    PairingStore store() const;
    void fitPairingColumns();
    bool pairingCondition() const;
    // The busy state, when the store can run; false: nothing to do.
    bool beginPairingOperation();
    // A backup's or restore's end before the daemon answered; false: it answered.
    bool endedWithoutAnswer(const PairingStore::Reply& reply, const char* failureMessage);

    SettingsHost& m_host;
    std::unique_ptr<Ui::SettingsZigbeeTab> m_ui;
    std::vector<FileItem> m_pairingData;
    PairingDataModel* m_pairingModel = nullptr;
    WorkFocus m_workFocus;
};

} // namespace orvane
