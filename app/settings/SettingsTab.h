#pragma once

#include <optional>

class QTableView;

namespace orvane {

// One tab of the settings window as the window sees it. Each tab owns its
// form and its state; the window only tells it what happened.
class SettingsTab {
public:
    virtual ~SettingsTab() = default;

    // The user selected this tab (never for the tab first shown).
    virtual void selected() { }
    // The suite was started or stopped, or an agent's status changed.
    virtual void servicesChanged(bool servicesStopped) { (void)servicesStopped; }
};

// The selected row of `table`, or none.
std::optional<int> selectedRow(const QTableView* table);

} // namespace orvane
