#include "PairingDataTable.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

namespace orvane {

PairingDataModel::PairingDataModel(const std::vector<FileItem>& items, QStringList titles, QObject* parent)
    : QAbstractTableModel(parent)
    , m_items(items)
    , m_titles(std::move(titles))
{
}

QString PairingDataModel::columnIdentifier(int column)
{
    return column == kFilenameColumn ? QStringLiteral("Filename") : QStringLiteral("Details");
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
    return parent.isValid() ? 0 : 2;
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

void PairingDetailsDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    const QString size = index.data(PairingDataModel::kSizeTextRole).toString();
    if (size.isEmpty())
        return;
    QStyleOptionViewItem details = option;
    initStyleOption(&details, index);
    const QStyle* style = details.widget ? details.widget->style() : QApplication::style();
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &details, details.widget);
    const bool selected = details.state & QStyle::State_Selected;
    painter->save();
    painter->setFont(details.font);
    painter->setPen(details.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    painter->drawText(text.adjusted(0, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter, size);
    painter->restore();
}

QSize PairingDetailsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize hint = QStyledItemDelegate::sizeHint(option, index);
    const QString size = index.data(PairingDataModel::kSizeTextRole).toString();
    hint.rwidth() += option.fontMetrics.horizontalAdvance(size) + 16;
    return hint;
}

} // namespace orvane
