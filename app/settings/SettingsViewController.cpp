#include "app/settings/SettingsViewController.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QShowEvent>
#include <QTabWidget>

#include "app/core/CertificateStore.h"
#include "app/settings/OpenPanelPresenter.h"
#include "app/settings/PairingDataTable.h"
#include "app/settings/TextListModel.h"
#include "app/ui/AlertPresenter.h"
#include "app/ui/AppDelegate.h"
#include "platform/update/Updater.h"
#include "ui_SettingsConnectionTab.h"
#include "ui_SettingsFirmwareTab.h"
#include "ui_SettingsServicesTab.h"
#include "ui_SettingsViewController.h"
#include "ui_SettingsZigbeeTab.h"

namespace orvane {

namespace {

constexpr const char* kContext = "orvane::SettingsViewController";
constexpr std::string_view kDataFolder = "/Library/Application Support/Tamrix/spmgr/backup_zigbee/";

SystemRoot rootOf(const AppDelegate* delegate)
{
    return delegate ? delegate->systemRoot() : SystemRoot();
}

} // namespace

SettingsViewController::SettingsViewController(AppDelegate* delegate, Presenters presenters, QWidget* parent)
    : QWidget(parent,
        Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::MSWindowsFixedSizeDialogHint)
    , m_delegate(delegate)
    , m_presenters(std::move(presenters))
    , m_ui(std::make_unique<Ui::SettingsViewController>())
    , m_services(std::make_unique<Ui::SettingsServicesTab>())
    , m_connection(std::make_unique<Ui::SettingsConnectionTab>())
    , m_firmware(std::make_unique<Ui::SettingsFirmwareTab>())
    , m_zigbee(std::make_unique<Ui::SettingsZigbeeTab>())
    , m_certFolder(rootOf(delegate).resolve(CertificateStore::kFolder))
    , m_dataFolder(rootOf(delegate).resolve(kDataFolder))
{
    if (!m_presenters.alerts)
        m_presenters.alerts = delegate && delegate->alertPresenter()
            ? delegate->alertPresenter()
            : std::make_shared<MessageBoxAlertPresenter>();
    if (!m_presenters.openPanel)
        m_presenters.openPanel = std::make_shared<FileDialogOpenPanelPresenter>();

    m_ui->setupUi(this);
    m_services->setupUi(m_ui->servicesPage);
    m_connection->setupUi(m_ui->connectionPage);
    m_firmware->setupUi(m_ui->firmwarePage);
    m_zigbee->setupUi(m_ui->zigbeePage);
    // The window takes the size of its content and keeps it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    connectServicesTab();
    connectCertificatesTab();
    connectProxyTab();
    connectFirmwareTab();
    connectPairingTab();
    connect(m_services->checkUpdatesButton, &QPushButton::clicked, this,
        [this] { checkUpdatesWithSender(m_services->checkUpdatesButton); });
    // Connected after the interface is loaded: the first tab shown is no selection change.
    connect(m_ui->mainView, &QTabWidget::currentChanged, this,
        [this](int index) { tabViewDidSelectTabViewItem(m_ui->mainView->widget(index)); });

    viewDidLoad();
}

SettingsViewController::~SettingsViewController()
{
    // The lists' models read this controller's members, which go before the
    // widgets do: the views are emptied while both still exist.
    if (m_zigbee)
        m_zigbee->pairingDataTable->setModel(nullptr);
    if (m_connection)
        m_connection->certificateTable->setModel(nullptr);
    delete m_pairingModel;
    delete m_certificateModel;
}

void SettingsViewController::viewDidLoad()
{
    if (!m_delegate)
        return;
    loadAgentCheckboxes();
    loadNotRunningWarning();
    m_firmware->progressIndicator->hide();
    m_zigbee->backupProgressIndicator->hide();
    m_zigbee->zigbeeCoverView->hide();
    m_updater = m_delegate->updater();
    m_services->checkUpdatesButton->setEnabled(m_updater != nullptr);
    connect(m_delegate.data(), &AppDelegate::serviceStatusUpdated, this,
        &SettingsViewController::refreshRunningStatus, Qt::UniqueConnection);
}

void SettingsViewController::viewWillAppear()
{
    raise();
    activateWindow();
}

void SettingsViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        viewWillAppear();
}

bool SettingsViewController::windowShouldClose() const
{
    return !m_isUpdatingDongle;
}

void SettingsViewController::closeEvent(QCloseEvent* event)
{
    if (windowShouldClose())
        event->accept();
    else
        event->ignore();
}

void SettingsViewController::tabViewDidSelectTabViewItem(QWidget* item)
{
    if (!m_delegate || !item)
        return;
    const QVariant identifier = item->property("identifier");
    if (identifier.typeId() != QMetaType::QString)
        return;
    const QString tab = identifier.toString();
    if (tab == QLatin1String("Connection")) {
        selectConnectionTab();
    } else if (tab == QLatin1String("Proxy")) {
        reloadProxyPanel(item);
    } else if (tab == QLatin1String("Firmware")) {
        // Both published lists again, even when they are known.
        fetchLatestFirmwareLists(true, [this] { updateFirmwareButtons(); });
    } else if (tab == QLatin1String("Zigbee")) {
        loadPairingData();
        updatePairingButtons();
    }
}

