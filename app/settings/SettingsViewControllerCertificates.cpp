#include "app/settings/SettingsViewController.h"

#include <algorithm>
#include <memory>

#include <QAbstractButton>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>

#include "app/core/CertificateStore.h"
#include "app/core/HelperToolClient.h"
#include "app/core/SettingsRules.h"
#include "app/settings/OpenPanelPresenter.h"
#include "app/settings/TextListModel.h"
#include "app/ui/AppDelegate.h"
#include "platform/dispatch/Dispatch.h"
#include "ui_SettingsConnectionTab.h"

namespace orvane {

namespace {

// The macro expands to a brace pair of text and translator comment. It marks the text for the
// translation tools but doesn't translate it, so the English source is what gets passed on.
constexpr struct {
    const char* source;
    const char* comment;
} kDeleteQuestion = QT_TRANSLATE_NOOP3(
    "orvane::SettingsViewController", "Do you want to delete the selected cert file?", "confirm");

} // namespace

void SettingsViewController::connectCertificatesTab()
{
    // The row count never drops below 1: three names give three rows, while an empty list gives
    // max(1, 0) = 1, the row that holds the placeholder text.
    m_certificateModel = new TextListModel(
        QStringLiteral("CertFilename"),
        [this] { return std::max<int>(1, static_cast<int>(m_certFilenames.size())); },
        [this](int row) {
            // Has to come before the lookup, because at(0) on an empty vector would throw for the
            // placeholder row.
            if (m_certFilenames.empty())
                return tr("No Client Certificates are in use.", "cell text");
            return QString::fromStdString(m_certFilenames.at(static_cast<std::size_t>(row)));
        },
        this);
    // setModel gives the view a new selection model, so the selection signal below can only be
    // connected after it.
    m_connection->certificateTable->setModel(m_certificateModel);
    connect(m_connection->certificateTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &SettingsViewController::certificateSelectionDidChange);
    // Uses clicked, which setChecked does not emit. Code that corrects the box therefore does not
    // send the setting again.
    connect(m_connection->enableCCA, &QAbstractButton::clicked, this,
        [this] { toggleUseClientCertificatesWithSender(m_connection->enableCCA); });
    connect(m_connection->addCertButton, &QAbstractButton::clicked, this,
        &SettingsViewController::addCertificate);
    connect(m_connection->deleteCertButton, &QAbstractButton::clicked, this,
        &SettingsViewController::deleteCertificate);
}

std::optional<int> SettingsViewController::selectedRow(const QTableView* table)
{
    // A table has no selection model until a model is set, and that case counts as no selection.
    const auto rows = table->selectionModel() ? table->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty())
        return std::nullopt;
    return rows.front().row();
}

void SettingsViewController::reloadCertificateList()
{
    auto* table = m_connection->certificateTable;
    const auto selected = selectedRow(table);
    m_certFilenames = sortedFolderEntries(m_certFolder);
    {
        // A reload keeps the selected row where it still exists, unannounced.
        const QSignalBlocker quiet(table->selectionModel());
        m_certificateModel->reloadData();
        if (selected && *selected < static_cast<int>(m_certFilenames.size()))
            table->selectRow(*selected);
    }
    table->viewport()->update();
    // The selection is gone (the row, or every name with the last one): Delete follows.
    if (selected && !selectedRow(table))
        certificateSelectionDidChange();
}

void SettingsViewController::selectConnectionTab()
{
    if (!m_delegate)
        return;
    const auto* client = m_delegate->helperClient();
    const auto controls = certificateControlsOnTabSelection(
        servicesStopped(), selectedRow(m_connection->certificateTable).has_value(), !m_certFilenames.empty());
    m_connection->enableCCA->setEnabled(controls.checkbox);
    // Without a helper client the box shows as unchecked.
    m_connection->enableCCA->setChecked(client && client->useClientCertificates());
    m_connection->certificateTable->setEnabled(controls.table);
    m_connection->addCertButton->setEnabled(controls.add);
    m_connection->deleteCertButton->setEnabled(controls.remove);
    reloadCertificateList();
}

// Takes the service state from the caller and uses the refresh rule, not the tab-selection rule.
// The check mark and the list stay as they are.
void SettingsViewController::updateCertificateControls(bool servicesStopped)
{
    const auto controls = certificateControlsOnRefresh(
        servicesStopped, selectedRow(m_connection->certificateTable).has_value(), !m_certFilenames.empty());
    m_connection->enableCCA->setEnabled(controls.checkbox);
    m_connection->certificateTable->setEnabled(controls.table);
    m_connection->addCertButton->setEnabled(controls.add);
    m_connection->deleteCertButton->setEnabled(controls.remove);
}

