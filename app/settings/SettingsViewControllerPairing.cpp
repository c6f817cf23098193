#include "app/settings/SettingsTab.h"
#include "app/settings/SettingsViewController.h"

#include <algorithm>
#include <system_error>

#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>

#include "app/core/HelperToolClient.h"
#include "app/settings/PairingDataTable.h"
#include "app/ui/AppDelegate.h"
#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/PairingData.h"
#include "app/zigbee/ReceiverTools.h"
#include "platform/dispatch/Dispatch.h"
#include "ui_SettingsZigbeeTab.h"

namespace orvane {

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kContext = "orvane::SettingsViewController";
// The form's own minimum, kept when the contents need less.
constexpr int kPairingTableMinimumWidth = 420;

// A text marked for translation with its translator comment.
struct TranslatableText {
    // Also handed around alone as a plain pointer, which works because it points to a literal that
    // lives as long as the program.
    const char* source;
    const char* comment;
};

// Marked here for the translation tools and translated only when shown, so the language in force
// at that moment applies.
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
    // The comment is part of the lookup key, so both halves of the pair are needed to find the
    // translation.
    return QCoreApplication::translate(kContext, text.source, text.comment);
}

} // namespace

// What a backup or restore carries from its preparation to the background.
struct SettingsViewController::PairingTools {
    // The paths are held as copies, so the background search needs nothing from the delegate.
    std::string iotool;
    std::string zigbeeutil;
};

void SettingsViewController::connectPairingTab()
{
    m_pairingModel = new PairingDataModel(
        m_pairingData, { tr("Name", "cell text"), tr("Date", "cell text"), tr("Size", "cell text") }, this);
    auto* table = m_zigbee->pairingDataTable;
    table->setModel(m_pairingModel);
    // Names whole, dates and sizes readable: each column takes the width of
    // its contents, and the table the width of its columns; the window (sized
    // to its content) follows.
    auto* header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setStretchLastSection(false);
    // Queued: the header's length counts a resize only once it is done.
    connect(header, &QHeaderView::sectionResized, this, &SettingsViewController::fitPairingColumns,
        Qt::QueuedConnection);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &SettingsViewController::pairingSelectionDidChange);
    connect(m_zigbee->backupButton, &QPushButton::clicked, this,
        [this] { backupPairingData(m_zigbee->backupButton); });
    connect(m_zigbee->restoreButton, &QPushButton::clicked, this,
        [this] { restorePairingData(m_zigbee->restoreButton); });
    connect(m_zigbee->deleteButton, &QPushButton::clicked, this,
        [this] { deletePairingData(m_zigbee->deleteButton); });
}

std::string SettingsViewController::pairingFilePath(const std::string& filename) const
{
    // Joins the two texts without adding a separator, so m_dataFolder has to end in a slash:
    // /data/ and a.bin give /data/a.bin, but /data would give /dataa.bin.
    return m_dataFolder.string() + filename;
}

void SettingsViewController::loadPairingData()
{
    // Replaces the whole vector, so the model is told to reload and not to insert or remove single
    // rows.
    m_pairingData = listPairingData(m_dataFolder.string());
    m_pairingModel->reloadData();
}

Expected<FileItem> SettingsViewController::makeFileItem(const std::string& folder, const std::string& name)
{
    // The qualifier is needed: the bare name would find this method and call it without end.
    return orvane::makeFileItem(folder, name);
}

std::string SettingsViewController::sizeText(const FileItem& item)
{
    return orvane::sizeText(item);
}

void SettingsViewController::fitPairingColumns()
{
    auto* table = m_zigbee->pairingDataTable;
    int width = table->horizontalHeader()->length() + 2 * table->frameWidth()
        + table->verticalScrollBar()->sizeHint().width();
    // Never wider than most of the screen: very long names scroll instead.
    if (const auto* screen = table->screen())
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    table->setMinimumWidth(std::max(width, kPairingTableMinimumWidth));
}

