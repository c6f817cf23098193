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

} // namespace orvane
