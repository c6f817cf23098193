#include "app/settings/SettingsViewController.h"

#include "app/settings/ProxySettingsView.h"
#include "app/ui/AppDelegate.h"
#include "ui_SettingsViewController.h"

namespace orvane {

void SettingsViewController::connectProxyTab()
{
    if (auto* panel = qobject_cast<ProxySettingsView*>(m_ui->proxyPage)) {
        panel->setAppDelegate(m_delegate.data());
        panel->setAlertPresenter(m_presenters.alerts);
    }
}

void SettingsViewController::reloadProxyPanel(QWidget* page)
{
    if (auto* panel = qobject_cast<ProxySettingsView*>(page))
        panel->loadProxyConfig(servicesStopped());
}

} // namespace orvane
