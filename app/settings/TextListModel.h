#pragma once

#include <functional>

#include <QAbstractTableModel>
#include <QString>

namespace orvane {

// A one-column table whose rows are asked of its owner each time, as a
// table view asks its data source.
class TextListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using RowCount = std::function<int()>;
    using RowText = std::function<QString(int row)>;

    TextListModel(QString columnIdentifier, RowCount rowCount, RowText rowText, QObject* parent = nullptr);

    const QString& columnIdentifier() const { return m_columnIdentifier; }
    // The column's title, which the view need not show; assistive technology reads it.
    void setColumnTitle(QString title) { m_columnTitle = std::move(title); }
    void reloadData();
    // Takes one row away as the view's removal does: `removeFromData` takes
    // it out of the owner's list between the announcement and its end.
    void removeRowAnimated(int row, const std::function<void()>& removeFromData);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QString m_columnIdentifier;
    QString m_columnTitle;
    RowCount m_rowCount;
    RowText m_rowText;
};

} // namespace orvane
