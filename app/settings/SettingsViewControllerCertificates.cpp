#include "SettingsViewController.h"

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>

#include "AppDelegate.h"
#include "HelperToolClient.h"
#include "SettingsRules.h"
#include "TextListModel.h"
#include "ui_SettingsConnectionTab.h"

namespace orvane {

namespace {

constexpr struct {
    const char* source;
    const char* comment;
} kDeleteQuestion = QT_TRANSLATE_NOOP3(
    "orvane::SettingsViewController", "Do you want to delete the selected cert file?", "confirm");

} // namespace

void SettingsViewController::connectCertificatesTab()
{
    m_certificateModel = new TextListModel(
        QStringLiteral("CertFilename"),
        [this] { return std::max<int>(1, static_cast<int>(m_certFilenames.size())); },
        [this](int row) {
            if (m_certFilenames.empty())
                return tr("No Client Certificates are in use.", "cell text");
            return QString::fromStdString(m_certFilenames.at(static_cast<std::size_t>(row)));
        },
        this);
    m_connection->certificateTable->setModel(m_certificateModel);
    connect(m_connection->certificateTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &SettingsViewController::certificateSelectionDidChange);
}

std::optional<int> SettingsViewController::selectedRow(const QTableView* table)
{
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
        if (selected && *selected < m_certificateModel->rowCount())
            table->selectRow(*selected);
    }
    table->viewport()->update();
    if (selected && *selected >= m_certificateModel->rowCount())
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
    m_connection->enableCCA->setChecked(client && client->useClientCertificates());
    m_connection->certificateTable->setEnabled(controls.table);
    m_connection->addCertButton->setEnabled(controls.add);
    m_connection->deleteCertButton->setEnabled(controls.remove);
    reloadCertificateList();
}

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

} // namespace orvane
