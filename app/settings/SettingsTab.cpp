#include "app/settings/SettingsTab.h"

#include <QItemSelectionModel>
#include <QTableView>

namespace orvane {

std::optional<int> selectedRow(const QTableView* table)
{
    const auto rows = table->selectionModel() ? table->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty())
        return std::nullopt;
    return rows.front().row();
}

void removeRowDeselected(QTableView* table, int row, const std::function<void()>& remove)
{
    // The view moves its current row, and with it the selection, only when
    // the current row goes.
    auto* selection = table->selectionModel();
    if (selection && selection->currentIndex().isValid() && selection->currentIndex().row() == row)
        selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    remove();
}

} // namespace orvane
