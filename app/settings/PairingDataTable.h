#pragma once

#include <functional>
#include <vector>

#include <QAbstractTableModel>
#include <QStringList>
#include <QStyledItemDelegate>

#include "PairingData.h"

namespace orvane {

// The pairing table's rows over the controller's list: the file name, and
// the date with the size as its second field. The list is read each time the
// view asks; changes go through the calls below so the view follows.
class PairingDataModel : public QAbstractTableModel {
public:
    // The details cell's second field.
    static constexpr int kSizeTextRole = Qt::UserRole + 1000;
    static constexpr int kFilenameColumn = 0;
    static constexpr int kDetailsColumn = 1;

    // `titles`: the two column titles, as shown.
    PairingDataModel(const std::vector<FileItem>& items, QStringList titles, QObject* parent = nullptr);

    // "Filename" for the file-name column; "Details" for the other.
    static QString columnIdentifier(int column);

    void reloadData();
    // `change` edits the list between the announcement and its end.
    void insertTopRow(const std::function<void()>& change);
    void removeRowAt(int row, const std::function<void()>& change);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const std::vector<FileItem>& m_items;
    QStringList m_titles;
};

// Draws the details cell: the date, and the size right-aligned beside it.
class PairingDetailsDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace orvane
