#pragma once

#include <QObject>
#include <QPointer>

#include "app/settings/SettingsViewController.h"

namespace orvane {

class AppDelegate;

// Opens the one settings window from the status menu's "Settings…" item; a
// second choice brings the open window to the front. A closed window is
// gone; the next choice loads a fresh one.
class SettingsWindowOpener : public QObject {
    Q_OBJECT
public:
    SettingsWindowOpener(
        AppDelegate& delegate, SettingsViewController::Presenters presenters = {}, QObject* parent = nullptr);
    ~SettingsWindowOpener() override;

    SettingsViewController* open();
    // The open window, or none.
    SettingsViewController* window() const { return m_window.data(); }

private:
    QPointer<AppDelegate> m_delegate;
    SettingsViewController::Presenters m_presenters;
    QPointer<SettingsViewController> m_window;
};

} // namespace orvane