bool SettingsViewController::pairingCondition() const
{
    // The delegate is passed as a plain yes or no, so the rule itself does not depend on the
    // controller.
    return pairingConditionHolds(m_delegate != nullptr, servicesStopped(), m_isUpdatingDongle);
}

void SettingsViewController::updatePairingButtons()
{
    const auto buttons
        = pairingButtons(pairingCondition(), selectedRow(m_zigbee->pairingDataTable).has_value());
    m_zigbee->backupButton->setEnabled(buttons.backup);
    m_zigbee->restoreButton->setEnabled(buttons.restore);
    m_zigbee->deleteButton->setEnabled(buttons.remove);
}

// Handles just the two buttons that act on a row. The backup button is left to
// updatePairingButtons.
void SettingsViewController::pairingSelectionDidChange()
{
    const auto buttons
        = pairingButtons(pairingCondition(), selectedRow(m_zigbee->pairingDataTable).has_value());
    m_zigbee->restoreButton->setEnabled(buttons.restore);
    m_zigbee->deleteButton->setEnabled(buttons.remove);
}

void SettingsViewController::beginDongleTask()
{
    m_isUpdatingDongle = true;
    m_zigbee->backupProgressIndicator->show();
    m_zigbee->zigbeeCoverView->show();
    // Lifts the cover above its sibling widgets, so that it lies over the tab's controls while the
    // task runs.
    m_zigbee->zigbeeCoverView->raise();
    m_zigbee->backupButton->setEnabled(false);
    m_zigbee->restoreButton->setEnabled(false);
    m_zigbee->deleteButton->setEnabled(false);
}

void SettingsViewController::endDongleTask()
{
    // Cleared before the buttons are worked out, because pairingCondition reads this flag and
    // would still see a task running.
    m_isUpdatingDongle = false;
    m_zigbee->backupProgressIndicator->hide();
    m_zigbee->zigbeeCoverView->hide();
    updatePairingButtons();
}

// The completion runs on the main thread once the command has ended, whether or not it worked,
// since output and error are both dropped. A caller that needs the outcome has to look at the
// folder itself. Without a client nothing is sent and the completion does not run.
void SettingsViewController::removePairingFile(const std::string& filename, std::function<void()> completion)
{
    auto* client = m_delegate ? m_delegate->helperClient() : nullptr;
    if (!client)
        return;
    client->execShellCommand(removeFileCommand(pairingFilePath(filename)),
        [target = QPointer<SettingsViewController>(this), completion = std::move(completion)](
            std::optional<std::string>, OptionalError) {
            dispatch::mainAsync([target, completion] {
                if (target && completion)
                    completion();
            });
        });
}

// A returned value means that the busy state is on and has to be ended with endDongleTask on each
// later path. An empty result means that nothing was started.
std::optional<SettingsViewController::PairingTools> SettingsViewController::preparePairingOperation()
{
    const auto resources = m_delegate ? m_delegate->resourcePath() : std::nullopt;
    const auto iotool = zigbee::pathForTool(resources, zigbee::kIoTool);
    const auto zigbeeutil = zigbee::pathForTool(resources, zigbee::kPairingTool);
    if (!iotool || !zigbeeutil || !m_delegate)
        return std::nullopt;
    PairingTools tools { *iotool, *zigbeeutil };
    beginDongleTask();
    return tools;
}

// The result has two layers: a failure means that the port list could not be read, while a success
// holding nothing means that no receiver is connected. It uses no member, so it can run on a
// background thread.
Expected<std::optional<std::string>> SettingsViewController::findDongleLine(const std::string& iotoolPath)
{
    auto lines = zigbee::listSerialPorts(iotoolPath);
    if (!lines)
        return Expected<std::optional<std::string>>::failure("the port listing is not UTF-8");
    return pairingReceiverLine(*lines);
}

