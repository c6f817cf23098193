#include "app/settings/ZigbeeTab.h"

#include <algorithm>

#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>

#include "app/core/ErrorText.h"
#include "app/core/TranslatableText.h"
#include "app/settings/PairingDataTable.h"
#include "app/settings/SettingsHost.h"
#include "platform/dispatch/Dispatch.h"
#include "ui_SettingsZigbeeTab.h"

namespace orvane {

namespace {

constexpr const char* kContext = "orvane::SettingsViewController";
// The form's own minimum, kept when the contents need less.
constexpr int kPairingTableMinimumWidth = 420;

constexpr TranslatableText kBackupFailed
    = QT_TRANSLATE_NOOP3("orvane::SettingsViewController", "Failed to backup Pairing Data.", "error");
constexpr TranslatableText kRestoreFailed
    = QT_TRANSLATE_NOOP3("orvane::SettingsViewController", "Failed to restore Pairing Data.", "error");
constexpr TranslatableText kRestoreQuestion = QT_TRANSLATE_NOOP3("orvane::SettingsViewController",
    "Do you want to restore the following data to the connected Zigbee Dongle?", "confirm");
constexpr TranslatableText kDeleteQuestion = QT_TRANSLATE_NOOP3(
    "orvane::SettingsViewController", "Do you want to delete the following data?", "confirm");

QString translated(TranslatableText text)
{
    return QCoreApplication::translate(kContext, text.source, text.comment);
}

} // namespace

ZigbeeTab::ZigbeeTab(SettingsHost& host, QWidget* page)
    : m_host(host)
    , m_ui(std::make_unique<Ui::SettingsZigbeeTab>())
{
    m_ui->setupUi(page);
    m_workFocus.setFallbacks({ m_ui->pairingDataTable, m_ui->backupButton });
    m_pairingModel = new PairingDataModel(
        m_pairingData, { tr("Name", "cell text"), tr("Date", "cell text"), tr("Size", "cell text") }, this);
    auto* table = m_ui->pairingDataTable;
    table->setModel(m_pairingModel);
    // Names whole, dates and sizes readable: each column takes the width of
    // its contents, and the table the width of its columns; the window (sized
    // to its content) follows.
    auto* header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setStretchLastSection(false);
    // Queued: the header's length counts a resize only once it is done.
    connect(header, &QHeaderView::sectionResized, this, &ZigbeeTab::fitPairingColumns, Qt::QueuedConnection);
    // The header measures its cells again only when it lays itself out anew,
    // which a row coming or going does not cause: each change asks it, once
    // the table has taken the change in.
    for (auto change : { &QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved })
        connect(m_pairingModel, change, table, &QTableView::resizeColumnsToContents, Qt::QueuedConnection);
    connect(m_pairingModel, &QAbstractItemModel::modelReset, table, &QTableView::resizeColumnsToContents,
        Qt::QueuedConnection);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &ZigbeeTab::pairingSelectionDidChange);
    connect(
        m_ui->backupButton, &QPushButton::clicked, this, [this] { backupPairingData(m_ui->backupButton); });
    connect(m_ui->restoreButton, &QPushButton::clicked, this,
        [this] { restorePairingData(m_ui->restoreButton); });
    connect(
        m_ui->deleteButton, &QPushButton::clicked, this, [this] { deletePairingData(m_ui->deleteButton); });
}

ZigbeeTab::~ZigbeeTab()
{
    // The table's model reads this tab's members, which go before the
    // widgets do: the view is emptied while both still exist.
    m_ui->pairingDataTable->setModel(nullptr);
    delete m_pairingModel;
}

PairingStore ZigbeeTab::store() const
{
    return PairingStore(m_host.systemRoot(), m_host.helperClient(), m_host.resourcePath());
}

void ZigbeeTab::selected()
{
    loadPairingData();
    updatePairingButtons();
}

void ZigbeeTab::servicesChanged(bool)
{
    updatePairingButtons();
}

void ZigbeeTab::loadPairingData()
{
    m_pairingData = store().list();
    m_pairingModel->reloadData();
}

