#include "app/settings/ProxyTab.h"

#include <QTabWidget>

#include "app/settings/ProxySettingsView.h"
#include "app/settings/SettingsHost.h"

namespace orvane {

ProxyTab::ProxyTab(SettingsHost& host, ProxySettingsView* panel, QTabWidget* tabs)
    : m_host(host)
    , m_panel(panel)
    , m_tabs(tabs)
{
}

void ProxyTab::selected()
{
    if (m_panel)
        m_panel->loadProxyConfig(m_host.servicesStopped());
}

void ProxyTab::servicesChanged(bool servicesStopped)
{
    if (m_panel && m_tabs && m_tabs->currentWidget() == m_panel)
        m_panel->loadProxyConfig(servicesStopped);
}

} // namespace orvane
