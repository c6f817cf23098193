#include "app/settings/SettingsViewController.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QTabWidget>

#include "app/settings/Accessibility.h"
#include "app/settings/ConnectionTab.h"
#include "app/settings/FirmwareTab.h"
#include "app/settings/OpenPanelPresenter.h"
#include "app/settings/ProxySettingsView.h"
#include "app/settings/ProxyTab.h"
#include "app/settings/ServicesTab.h"
#include "app/settings/ZigbeeTab.h"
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

// Lets the constructor's initialiser list resolve its folders without a delegate, by falling back
// to a default root.
SystemRoot rootOf(const AppDelegate* delegate)
{
    return delegate ? delegate->systemRoot() : SystemRoot();
}

// Escape and the desktop's close keys (Ctrl+W among them) close the window.
QList<QKeySequence> closeKeys()
{
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    for (const QKeySequence& key : { QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W) })
        if (!keys.contains(key))
            keys << key;
    return keys;
}

// Every tab but the services' can only be changed while the suite is stopped.
bool readOnlyWhileRunning(const QWidget* page)
{
    return page->property("identifier") != QLatin1String("Services");
}

} // namespace

SettingsViewController::SettingsViewController(AppDelegate* delegate, Presenters presenters, QWidget* parent)
    : QWidget(parent,
        Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::MSWindowsFixedSizeDialogHint)
    , m_delegate(delegate)
    , m_presenters(std::move(presenters))
    , m_ui(std::make_unique<Ui::SettingsViewController>())
{
    if (!m_presenters.alerts)
        m_presenters.alerts = delegate && delegate->alertPresenter()
            ? delegate->alertPresenter()
            : std::make_shared<MessageBoxAlertPresenter>();
    if (!m_presenters.openPanel)
        m_presenters.openPanel = std::make_shared<FileDialogOpenPanelPresenter>();

    m_ui->setupUi(this);
    m_servicesTab = std::make_unique<ServicesTab>(*this, m_ui->servicesPage);
    m_connectionTab = std::make_unique<ConnectionTab>(*this, m_ui->connectionPage);
    m_firmwareTab = std::make_unique<FirmwareTab>(*this, m_ui->firmwarePage);
    m_zigbeeTab = std::make_unique<ZigbeeTab>(*this, m_ui->zigbeePage);
    // The window takes the size of its content and keeps it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    setUpKeyboardAndNames();

    if (auto* panel = qobject_cast<ProxySettingsView*>(m_ui->proxyPage)) {
        panel->setAppDelegate(m_delegate.data());
        panel->setAlertPresenter(m_presenters.alerts);
        m_proxyTab = std::make_unique<ProxyTab>(*this, panel, m_ui->mainView);
    }
    connect(checkUpdatesButton(), &QPushButton::clicked, this,
        [this] { checkUpdatesWithSender(checkUpdatesButton()); });
    // Connected after the interface is loaded: the first tab shown is no selection change.
    connect(m_ui->mainView, &QTabWidget::currentChanged, this,
        [this](int index) { tabViewDidSelectTabViewItem(m_ui->mainView->widget(index)); });

    viewDidLoad();
}

// The tabs go before the widgets they look after.
SettingsViewController::~SettingsViewController() = default;

void SettingsViewController::setUpKeyboardAndNames()
{
    installSettingsAccessibility();
    for (int index = 0; index < m_ui->mainView->count(); ++index)
        m_ui->mainView->widget(index)->setAccessibleName(withoutMnemonic(m_ui->mainView->tabText(index)));
    // Return presses the focused button, as on the rest of the desktop.
    for (auto* button : findChildren<QPushButton*>())
        button->setAutoDefault(true);
    makeKeyboardFriendly(certificateTable());
    makeKeyboardFriendly(pairingDataTable());

    auto* closing = new QShortcut(this);
    closing->setKeys(closeKeys());
    connect(closing, &QShortcut::activated, this, &QWidget::close);
    // Whatever has the focus, a table included.
    auto* next = new QShortcut(this);
    next->setKeys({ QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown) });
    connect(next, &QShortcut::activated, this, [this] { selectAdjacentTab(1); });
    auto* previous = new QShortcut(this);
    previous->setKeys({ QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::Key_PageUp) });
    connect(previous, &QShortcut::activated, this, [this] { selectAdjacentTab(-1); });
}

void SettingsViewController::selectAdjacentTab(int step)
{
    const int count = m_ui->mainView->count();
    if (count > 0)
        m_ui->mainView->setCurrentIndex((m_ui->mainView->currentIndex() + step + count) % count);
}

void SettingsViewController::describeReadOnlyPages()
{
    const QString why = servicesStopped()
        ? QString()
        : tr("Read-only while the Orvane Tamrix services run. Stop them in the status menu to change these "
             "settings.",
            "accessible description");
    for (int index = 0; index < m_ui->mainView->count(); ++index)
        if (auto* page = m_ui->mainView->widget(index); readOnlyWhileRunning(page))
            page->setAccessibleDescription(why);
}

