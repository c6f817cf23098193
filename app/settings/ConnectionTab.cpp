#include "app/settings/ConnectionTab.h"

#include <algorithm>
#include <memory>

#include <QAbstractButton>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>

#include "app/core/CertificateStore.h"
#include "app/core/ErrorText.h"
#include "app/core/HelperToolClient.h"
#include "app/core/SettingsRules.h"
#include "app/core/TranslatableText.h"
#include "app/settings/OpenPanelPresenter.h"
#include "app/settings/SettingsHost.h"
#include "app/settings/TextListModel.h"
#include "platform/dispatch/Dispatch.h"
#include "shared/SystemRoot.h"
#include "ui_SettingsConnectionTab.h"

namespace orvane {

namespace {

constexpr TranslatableText kDeleteQuestion = QT_TRANSLATE_NOOP3(
    "orvane::SettingsViewController", "Do you want to delete the selected cert file?", "confirm");

} // namespace

ConnectionTab::ConnectionTab(SettingsHost& host, QWidget* page)
    : m_host(host)
    , m_ui(std::make_unique<Ui::SettingsConnectionTab>())
    , m_certFolder(host.systemRoot().resolve(CertificateStore::kFolder))
{
    m_ui->setupUi(page);
    m_workFocus.setFallbacks({ m_ui->certificateTable });
    m_certificateModel = new TextListModel(
        QStringLiteral("CertFilename"),
        [this] { return std::max<int>(1, static_cast<int>(m_certFilenames.size())); },
        [this](int row) {
            if (m_certFilenames.empty())
                return tr("No Client Certificates are in use.", "cell text");
            return QString::fromStdString(m_certFilenames.at(static_cast<std::size_t>(row)));
        },
        this);
    m_certificateModel->setColumnTitle(tr("Certificate file", "cell text"));
    m_ui->certificateTable->setModel(m_certificateModel);
    connect(m_ui->certificateTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &ConnectionTab::certificateSelectionDidChange);
    connect(m_ui->enableCCA, &QAbstractButton::clicked, this,
        [this] { toggleUseClientCertificatesWithSender(m_ui->enableCCA); });
    connect(m_ui->addCertButton, &QAbstractButton::clicked, this, &ConnectionTab::addCertificate);
    connect(m_ui->deleteCertButton, &QAbstractButton::clicked, this, &ConnectionTab::deleteCertificate);
}

ConnectionTab::~ConnectionTab()
{
    // The list's model reads this tab's members, which go before the
    // widgets do: the view is emptied while both still exist.
    m_ui->certificateTable->setModel(nullptr);
    delete m_certificateModel;
}

void ConnectionTab::reloadCertificateList()
{
    auto* table = m_ui->certificateTable;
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

void ConnectionTab::selected()
{
    if (!m_host.hasCore())
        return;
    const auto* client = m_host.helperClient();
    const auto controls = certificateControlsOnTabSelection(
        m_host.servicesStopped(), selectedRow(m_ui->certificateTable).has_value(), !m_certFilenames.empty());
    m_ui->enableCCA->setEnabled(controls.checkbox);
    m_ui->enableCCA->setChecked(client && client->useClientCertificates());
    m_ui->certificateTable->setEnabled(controls.table);
    m_ui->addCertButton->setEnabled(controls.add);
    m_ui->deleteCertButton->setEnabled(controls.remove);
    reloadCertificateList();
}

void ConnectionTab::servicesChanged(bool servicesStopped)
{
    const auto controls = certificateControlsOnRefresh(
        servicesStopped, selectedRow(m_ui->certificateTable).has_value(), !m_certFilenames.empty());
    m_ui->enableCCA->setEnabled(controls.checkbox);
    m_ui->certificateTable->setEnabled(controls.table);
    m_ui->addCertButton->setEnabled(controls.add);
    m_ui->deleteCertButton->setEnabled(controls.remove);
}

void ConnectionTab::certificateSelectionDidChange()
{
    m_ui->deleteCertButton->setEnabled(certificateDeleteEnabled(
        m_host.servicesStopped(), selectedRow(m_ui->certificateTable).has_value(), !m_certFilenames.empty()));
}

void ConnectionTab::toggleUseClientCertificatesWithSender(QAbstractButton* sender)
{
    if (!m_host.hasCore() || !sender)
        return;
    auto* client = m_host.helperClient();
    if (!client)
        return;
    auto alive = std::make_shared<QPointer<ConnectionTab>>(this);
    // Whatever the outcome: a refused change shows as the box flipping back,
    // told only where the user can mend it.
    client->setUseClientCertificates(sender->isChecked(), [alive](OptionalError error) {
        dispatch::mainAsync([alive, error] {
            if (!*alive)
                return;
            (*alive)->showStoredUseClientCertificates();
            (*alive)->tellWhySwitchFailed(error);
        });
    });
}

void ConnectionTab::tellWhySwitchFailed(const OptionalError& error)
{
    const auto* client = m_host.helperClient();
    if (!client)
        return;
    const QString message = tr("Client certificates could not be switched.", "error");
    if (!client->readConfig())
        return m_host.showMessage(message, missingSuiteText(m_host.systemRoot().resolve(paths::suiteConfig)));
    if (auto refusal = actionableRefusal(error))
        m_host.showMessage(message, *refusal);
}

QString ConnectionTab::missingSuiteText(const std::filesystem::path& path)
{
    return tr("%1 does not exist or cannot be read: the Orvane Tamrix suite is not installed.", "error")
        .arg(QString::fromStdString(path.string()));
}

void ConnectionTab::showStoredUseClientCertificates()
{
    const auto* client = m_host.helperClient();
    m_ui->enableCCA->setChecked(client && client->useClientCertificates());
}

void ConnectionTab::addCertificate()
{
    if (!m_host.hasCore())
        return;
    m_workFocus.begin(m_ui->addCertButton);
    m_host.chooseFile({ downloadsFolder(), { QStringLiteral("cer") } },
        [alive = QPointer<ConnectionTab>(this)](std::optional<std::filesystem::path> file) {
            if (alive && file)
                alive->addCertificateFile(*file);
        });
}

void ConnectionTab::addCertificateFile(const std::filesystem::path& file)
{
    if (!m_host.hasCore())
        return;
    // Of the type "cer" only; the store takes plain files only.
    if (QString::fromStdString(file.extension().string()).compare(QLatin1String(".cer"), Qt::CaseInsensitive)
        != 0)
        return;
    const auto name = file.filename().string();
    using Outcome = CertificateStore::AddOutcome;
    CertificateStore(m_host.systemRoot(), m_host.helperClient(), m_host.resourcePath().value_or(""))
        .add(file, this, [this, name](Outcome outcome, const OptionalError& error) {
            if (outcome != Outcome::added)
                m_workFocus.end();
            switch (outcome) {
            case Outcome::added:
                break;
            case Outcome::failed:
                return m_host.showMessage(tr("Failed to add.", "error"), actionableRefusal(error));
            case Outcome::suiteMissing:
                return m_host.showMessage(tr("Failed to add.", "error"), missingSuiteText(m_certFolder));
            case Outcome::notPlainFile:
                return m_host.showMessage(tr("Failed to add.", "error"),
                    tr("%1 is not a plain file.", "error").arg(QString::fromStdString(name)));
            case Outcome::tooLarge:
                return m_host.showMessage(tr("Failed to add.", "error"),
                    tr("%1 is larger than 16 MiB, far more than any certificate.", "error")
                        .arg(QString::fromStdString(name)));
            }
            reloadCertificateList();
            const auto found = std::find(m_certFilenames.begin(), m_certFilenames.end(), name);
            if (found != m_certFilenames.end())
                m_ui->certificateTable->selectRow(static_cast<int>(found - m_certFilenames.begin()));
            m_workFocus.end(tr("%1 was added.", "accessible description").arg(QString::fromStdString(name)));
        });
}

void ConnectionTab::deleteCertificate()
{
    if (!m_host.hasCore())
        return;
    const auto row = selectedRow(m_ui->certificateTable);
    // The placeholder row names nothing.
    if (!row || *row < 0 || static_cast<std::size_t>(*row) >= m_certFilenames.size())
        return;
    const auto name = m_certFilenames[static_cast<std::size_t>(*row)];
    m_workFocus.begin(m_ui->deleteCertButton);
    m_host.askConfirmation(
        kDeleteQuestion.source, QString::fromStdString(name), [this, name] { deleteCertificateNamed(name); });
}

void ConnectionTab::deleteCertificateNamed(const std::string& name)
{
    if (!m_host.hasCore())
        return;
    CertificateStore(m_host.systemRoot(), m_host.helperClient(), m_host.resourcePath().value_or(""))
        .remove(name, this, [this, name](bool removed, const OptionalError& error) {
            if (!removed) {
                m_workFocus.end();
                m_host.showMessage(tr("Failed to delete.", "error"), actionableRefusal(error));
                return;
            }
            // By name: the list may have been reloaded while the command ran.
            const auto found = std::find(m_certFilenames.begin(), m_certFilenames.end(), name);
            if (found == m_certFilenames.end()) {
                m_workFocus.end();
                return;
            }
            if (m_certFilenames.size() > 1) {
                const int removed = static_cast<int>(found - m_certFilenames.begin());
                removeRowDeselected(m_ui->certificateTable, removed, [&] {
                    m_certificateModel->removeRowAnimated(removed, [&] { m_certFilenames.erase(found); });
                });
                certificateSelectionDidChange();
            } else {
                // A reset clears the selection without a word: Delete follows here.
                m_certFilenames.erase(found);
                m_certificateModel->reloadData();
                certificateSelectionDidChange();
            }
            m_workFocus.end(
                tr("%1 was deleted.", "accessible description").arg(QString::fromStdString(name)));
        });
}

} // namespace orvane
