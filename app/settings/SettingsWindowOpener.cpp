#include "app/settings/SettingsWindowOpener.h"

#include <QAction>

#include "app/ui/AppDelegate.h"

namespace orvane {

SettingsWindowOpener::SettingsWindowOpener(
    AppDelegate& delegate, SettingsViewController::Presenters presenters, QObject* parent)
    : QObject(parent)
    , m_delegate(&delegate)
    , m_presenters(std::move(presenters))
{
    connect(delegate.settingsItem(), &QAction::triggered, this, [this] { open(); });
}

SettingsWindowOpener::~SettingsWindowOpener()
{
    // The window is created without a parent argument, so it is deleted here; after a close this
    // deletes null, which does nothing.
    delete m_window.data();
}

SettingsViewController* SettingsWindowOpener::open()
{
    if (!m_window) {
        m_window = new SettingsViewController(m_delegate.data(), m_presenters);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    return m_window.data();
}

} // namespace orvane