// Calls found on the main thread with the busy state still on, so ending it passes to found and
// what it starts. If no receiver turns up, the busy state is ended here and found is not called.
void SettingsViewController::searchPairingReceiver(
    const PairingTools& tools, std::function<void(SettingsViewController&, const std::string& line)> found)
{
    dispatch::globalAsync(
        [iotool = tools.iotool, target = QPointer<SettingsViewController>(this), found = std::move(found)] {
            auto line = findDongleLine(iotool);
            dispatch::mainAsync([target, line = std::move(line), found] {
                if (!target)
                    return;
                if (!line) {
                    target->endDongleTask();
                } else if (!*line) {
                    // The busy state ends first, so the tab is no longer covered when the message
                    // appears.
                    target->endDongleTask();
                    target->showMessage(tr("Zigbee Dongle Not Found.", "error"));
                } else {
                    // The first star opens the expected value, the second the optional inside it.
                    found(*target, **line);
                }
            });
        });
}

// Sends one command and hands its output and error to finish on the main thread. The finish
// function has to end the busy state. If there is no client, that is done here and finish is not
// called.
void SettingsViewController::sendPairingCommand(const std::string& command, const char* failureMessage,
    std::function<void(SettingsViewController&, std::optional<std::string>, OptionalError)> finish)
{
    auto* client = m_delegate ? m_delegate->helperClient() : nullptr;
    if (!client) {
        // Nothing can be sent; the window must not stay busy.
        endDongleTask();
        // The lookup is made with the comment "error", so failureMessage has to be a source text
        // marked with that same comment.
        showMessage(translated({ failureMessage, "error" }));
        return;
    }
    client->execShellCommand(command,
        [target = QPointer<SettingsViewController>(this), finish = std::move(finish)](
            std::optional<std::string> output, OptionalError error) {
            dispatch::mainAsync([target, finish, output = std::move(output), error = std::move(error)] {
                if (target)
                    finish(*target, output, error);
            });
        });
}

void SettingsViewController::backupPairingData(QObject* sender)
{
    Q_UNUSED(sender);
    runPairingBackup();
}

void SettingsViewController::runPairingBackup()
{
    const auto tools = preparePairingOperation();
    if (!tools)
        return;
    // The tool path is copied into the callback, because the local tools are gone long before the
    // search ends.
    searchPairingReceiver(
        *tools, [tool = tools->zigbeeutil](SettingsViewController& self, const std::string& line) {
            // Built once and given to both the command and the finish step. The name depends on
            // the clock, so building it twice could give two different names.
            const std::string filename = backupFileName(portSuffix(line), Clock::now());
            self.sendPairingCommand(
                zigbee::pairingBackupCommand(tool, zigbee::devicePathForPortLine(line), filename),
                kBackupFailed.source, [filename](SettingsViewController& target, auto, auto) {
                    target.finishPairingBackup(filename);
                });
        });
}