void SettingsViewController::refreshRunningStatus()
{
    if (!m_delegate)
        return;
    const bool stopped = servicesStopped();
    updateAgentCheckboxTitles(stopped);
    updateCertificateControls(stopped);
    updateFirmwareButtons();
    updatePairingButtons();
    // The proxy panel reloads only while it is on screen.
    reloadProxyPanel(m_ui->mainView->currentWidget());
}

void SettingsViewController::checkUpdatesWithSender(QObject* sender)
{
    // The framework shows its own dialogs, on the sender's window.
    if (m_delegate && m_updater)
        m_updater->checkForUpdates(sender);
}

AppDelegate* SettingsViewController::appDelegate() const
{
    return m_delegate.data();
}

bool SettingsViewController::servicesStopped() const
{
    return m_delegate && m_delegate->startServiceItem()->isEnabled();
}

void SettingsViewController::showMessage(
    const QString& message, const std::optional<QString>& informativeText)
{
    Alert alert;
    alert.messageText = message;
    if (informativeText)
        alert.informativeText = *informativeText;
    // The same title in every language.
    alert.buttons = { QStringLiteral("OK") };
    m_presenters.alerts->begin(window(), alert, {});
}

void SettingsViewController::showSuccess(const QString& message)
{
    Alert alert;
    alert.messageText = message;
    alert.buttons = { QStringLiteral("OK") };
    alert.informational = true;
    m_presenters.alerts->begin(window(), alert, {});
}

void SettingsViewController::askConfirmation(
    const char* question, const QString& itemName, std::function<void()> action)
{
    Alert alert;
    alert.messageText = QCoreApplication::translate(kContext, question, "confirm");
    alert.informativeText = itemName;
    alert.buttons = { tr("OK", "Button"), tr("Cancel", "Button") };
    m_presenters.alerts->begin(window(), alert,
        [target = QPointer<SettingsViewController>(this), action = std::move(action)](
            AlertResponse response) {
            if (target && response.button == kAlertFirstButtonReturn && action)
                action();
        });
}

QTabWidget* SettingsViewController::mainView() const
{
    return m_ui->mainView;
}
QCheckBox* SettingsViewController::notRunninWarningCell() const
{
    return m_services->notRunninWarningCell;
}
QWidget* SettingsViewController::stackView() const
{
    return m_services->stackView;
}
QPushButton* SettingsViewController::checkUpdatesButton() const
{
    return m_services->checkUpdatesButton;
}
QCheckBox* SettingsViewController::enableCCA() const
{
    return m_connection->enableCCA;
}
QTableView* SettingsViewController::certificateTable() const
{
    return m_connection->certificateTable;
}
QPushButton* SettingsViewController::addCertButton() const
{
    return m_connection->addCertButton;
}
QPushButton* SettingsViewController::deleteCertButton() const
{
    return m_connection->deleteCertButton;
}
QLabel* SettingsViewController::receiverModelLabel() const
{
    return m_firmware->receiverModelLabel;
}
QWidget* SettingsViewController::receiverModelView() const
{
    return m_firmware->receiverModelView;
}
QLabel* SettingsViewController::currentFirmwareLabel() const
{
    return m_firmware->currentFirmwareLabel;
}
QWidget* SettingsViewController::currentFirmwareView() const
{
    return m_firmware->currentFirmwareView;
}
QLabel* SettingsViewController::latestFirmwareLabel() const
{
    return m_firmware->latestFirmwareLabel;
}
QWidget* SettingsViewController::latestFirmwareView() const
{
    return m_firmware->latestFirmwareView;
}
QPushButton* SettingsViewController::firmwareCheckButton() const
{
    return m_firmware->firmwareCheckButton;
}
QPushButton* SettingsViewController::firmwareUpdateButton() const
{
    return m_firmware->firmwareUpdateButton;
}
QProgressBar* SettingsViewController::progressIndicator() const
{
    return m_firmware->progressIndicator;
}
QLabel* SettingsViewController::messageLabel() const
{
    return m_firmware->messageLabel;
}
QTableView* SettingsViewController::pairingDataTable() const
{
    return m_zigbee->pairingDataTable;
}
QPushButton* SettingsViewController::backupButton() const
{
    return m_zigbee->backupButton;
}
QPushButton* SettingsViewController::restoreButton() const
{
    return m_zigbee->restoreButton;
}
QPushButton* SettingsViewController::deleteButton() const
{
    return m_zigbee->deleteButton;
}
QProgressBar* SettingsViewController::backupProgressIndicator() const
{
    return m_zigbee->backupProgressIndicator;
}
QGroupBox* SettingsViewController::zigbeeCoverView() const
{
    return m_zigbee->zigbeeCoverView;
}

QWidget* SettingsViewController::tabPage(const QString& identifier) const
{
    for (int index = 0; index < m_ui->mainView->count(); ++index) {
        auto* page = m_ui->mainView->widget(index);
        if (page->property("identifier") == identifier)
            return page;
    }
    return nullptr;
}

} // namespace orvane
