#pragma once

#include <functional>
#include <vector>

#include <QAbstractTableModel>
#include <QStringList>
#include <QStyledItemDelegate>

#include "app/zigbee/PairingData.h"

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
    // The size, under its own heading.
    static constexpr int kSizeColumn = 2;

    // `titles`: the three column titles, as shown.
    PairingDataModel(const std::vector<FileItem>& items, QStringList titles, QObject* parent = nullptr);

    // "Filename", "Details" (the date) and "Size".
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

} // namespace orvane