void SettingsViewController::viewDidLoad()
{
    if (!m_delegate)
        return;
    m_servicesTab->loadAgentCheckboxes();
    m_servicesTab->loadNotRunningWarning();
    m_firmwareTab->form().progressIndicator->hide();
    m_zigbeeTab->form().backupProgressIndicator->hide();
    m_zigbeeTab->form().zigbeeCoverView->hide();
    m_updater = m_delegate->updater();
    checkUpdatesButton()->setEnabled(m_updater != nullptr);
    connect(m_delegate.data(), &AppDelegate::serviceStatusUpdated, this,
        &SettingsViewController::refreshRunningStatus, Qt::UniqueConnection);
    describeReadOnlyPages();
}

void SettingsViewController::viewWillAppear()
{
    raise();
    activateWindow();
}

void SettingsViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Only a show requested by the program brings the window to the front.
    if (!event->spontaneous())
        viewWillAppear();
}

bool SettingsViewController::windowShouldClose() const
{
    return !m_isUpdatingDongle;
}

void SettingsViewController::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps the window open, so a receiver operation that set the flag has to
    // clear it again before the window can be closed.
    if (windowShouldClose())
        event->accept();
    else
        event->ignore();
}

void SettingsViewController::tabViewDidSelectTabViewItem(QWidget* item)
{
    if (!m_delegate || !item)
        return;
    if (auto* tab = tabOn(item))
        tab->selected();
}

void SettingsViewController::refreshRunningStatus()
{
    if (!m_delegate)
        return;
    const bool stopped = servicesStopped();
    for (auto* tab : tabs())
        tab->servicesChanged(stopped);
    describeReadOnlyPages();
}

SettingsTab* SettingsViewController::tabOn(const QWidget* page) const
{
    if (page == m_ui->servicesPage)
        return m_servicesTab.get();
    if (page == m_ui->connectionPage)
        return m_connectionTab.get();
    if (page == m_ui->firmwarePage)
        return m_firmwareTab.get();
    if (page == m_ui->zigbeePage)
        return m_zigbeeTab.get();
    if (page == m_ui->proxyPage)
        return m_proxyTab.get();
    return nullptr;
}