// Decides success by the file alone: it must be readable as an item and hold at least one byte. A
// good backup is put in the list and its row selected.
void SettingsViewController::finishPairingBackup(const std::string& filename)
{
    endDongleTask();
    auto item = makeFileItem(m_dataFolder.string(), filename);
    if (!item) {
        showMessage(translated(kBackupFailed));
        return;
    }
    // A file of size 0 counts as a failed backup. It is removed so that it does not turn up in the
    // list later, and the message waits for that removal.
    if (item->size < 1) {
        removePairingFile(filename, [this] { showMessage(translated(kBackupFailed)); });
        return;
    }
    const bool listed = std::any_of(m_pairingData.begin(), m_pairingData.end(),
        [&filename](const FileItem& existing) { return existing.filename == filename; });
    BackupPlacement placement;
    // A name already in the list gets no new row, so the model is reloaded. A new name is
    // announced as a row inserted at the top.
    if (listed) {
        placement = placeBackupItem(m_pairingData, std::move(*item));
        m_pairingModel->reloadData();
    } else {
        // The callback fills placement by reference, and its row is read below, so it has to run
        // before insertTopRow returns.
        m_pairingModel->insertTopRow([&] { placement = placeBackupItem(m_pairingData, std::move(*item)); });
    }
    // After the table has taken the change in.
    dispatch::mainAsync(
        [this, row = static_cast<int>(placement.row)] {
            auto* table = m_zigbee->pairingDataTable;
            // The list may have been read again and become shorter before this block runs.
            if (row >= m_pairingModel->rowCount())
                return;
            const QModelIndex index = m_pairingModel->index(row, 0);
            // The Rows flag widens the selection to the whole row. selectedRow counts only rows
            // that are selected in full, so the buttons depend on it.
            table->selectionModel()->setCurrentIndex(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        },
        this);
}

void SettingsViewController::restorePairingData(QObject* sender)
{
    Q_UNUSED(sender);
    const auto row = selectedRow(m_zigbee->pairingDataTable);
    // The model's row can be out of step with the vector, so the row is checked before it is used
    // as an index.
    if (!row || *row >= static_cast<int>(m_pairingData.size()))
        return;
    // Copied, because the list may change while the question is open, and the answer must apply to
    // the file that was named in it.
    FileItem item = m_pairingData[static_cast<std::size_t>(*row)];
    const QString name = QString::fromStdString(item.filename);
    askConfirmation(
        kRestoreQuestion.source, name, [this, item = std::move(item)] { restorePairingFile(item); });
}

void SettingsViewController::restorePairingFile(const FileItem& item)
{
    const auto tools = preparePairingOperation();
    if (!tools)
        return;
    // Both paths are captured by value, since the command is built only after the background
    // search.
    searchPairingReceiver(*tools,
        [tool = tools->zigbeeutil, path = pairingFilePath(item.filename)](
            SettingsViewController& self, const std::string& line) {
            self.sendPairingCommand(
                zigbee::pairingRestoreCommand(tool, zigbee::devicePathForPortLine(line), path),
                kRestoreFailed.source,
                [](SettingsViewController& target, std::optional<std::string> output, OptionalError error) {
                    target.finishPairingRestore(std::move(output), std::move(error));
                });
        });
}

void SettingsViewController::finishPairingRestore(std::optional<std::string> output, OptionalError error)
{
    endDongleTask();
    if (restoreSucceeded(output)) {
        showSuccess(tr("Pairing Data has been restored successfully.", "message"));
        return;
    }
    std::optional<QString> detail;
    if (output && !output->empty())
        detail = QString::fromStdString(*output);
    else if (error)
        detail = QString::fromStdString(error->localizedDescription);
    showMessage(translated(kRestoreFailed), detail);
}

void SettingsViewController::deletePairingData(QObject* sender)
{
    Q_UNUSED(sender);
    const auto row = selectedRow(m_zigbee->pairingDataTable);
    if (!row || *row >= static_cast<int>(m_pairingData.size()))
        return;
    std::string filename = m_pairingData[static_cast<std::size_t>(*row)].filename;
    const QString name = QString::fromStdString(filename);
    // Name and row are both kept: the name says which file to delete, and the row helps to find
    // its entry again afterwards.
    askConfirmation(kDeleteQuestion.source, name,
        [this, filename = std::move(filename), row = static_cast<std::size_t>(*row)] {
            removePairingFile(filename, [this, filename, row] { finishPairingDelete(filename, row); });
        });
}

void SettingsViewController::finishPairingDelete(const std::string& filename, std::size_t row)
{
    std::error_code error;
    // Looks at the disk, because the delete command's own result is not passed on. symlink_status
    // examines a link itself, so a link whose target is gone still counts as present.
    if (std::filesystem::exists(std::filesystem::symlink_status(pairingFilePath(filename), error))) {
        showMessage(tr("Failed to delete.", "error"));
        return;
    }
    // The list may have been re-read or grown since the question was asked.
    const auto index = rowToDelete(m_pairingData, filename, row);
    // No matching entry is left in the list, so there is no row to remove.
    if (!index)
        return;
    // The erase captures index by reference and so has to run during this call.
    m_pairingModel->removeRowAt(static_cast<int>(*index),
        [&] { m_pairingData.erase(m_pairingData.begin() + static_cast<std::ptrdiff_t>(*index)); });
    // Works out the restore and delete buttons for whatever is selected now, without relying on a
    // selection signal from the removal.
    pairingSelectionDidChange();
}

} // namespace orvane