void ZigbeeTab::fitPairingColumns()
{
    auto* table = m_ui->pairingDataTable;
    int width = table->horizontalHeader()->length() + 2 * table->frameWidth()
        + table->verticalScrollBar()->sizeHint().width();
    // Never wider than most of the screen: very long names scroll instead.
    if (const auto* screen = table->screen())
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    table->setMinimumWidth(std::max(width, kPairingTableMinimumWidth));
}

bool ZigbeeTab::pairingCondition() const
{
    return pairingConditionHolds(m_host.hasCore(), m_host.servicesStopped(), m_host.isUpdatingDongle());
}

void ZigbeeTab::updatePairingButtons()
{
    const auto buttons = pairingButtons(pairingCondition(), selectedRow(m_ui->pairingDataTable).has_value());
    m_ui->backupButton->setEnabled(buttons.backup);
    m_ui->restoreButton->setEnabled(buttons.restore);
    m_ui->deleteButton->setEnabled(buttons.remove);
}

void ZigbeeTab::pairingSelectionDidChange()
{
    const auto buttons = pairingButtons(pairingCondition(), selectedRow(m_ui->pairingDataTable).has_value());
    m_ui->restoreButton->setEnabled(buttons.restore);
    m_ui->deleteButton->setEnabled(buttons.remove);
}

void ZigbeeTab::beginDongleTask()
{
    m_host.setUpdatingDongle(true);
    m_ui->backupProgressIndicator->show();
    m_ui->zigbeeCoverView->show();
    m_ui->zigbeeCoverView->raise();
    m_ui->backupButton->setEnabled(false);
    m_ui->restoreButton->setEnabled(false);
    m_ui->deleteButton->setEnabled(false);
}

void ZigbeeTab::endDongleTask()
{
    m_host.setUpdatingDongle(false);
    m_ui->backupProgressIndicator->hide();
    m_ui->zigbeeCoverView->hide();
    updatePairingButtons();
}

void ZigbeeTab::removePairingFile(
    const std::string& filename, std::function<void(OptionalError error)> completion)
{
    store().remove(filename, this, [completion = std::move(completion)](bool, OptionalError error) {
        if (completion)
            completion(std::move(error));
    });
}

bool ZigbeeTab::beginPairingOperation()
{
    if (!store().hasTools() || !m_host.hasCore())
        return false;
    beginDongleTask();
    return true;
}

bool ZigbeeTab::endedWithoutAnswer(const PairingStore::Reply& reply, const char* failureMessage)
{
    using Status = PairingStore::Reply::Status;
    switch (reply.status) {
    case Status::answered:
        return false;
    case Status::listingUnreadable:
        endDongleTask();
        m_workFocus.end();
        break;
    case Status::receiverNotFound:
        endDongleTask();
        m_workFocus.end();
        m_host.showMessage(tr("Zigbee Dongle Not Found.", "error"));
        break;
    case Status::notSent:
        // Nothing can be sent; the window must not stay busy.
        endDongleTask();
        m_workFocus.end();
        m_host.showMessage(translated({ failureMessage, "error" }));
        break;
    }
    return true;
}

void ZigbeeTab::backupPairingData(QObject* sender)
{
    m_workFocus.begin(qobject_cast<QWidget*>(sender));
    runPairingBackup();
}

void ZigbeeTab::runPairingBackup()
{
    if (!beginPairingOperation())
        return;
    store().backup(this, [this](PairingStore::Reply reply) {
        if (!endedWithoutAnswer(reply, kBackupFailed.source))
            finishPairingBackup(reply.filename, reply.error);
    });
}