std::vector<SettingsTab*> SettingsViewController::tabs() const
{
    std::vector<SettingsTab*> tabs;
    for (int index = 0; index < m_ui->mainView->count(); ++index)
        if (auto* tab = tabOn(m_ui->mainView->widget(index)))
            tabs.push_back(tab);
    return tabs;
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

// Without a delegate the answer is false, so callers treat the suite as running.
bool SettingsViewController::servicesStopped() const
{
    return m_delegate && m_delegate->startServiceItem()->isEnabled();
}

bool SettingsViewController::hasCore() const
{
    return m_delegate != nullptr;
}

HelperToolClient* SettingsViewController::helperClient() const
{
    return m_delegate ? m_delegate->helperClient() : nullptr;
}

SystemRoot SettingsViewController::systemRoot() const
{
    return rootOf(m_delegate.data());
}

std::optional<std::string> SettingsViewController::resourcePath() const
{
    return m_delegate ? m_delegate->resourcePath() : std::nullopt;
}

std::string SettingsViewController::firmwareServerHost() const
{
    return m_delegate ? m_delegate->firmwareServerHost() : Deployment().firmwareServerHost;
}

defaults::UserDefaults& SettingsViewController::userDefaults() const
{
    return m_delegate->userDefaults();
}

const AgentStatuses& SettingsViewController::statuses() const
{
    return m_delegate->statuses();
}

void SettingsViewController::setAgentEnabled(bool enabled, int index)
{
    if (m_delegate)
        m_delegate->setAgentEnabled(enabled, index);
}

void SettingsViewController::chooseFile(const OpenPanelRequest& request, OpenPanelPresenter::Completion done)
{
    m_presenters.openPanel->begin(window(), request, std::move(done));
}

const std::vector<std::string>& SettingsViewController::certFilenames() const
{
    return m_connectionTab->certFilenames();
}

void SettingsViewController::reloadCertificateList()
{
    m_connectionTab->reloadCertificateList();
}

void SettingsViewController::addCertificateFile(const std::filesystem::path& file)
{
    m_connectionTab->addCertificateFile(file);
}

void SettingsViewController::deleteCertificate()
{
    m_connectionTab->deleteCertificate();
}

void SettingsViewController::setDongleEntry(std::optional<DongleEntry> entry)
{
    m_firmwareTab->setDongleEntry(std::move(entry));
}

const std::optional<zigbee::VersionFilenamePairs>& SettingsViewController::latestR1Firmware() const
{
    return m_firmwareTab->latestR1Firmware();
}

const std::optional<zigbee::VersionFilenamePairs>& SettingsViewController::latestR3Firmware() const
{
    return m_firmwareTab->latestR3Firmware();
}

void SettingsViewController::fetchLatestFirmwareLists(bool force, std::function<void()> completion)
{
    m_firmwareTab->fetchLatestFirmwareLists(force, std::move(completion));
}

void SettingsViewController::runFirmwareUpdate()
{
    m_firmwareTab->runFirmwareUpdate();
}

const std::vector<FileItem>& SettingsViewController::pairingData() const
{
    return m_zigbeeTab->pairingData();
}

void SettingsViewController::loadPairingData()
{
    m_zigbeeTab->loadPairingData();
}

void SettingsViewController::runPairingBackup()
{
    m_zigbeeTab->runPairingBackup();
}

void SettingsViewController::finishPairingBackup(const std::string& filename)
{
    m_zigbeeTab->finishPairingBackup(filename);
}

void SettingsViewController::restorePairingFile(const FileItem& item)
{
    m_zigbeeTab->restorePairingFile(item);
}

const std::map<int, QString>& SettingsViewController::checkboxTitles() const
{
    return m_servicesTab->checkboxTitles();
}

void SettingsViewController::loadAgentCheckboxes()
{
    m_servicesTab->loadAgentCheckboxes();
}

void SettingsViewController::agentValueChangedWithSender(QAbstractButton* sender)
{
    m_servicesTab->agentValueChangedWithSender(sender);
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
    // The empty callback is enough here, since nothing depends on how the message is dismissed.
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
    // The sheet answers later, possibly after this window is destroyed. The weak pointer is
    // checked first, so an action that uses the window does not run on a dead object.
    m_presenters.alerts->begin(window(), alert,
        [target = QPointer<SettingsViewController>(this), action = std::move(action)](
            AlertResponse response) {
            // Cancel, or any response other than the first button, drops the action without
            // further notice.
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
    return m_servicesTab->form().notRunninWarningCell;
}
QWidget* SettingsViewController::stackView() const
{
    return m_servicesTab->form().stackView;
}
QPushButton* SettingsViewController::checkUpdatesButton() const
{
    return m_servicesTab->form().checkUpdatesButton;
}
QCheckBox* SettingsViewController::enableCCA() const
{
    return m_connectionTab->form().enableCCA;
}
QTableView* SettingsViewController::certificateTable() const
{
    return m_connectionTab->form().certificateTable;
}
QPushButton* SettingsViewController::addCertButton() const
{
    return m_connectionTab->form().addCertButton;
}
QPushButton* SettingsViewController::deleteCertButton() const
{
    return m_connectionTab->form().deleteCertButton;
}
QLabel* SettingsViewController::receiverModelLabel() const
{
    return m_firmwareTab->form().receiverModelLabel;
}
QWidget* SettingsViewController::receiverModelView() const
{
    return m_firmwareTab->form().receiverModelView;
}
QLabel* SettingsViewController::currentFirmwareLabel() const
{
    return m_firmwareTab->form().currentFirmwareLabel;
}
QWidget* SettingsViewController::currentFirmwareView() const
{
    return m_firmwareTab->form().currentFirmwareView;
}
QLabel* SettingsViewController::latestFirmwareLabel() const
{
    return m_firmwareTab->form().latestFirmwareLabel;
}
QWidget* SettingsViewController::latestFirmwareView() const
{
    return m_firmwareTab->form().latestFirmwareView;
}
QPushButton* SettingsViewController::firmwareCheckButton() const
{
    return m_firmwareTab->form().firmwareCheckButton;
}
QPushButton* SettingsViewController::firmwareUpdateButton() const
{
    return m_firmwareTab->form().firmwareUpdateButton;
}
QProgressBar* SettingsViewController::progressIndicator() const
{
    return m_firmwareTab->form().progressIndicator;
}
QLabel* SettingsViewController::messageLabel() const
{
    return m_firmwareTab->form().messageLabel;
}
QTableView* SettingsViewController::pairingDataTable() const
{
    return m_zigbeeTab->form().pairingDataTable;
}
QPushButton* SettingsViewController::backupButton() const
{
    return m_zigbeeTab->form().backupButton;
}
QPushButton* SettingsViewController::restoreButton() const
{
    return m_zigbeeTab->form().restoreButton;
}
QPushButton* SettingsViewController::deleteButton() const
{
    return m_zigbeeTab->form().deleteButton;
}
QProgressBar* SettingsViewController::backupProgressIndicator() const
{
    return m_zigbeeTab->form().backupProgressIndicator;
}
QGroupBox* SettingsViewController::zigbeeCoverView() const
{
    return m_zigbeeTab->form().zigbeeCoverView;
}

// Searches the pages in tab order and returns the first whose property equals the identifier. With
// "Firmware", for example, pages carrying another identifier or none are skipped; an unknown
// identifier gives null, which callers have to check for.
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
