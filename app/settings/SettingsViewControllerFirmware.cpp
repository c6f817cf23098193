#include "SettingsViewController.h"

namespace orvane {

void SettingsViewController::fetchLatestFirmwareLists(bool force, std::function<void()> completion)
{
    Q_UNUSED(force);
    Q_UNUSED(completion);
}

void SettingsViewController::updateFirmwareButtons() { }

} // namespace orvane
