#include "app/settings/PairingDataTable.h"

#include <QCoreApplication>

namespace orvane {

PairingDataModel::PairingDataModel(const std::vector<FileItem>& items, QStringList titles, QObject* parent)
    : QAbstractTableModel(parent)
    , m_items(items)
    , m_titles(std::move(titles))
{
}

QString PairingDataModel::columnIdentifier(int column)
{
    if (column == kFilenameColumn)
        return QStringLiteral("Filename");
    return column == kSizeColumn ? QStringLiteral("Size") : QStringLiteral("Details");
}

void PairingDataModel::reloadData()
{
    beginResetModel();
    endResetModel();
}

void PairingDataModel::insertTopRow(const std::function<void()>& change)
{
    beginInsertRows({}, 0, 0);
    change();
    endInsertRows();
}

void PairingDataModel::removeRowAt(int row, const std::function<void()>& change)
{
    if (row < 0 || row >= rowCount())
        return;
    beginRemoveRows({}, row, row);
    change();
    endRemoveRows();
}

int PairingDataModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

int PairingDataModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant PairingDataModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const FileItem& item = m_items[static_cast<std::size_t>(index.row())];
    if (columnIdentifier(index.column()) == QLatin1String("Filename")) {
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return QString::fromStdString(item.filename);
        return {};
    }
    if (index.column() == kSizeColumn) {
        if (role == Qt::DisplayRole)
            return QString::fromStdString(sizeText(item));
        // A size below a kilobyte is shown without its unit, but read with it.
        if (role == Qt::AccessibleTextRole && item.size < 1024) {
            const int bytes = static_cast<int>(item.size);
            return QCoreApplication::translate(
                "orvane::SettingsViewController", "%n bytes", "accessible name", bytes);
        }
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    if (role == Qt::DisplayRole)
        return QString::fromStdString(item.dateTimeString);
    if (role == kSizeTextRole)
        return QString::fromStdString(sizeText(item));
    return {};
}

QVariant PairingDataModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_titles.size())
        return {};
    return m_titles[section];
}

} // namespace orvane
