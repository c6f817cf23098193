#include "SettingsViewController.h"

namespace orvane {

void SettingsViewController::loadPairingData() { }

void SettingsViewController::updatePairingButtons() { }

} // namespace orvane