void SettingsViewController::certificateSelectionDidChange()
{
    m_connection->deleteCertButton->setEnabled(certificateDeleteEnabled(servicesStopped(),
        selectedRow(m_connection->certificateTable).has_value(), !m_certFilenames.empty()));
}

void SettingsViewController::toggleUseClientCertificatesWithSender(QAbstractButton* sender)
{
    if (!m_delegate || !sender)
        return;
    auto* client = m_delegate->helperClient();
    if (!client)
        return;
    // The answer may come after the controller is gone. The pointer is tested inside the
    // main-thread block, right before use, because a test made earlier could be out of date by
    // then.
    auto alive = std::make_shared<QPointer<SettingsViewController>>(this);
    // Whatever the outcome: a refused change shows as the box flipping back.
    client->setUseClientCertificates(sender->isChecked(), [alive](OptionalError) {
        dispatch::mainAsync([alive] {
            if (*alive)
                (*alive)->showStoredUseClientCertificates();
        });
    });
}

void SettingsViewController::showStoredUseClientCertificates()
{
    // Reads the client's value again instead of trusting the box, so an accepted change stays and
    // a refused one is undone.
    const auto* client = m_delegate ? m_delegate->helperClient() : nullptr;
    m_connection->enableCCA->setChecked(client && client->useClientCertificates());
}

void SettingsViewController::addCertificate()
{
    if (!m_delegate)
        return;
    // The panel may outlive the controller, hence the guarded pointer. An empty file means nothing
    // was chosen.
    m_presenters.openPanel->begin(window(), { downloadsFolder(), { QStringLiteral("cer") } },
        [alive = QPointer<SettingsViewController>(this)](std::optional<std::filesystem::path> file) {
            if (alive && file)
                alive->addCertificateFile(*file);
        });
}

void SettingsViewController::addCertificateFile(const std::filesystem::path& file)
{
    if (!m_delegate)
        return;
    // Of the type "cer" only; the store takes plain files only.
    if (QString::fromStdString(file.extension().string()).compare(QLatin1String(".cer"), Qt::CaseInsensitive)
        != 0)
        return;
    const auto name = file.filename().string();
    using Outcome = CertificateStore::AddOutcome;
    CertificateStore(
        m_delegate->systemRoot(), m_delegate->helperClient(), m_delegate->resourcePath().value_or(""))
        .add(file, this, [this, name](Outcome outcome) {
            switch (outcome) {
            case Outcome::added:
                break;
            case Outcome::failed:
                return showMessage(tr("Failed to add.", "error"));
            case Outcome::notPlainFile:
                return showMessage(tr("Failed to add.", "error"),
                    tr("%1 is not a plain file.", "error").arg(QString::fromStdString(name)));
            case Outcome::tooLarge:
                return showMessage(tr("Failed to add.", "error"),
                    tr("%1 is larger than 16 MiB, far more than any certificate.", "error")
                        .arg(QString::fromStdString(name)));
            }
            reloadCertificateList();
            const auto found = std::find(m_certFilenames.begin(), m_certFilenames.end(), name);
            if (found != m_certFilenames.end())
                m_connection->certificateTable->selectRow(static_cast<int>(found - m_certFilenames.begin()));
        });
}

void SettingsViewController::deleteCertificate()
{
    if (!m_delegate)
        return;
    const auto row = selectedRow(m_connection->certificateTable);
    // The placeholder row names nothing.
    if (!row || *row < 0 || static_cast<std::size_t>(*row) >= m_certFilenames.size())
        return;
    // The name is copied because the row may mean another file by the time the question is
    // answered.
    const auto name = m_certFilenames[static_cast<std::size_t>(*row)];
    askConfirmation(
        kDeleteQuestion.source, QString::fromStdString(name), [this, name] { deleteCertificateNamed(name); });
}

void SettingsViewController::deleteCertificateNamed(const std::string& name)
{
    if (!m_delegate)
        return;
    CertificateStore(
        m_delegate->systemRoot(), m_delegate->helperClient(), m_delegate->resourcePath().value_or(""))
        .remove(name, this, [this, name](bool removed) {
            if (!removed) {
                showMessage(tr("Failed to delete.", "error"));
                return;
            }
            // By name: the list may have been reloaded while the command ran.
            const auto found = std::find(m_certFilenames.begin(), m_certFilenames.end(), name);
            if (found == m_certFilenames.end())
                return;
            if (m_certFilenames.size() > 1) {
                m_certificateModel->removeRowAnimated(
                    static_cast<int>(found - m_certFilenames.begin()), [&] { m_certFilenames.erase(found); });
            } else {
                // A reset clears the selection without a word: Delete follows here.
                m_certFilenames.erase(found);
                m_certificateModel->reloadData();
                certificateSelectionDidChange();
            }
        });
}

} // namespace orvane
