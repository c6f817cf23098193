#pragma once

#include <QPointer>

#include "app/settings/SettingsTab.h"

class QTabWidget;

namespace orvane {

class ProxySettingsView;
class SettingsHost;

// The Proxy tab: its page is the proxy panel, which owns its form and its
// file; the tab reloads it when it comes on screen.
class ProxyTab : public SettingsTab {
public:
    ProxyTab(SettingsHost& host, ProxySettingsView* panel, QTabWidget* tabs);

    void selected() override;
    // Reloads only while the panel is on screen.
    void servicesChanged(bool servicesStopped) override;

private:
    SettingsHost& m_host;
    QPointer<ProxySettingsView> m_panel;
    QPointer<QTabWidget> m_tabs;
};

} // namespace orvane
