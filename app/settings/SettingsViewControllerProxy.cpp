#include "SettingsViewController.h"

namespace orvane {

void SettingsViewController::reloadProxyPanel(QWidget* page)
{
    Q_UNUSED(page);
}

} // namespace orvane
