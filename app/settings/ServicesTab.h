#pragma once

#include <map>
#include <memory>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include "app/settings/SettingsTab.h"

class QAbstractButton;
class QWidget;

namespace Ui {
class SettingsServicesTab;
}

namespace orvane {

class SettingsHost;

// The Services tab: one checkbox per agent, titled with its state, and the
// not-running warning. Its form also holds the window's update-check button.
class ServicesTab : public QObject, public SettingsTab {
    Q_DECLARE_TR_FUNCTIONS(orvane::SettingsViewController)
public:
    // Lays the form out on `page`.
    ServicesTab(SettingsHost& host, QWidget* page);
    ~ServicesTab() override;

    // Titles as loaded, by tag − 1000; shown titles are rebuilt from them.
    const std::map<int, QString>& checkboxTitles() const { return m_checkboxTitles; }
    void loadAgentCheckboxes();
    void loadNotRunningWarning();
    void agentValueChangedWithSender(QAbstractButton* sender);
    void notRunningWarningValueChangedWithSender(QAbstractButton* sender);
    void updateAgentCheckboxTitles(bool servicesStopped);

    void servicesChanged(bool servicesStopped) override { updateAgentCheckboxTitles(servicesStopped); }

    // The form's widgets.
    const Ui::SettingsServicesTab& form() const { return *m_ui; }

private:
    SettingsHost& m_host;
    std::unique_ptr<Ui::SettingsServicesTab> m_ui;
    std::map<int, QString> m_checkboxTitles;
};

} // namespace orvane
