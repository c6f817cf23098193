#pragma once

#include <functional>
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

// Takes `row` out of `table` through `remove`, which edits the model. A row
// removed while selected leaves no selection behind (the view would hand it
// to a neighbour); a selection elsewhere stays where it is.
void removeRowDeselected(QTableView* table, int row, const std::function<void()>& remove);

} // namespace orvane
