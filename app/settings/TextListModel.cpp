#include "app/settings/TextListModel.h"

namespace orvane {

TextListModel::TextListModel(QString columnIdentifier, RowCount rowCount, RowText rowText, QObject* parent)
    : QAbstractTableModel(parent)
    , m_columnIdentifier(std::move(columnIdentifier))
    , m_rowCount(std::move(rowCount))
    , m_rowText(std::move(rowText))
{
}

void TextListModel::reloadData()
{
    beginResetModel();
    endResetModel();
}

void TextListModel::removeRowAnimated(int row, const std::function<void()>& removeFromData)
{
    if (row < 0 || row >= rowCount())
        return;
    beginRemoveRows({}, row, row);
    // Must take out exactly this one row: views expect the old count until beginRemoveRows returns
    // and the new one at endRemoveRows.
    removeFromData();
    endRemoveRows();
}

int TextListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children in a flat table.
    return parent.isValid() || !m_rowCount ? 0 : m_rowCount();
}

int TextListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant TextListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    return m_rowText ? m_rowText(index.row()) : QString();
}

QVariant TextListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Rows are not numbered, not even for the ear.
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section != 0)
        return {};
    return m_columnTitle;
}

} // namespace orvane
