#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>

#include "app/settings/Accessibility.h"
#include "app/settings/SettingsTab.h"
#include "shared/ErrorValue.h"

class QAbstractButton;
class QWidget;

namespace Ui {
class SettingsConnectionTab;
}

namespace orvane {

class SettingsHost;
class TextListModel;

// The Connection tab: whether client certificates are used, and the list of
// them with Add and Delete. The files are changed through CertificateStore.
class ConnectionTab : public QObject, public SettingsTab {
    Q_DECLARE_TR_FUNCTIONS(orvane::SettingsViewController)
public:
    // Lays the form out on `page`.
    ConnectionTab(SettingsHost& host, QWidget* page);
    ~ConnectionTab() override;

    // Enable states, the checkbox, the list.
    void selected() override;
    // Enable states only.
    void servicesChanged(bool servicesStopped) override;

    const std::vector<std::string>& certFilenames() const { return m_certFilenames; }
    void reloadCertificateList();
    void certificateSelectionDidChange();
    // The checkbox ends showing what the suite's configuration holds.
    void toggleUseClientCertificatesWithSender(QAbstractButton* sender);
    // Opens the panel; the chosen file goes on through `addCertificateFile`.
    void addCertificate();
    void addCertificateFile(const std::filesystem::path& file);
    // Asks first; the name is captured when the sheet opens.
    void deleteCertificate();

    // The form's widgets.
    const Ui::SettingsConnectionTab& form() const { return *m_ui; }

private:
    void showStoredUseClientCertificates();
    // A missing suite configuration, or a refusal the user can mend, is told.
    void tellWhySwitchFailed(const OptionalError& error);
    static QString missingSuiteText(const std::filesystem::path& path);
    void deleteCertificateNamed(const std::string& name);

    SettingsHost& m_host;
    std::unique_ptr<Ui::SettingsConnectionTab> m_ui;
    // Under the system root; ends with a slash.
    std::filesystem::path m_certFolder;
    std::vector<std::string> m_certFilenames;
    TextListModel* m_certificateModel = nullptr;
    WorkFocus m_workFocus;
};

} // namespace orvane
