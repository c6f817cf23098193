#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/proxy/ProxyConfig.h"
#include "app/settings/Accessibility.h"
#include "shared/ErrorValue.h"
#include "shared/SystemRoot.h"

class QAbstractButton;
class QCheckBox;
class QLineEdit;
class QPushButton;

namespace Ui {
class ProxySettingsView;
}

namespace orvane {

class AlertPresenter;
class AppDelegate;
class Cipher;

// The Proxy tab's panel: shows proxy.conf, edits it while the services are
// stopped and has the daemon move a new file over it. It does not watch the
// services; the settings window tells it when to reload. Main thread only.
class ProxySettingsView : public QWidget {
    Q_OBJECT
public:
    explicit ProxySettingsView(QWidget* parent = nullptr);
    ~ProxySettingsView() override;

    // What the settings window gives the panel: the application core, which
    // may be absent, and how sheets are shown (none: a message box).
    void setAppDelegate(AppDelegate* delegate);
    void setAlertPresenter(std::shared_ptr<AlertPresenter> alerts);

    // Fills the panel from the file; a file that does not decode changes no field.
    void loadProxyConfig(bool editable);
    // Action of both enable checkboxes.
    void valueChanged(QAbstractButton* sender);
    // Any edit of a text field.
    void controlTextDidChange();
    // Action of the save button.
    void save();
    void saveProxyConfig();
    void showSaveError(const ErrorValue& error);

    // The system path; under the application's system root on disk.
    const std::string& configPath() const { return m_configPath; }

    // Outlets.
    QCheckBox* httpsEnable() const;
    QLineEdit* httpsProxyURL() const;
    QLineEdit* httpsUsername() const;
    QLineEdit* httpsPassword() const;
    QCheckBox* httpEnable() const;
    QLineEdit* httpProxyURL() const;
    QLineEdit* httpUsername() const;
    QLineEdit* httpPassword() const;
    QPushButton* saveButton() const;

private:
    struct Group {
        QCheckBox* enable;
        QLineEdit* url;
        QLineEdit* username;
        QLineEdit* password;
    };
    Group httpsGroup() const;
    Group httpGroup() const;
    std::optional<SystemRoot> systemRoot() const;
    ProxyProperties propertiesFromControls(const Cipher& cipher) const;
    void finishSave(const std::filesystem::path& configFile, const std::string& written, bool placed,
        OptionalError error);

    const std::string m_configPath;
    std::unique_ptr<Ui::ProxySettingsView> m_ui;
    QPointer<AppDelegate> m_delegate;
    std::shared_ptr<AlertPresenter> m_alerts;
    WorkFocus m_workFocus;
};

} // namespace orvane