void ZigbeeTab::finishPairingBackup(const std::string& filename, const OptionalError& error)
{
    endDongleTask();
    auto item = store().item(filename);
    if (!item || item->size < 1)
        m_workFocus.end();
    const auto refusal = actionableRefusal(error);
    if (!item) {
        m_host.showMessage(translated(kBackupFailed), refusal);
        return;
    }
    if (item->size < 1) {
        removePairingFile(filename,
            [this, refusal](OptionalError) { m_host.showMessage(translated(kBackupFailed), refusal); });
        return;
    }
    const bool listed = std::any_of(m_pairingData.begin(), m_pairingData.end(),
        [&filename](const FileItem& existing) { return existing.filename == filename; });
    BackupPlacement placement;
    if (listed) {
        placement = placeBackupItem(m_pairingData, std::move(*item));
        m_pairingModel->reloadData();
    } else {
        m_pairingModel->insertTopRow([&] { placement = placeBackupItem(m_pairingData, std::move(*item)); });
    }
    // After the table has taken the change in.
    dispatch::mainAsync(
        [this, row = static_cast<int>(placement.row), filename] {
            auto* table = m_ui->pairingDataTable;
            if (row >= m_pairingModel->rowCount())
                return;
            const QModelIndex index = m_pairingModel->index(row, 0);
            table->selectionModel()->setCurrentIndex(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // The selected row shows it; the ear is told.
            m_workFocus.end(
                tr("Backed up as %1.", "accessible description").arg(QString::fromStdString(filename)));
        },
        this);
}

void ZigbeeTab::restorePairingData(QObject* sender)
{
    m_workFocus.begin(qobject_cast<QWidget*>(sender));
    const auto row = selectedRow(m_ui->pairingDataTable);
    if (!row || *row >= static_cast<int>(m_pairingData.size()))
        return;
    FileItem item = m_pairingData[static_cast<std::size_t>(*row)];
    const QString name = QString::fromStdString(item.filename);
    m_host.askConfirmation(
        kRestoreQuestion.source, name, [this, item = std::move(item)] { restorePairingFile(item); });
}

void ZigbeeTab::restorePairingFile(const FileItem& item)
{
    if (!beginPairingOperation())
        return;
    store().restore(item.filename, this, [this](PairingStore::Reply reply) {
        if (!endedWithoutAnswer(reply, kRestoreFailed.source))
            finishPairingRestore(std::move(reply.output), std::move(reply.error));
    });
}

void ZigbeeTab::finishPairingRestore(std::optional<std::string> output, OptionalError error)
{
    endDongleTask();
    m_workFocus.end();
    if (restoreSucceeded(output)) {
        m_host.showSuccess(tr("Pairing Data has been restored successfully.", "message"));
        return;
    }
    std::optional<QString> detail;
    if (output && !output->empty())
        detail = QString::fromStdString(*output);
    else if (error)
        detail = localizedErrorText(*error);
    m_host.showMessage(translated(kRestoreFailed), detail);
}

void ZigbeeTab::deletePairingData(QObject* sender)
{
    m_workFocus.begin(qobject_cast<QWidget*>(sender));
    const auto row = selectedRow(m_ui->pairingDataTable);
    if (!row || *row >= static_cast<int>(m_pairingData.size()))
        return;
    std::string filename = m_pairingData[static_cast<std::size_t>(*row)].filename;
    const QString name = QString::fromStdString(filename);
    m_host.askConfirmation(kDeleteQuestion.source, name,
        [this, filename = std::move(filename), row = static_cast<std::size_t>(*row)] {
            removePairingFile(filename,
                [this, filename, row](OptionalError error) { finishPairingDelete(filename, row, error); });
        });
}

void ZigbeeTab::finishPairingDelete(const std::string& filename, std::size_t row, const OptionalError& error)
{
    if (store().holds(filename)) {
        m_workFocus.end();
        m_host.showMessage(tr("Failed to delete.", "error"), actionableRefusal(error));
        return;
    }
    // The list may have been re-read or grown since the question was asked.
    const auto index = rowToDelete(m_pairingData, filename, row);
    if (!index) {
        m_workFocus.end();
        return;
    }
    const int removed = static_cast<int>(*index);
    removeRowDeselected(m_ui->pairingDataTable, removed, [&] {
        m_pairingModel->removeRowAt(removed,
            [&] { m_pairingData.erase(m_pairingData.begin() + static_cast<std::ptrdiff_t>(removed)); });
    });
    pairingSelectionDidChange();
    m_workFocus.end(tr("%1 was deleted.", "accessible description").arg(QString::fromStdString(filename)));
}

} // namespace orvane
