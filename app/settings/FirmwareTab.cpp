#include "app/settings/FirmwareTab.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "app/core/HelperToolClient.h"
#include "app/core/StagedFile.h"
#include "app/core/TranslatableText.h"
#include "app/settings/Accessibility.h"
#include "app/settings/SettingsHost.h"
#include "app/zigbee/FirmwareUpdate.h"
#include "app/zigbee/ReceiverTools.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"
#include "shared/Completion.h"
#include "ui_SettingsFirmwareTab.h"

namespace orvane {

using namespace zigbee;

namespace {

const QString kNoValue = QStringLiteral("---");

// Whole seconds for the root command's bound, never 0: 0 would mean none.
int boundSeconds(std::chrono::milliseconds bound)
{
    return std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(bound).count()));
}

// The English texts this tab shows, looked up in the translations.
QString localizedFirmwareText(std::string_view text)
{
    static const TranslatableText texts[] = {
        QT_TRANSLATE_NOOP3(
            "orvane::SettingsViewController", "Please ensure your Orvane Receiver is connected.", "message"),
        QT_TRANSLATE_NOOP3("orvane::SettingsViewController",
            "No latest firmware information found on the server.", "message"),
        QT_TRANSLATE_NOOP3(
            "orvane::SettingsViewController", "Your firmware is the latest version.", "message"),
        QT_TRANSLATE_NOOP3(
            "orvane::SettingsViewController", "Firmware update error: Device not configured.", "message"),
    };
    for (const auto& known : texts)
        if (text == known.source)
            return FirmwareTab::tr(known.source, known.comment);
    return QString::fromStdString(std::string(text));
}

} // namespace

// One update from its start to the tool's answer: the receiver and list as
// they were when it began, and the file saved for it.
struct FirmwareTab::FirmwareDownload {
    DongleEntry entry;
    VersionFilenamePairs list;
    std::string tool;
    std::shared_ptr<FirmwareFile> file;
};

FirmwareTab::FirmwareTab(SettingsHost& host, QWidget* page)
    : m_host(host)
    , m_ui(std::make_unique<Ui::SettingsFirmwareTab>())
{
    m_ui->setupUi(page);
    m_workFocus.setFallbacks({ m_ui->firmwareCheckButton, m_ui->firmwareUpdateButton });
    connect(m_ui->firmwareCheckButton, &QPushButton::clicked, this,
        [this] { checkCurrentFirmwareWithSender(m_ui->firmwareCheckButton); });
    connect(m_ui->firmwareUpdateButton, &QPushButton::clicked, this,
        [this] { updateFirmwareWithSender(m_ui->firmwareUpdateButton); });
    describeValues();
}

FirmwareTab::~FirmwareTab() = default;

void FirmwareTab::selected()
{
    fetchLatestFirmwareLists(true, [this] { updateFirmwareButtons(); });
}

void FirmwareTab::servicesChanged(bool)
{
    updateFirmwareButtons();
}

FirmwareUpdate* FirmwareTab::firmwareUpdate()
{
    if (!m_firmwareUpdate)
        m_firmwareUpdate = new FirmwareUpdate(this);
    return m_firmwareUpdate;
}

void FirmwareTab::setDongleEntry(std::optional<DongleEntry> entry)
{
    m_dongleEntry = std::move(entry);
    if (!m_dongleEntry) {
        m_ui->receiverModelLabel->setText(kNoValue);
        m_ui->currentFirmwareLabel->setText(kNoValue);
        m_ui->latestFirmwareLabel->setText(kNoValue);
        describeValues();
        return;
    }
    m_ui->receiverModelLabel->setText(QString::fromStdString(m_dongleEntry->modelName));
    m_ui->currentFirmwareLabel->setText(
        m_dongleEntry->firmwareVersion ? QString::fromStdString(*m_dongleEntry->firmwareVersion) : kNoValue);
    const auto latest = latestFirmwareVersion(*m_dongleEntry);
    m_ui->latestFirmwareLabel->setText(latest ? QString::fromStdString(*latest) : kNoValue);
    describeValues();
}

void FirmwareTab::describeValues()
{
    // Read with their captions, and a missing value as a word.
    for (auto* value : { m_ui->receiverModelLabel, m_ui->currentFirmwareLabel, m_ui->latestFirmwareLabel }) {
        const QLabel* caption = value == m_ui->receiverModelLabel ? m_ui->receiverModelCaption
            : value == m_ui->currentFirmwareLabel                 ? m_ui->currentFirmwareCaption
                                                                  : m_ui->latestFirmwareCaption;
        const bool none = value->text() == kNoValue || value->text() == QLatin1String("-");
        value->setAccessibleName(withoutMnemonic(caption->text()) + QLatin1Char(' ')
            + (none ? tr("none", "accessible name") : value->text()));
    }
}

void FirmwareTab::setMessage(const QString& text)
{
    m_ui->messageLabel->setText(text);
    m_ui->messageLabel->setAccessibleDescription(text);
}

void FirmwareTab::checkCurrentFirmwareWithSender(QObject* sender)
{
    m_workFocus.begin(qobject_cast<QWidget*>(sender));
    fetchLatestFirmwareLists(false, [this] { detectDongle(); });
}

std::optional<std::string> FirmwareTab::latestFirmwareListURL(std::string_view modelName) const
{
    return zigbee::latestFirmwareListURL(modelName, m_host.firmwareServerHost());
}

void FirmwareTab::fetchLatestFirmwareLists(bool force, std::function<void()> completion)
{
    dispatch::Group group;

    auto fetch = [this, group](std::string_view model, const char* fetched,
                     std::optional<VersionFilenamePairs> FirmwareTab::*store) mutable {
        const auto url = latestFirmwareListURL(model);
        if (!url)
            return;
        group.enter();
        firmwareUpdate()->fetchList(*url, [this, fetched, store, group](auto list) mutable {
            log::appOutput(fetched);
            this->*store = std::move(list);
            group.leave();
        });
    };
    if (!m_latestR1Firmware || force)
        fetch(kReceiverModel, "r1 firmware fetched\n", &FirmwareTab::m_latestR1Firmware);
    if (!m_latestR3Firmware || force)
        fetch(kReceiver3Model, "r3 firmware fetched\n", &FirmwareTab::m_latestR3Firmware);
    group.notify([completion = std::move(completion)] { callCompletion(completion); }, this);
}

void FirmwareTab::detectDongle()
{
    setMessage(QString());
    const auto iotool = pathForTool(m_host.resourcePath(), kIoTool);
    if (!iotool)
        return;
    beginFirmwareActivity();
    QPointer<FirmwareTab> self(this);
    dispatch::globalAsync([self, iotool = *iotool, matchers = m_dongleMatchers] {
        auto lines = listSerialPorts(iotool);
        if (!lines) {
            dispatch::mainAsync([self] {
                if (!self)
                    return;
                self->endFirmwareActivity();
                self->updateFirmwareButtons();
                self->m_workFocus.end();
            });
            return;
        }
        auto entry = matchDongleEntry(*lines, matchers);
        dispatch::mainAsync([self, entry = std::move(entry)] {
            if (!self)
                return;
            self->executeCmdToFetchFirmwareVersion(entry, [self, entry](std::optional<std::string> version) {
                if (!self)
                    return;
                self->endFirmwareActivity();
                auto found = entry;
                if (found && version)
                    found->firmwareVersion = std::move(version);
                self->setDongleEntry(std::move(found));
                self->showFirmwareCheckResult();
                self->updateFirmwareButtons();
                // The message, or the offer that the update button alone shows.
                QString outcome = self->m_ui->messageLabel->text();
                if (outcome.isEmpty() && self->isFirmwareUpdateAvailable())
                    outcome = tr("Firmware %1 is available.", "accessible description")
                                  .arg(self->m_ui->latestFirmwareLabel->text());
                self->m_workFocus.end(outcome);
            });
        });
    });
}

void FirmwareTab::executeCmdToFetchFirmwareVersion(
    std::optional<DongleEntry> entry, std::function<void(std::optional<std::string>)> completion)
{
    const auto resources = m_host.resourcePath();
    const auto v1Tool = pathForTool(resources, kFirmwareUpdateTool);
    const auto v2Tool = pathForTool(resources, kUtilsV2Tool);
    HelperToolClient* client = m_host.helperClient();
    if (!entry || !v1Tool || !v2Tool || !client) {
        completion(std::nullopt);
        return;
    }
    const auto& tool = entry->serialProtocol == SerialProtocolVersion::v1 ? *v1Tool : *v2Tool;
    QPointer<FirmwareTab> self(this);
    client->execShellCommand(firmwareVersionCommand(tool, entry->serialProtocol, entry->devicePath),
        [self, completion = std::move(completion)](std::optional<std::string> output, OptionalError) {
            dispatch::mainAsync([self, completion, output = std::move(output)] {
                if (self)
                    completion(parseFirmwareVersionReply(output));
            });
        });
}

std::optional<std::string> FirmwareTab::latestFirmwareVersion(const DongleEntry& entry) const
{
    return zigbee::latestFirmwareVersion(entry, m_latestR1Firmware, m_latestR3Firmware);
}

bool FirmwareTab::isFirmwareUpdateAvailable() const
{
    return zigbee::isFirmwareUpdateAvailable(
        m_dongleEntry, m_dongleEntry ? latestFirmwareVersion(*m_dongleEntry) : std::nullopt);
}

void FirmwareTab::showFirmwareCheckResult()
{
    const auto message = firmwareCheckResult(
        m_dongleEntry, m_dongleEntry ? latestFirmwareVersion(*m_dongleEntry) : std::nullopt);
    if (message)
        setMessage(localizedFirmwareText(*message));
}

void FirmwareTab::updateFirmwareButtons()
{
    if (!m_host.hasCore()) {
        m_ui->firmwareCheckButton->setEnabled(false);
        m_ui->firmwareUpdateButton->setEnabled(false);
        return;
    }
    const bool idle = m_host.servicesStopped() && !m_host.isUpdatingDongle();
    m_ui->firmwareCheckButton->setEnabled(idle);
    m_ui->firmwareUpdateButton->setEnabled(idle && isFirmwareUpdateAvailable());
}

void FirmwareTab::beginFirmwareActivity()
{
    // An indeterminate bar is the spinner.
    m_ui->progressIndicator->setRange(0, 0);
    m_ui->progressIndicator->show();
    m_ui->firmwareCheckButton->setEnabled(false);
    m_ui->firmwareUpdateButton->setEnabled(false);
}

void FirmwareTab::endFirmwareActivity()
{
    m_ui->progressIndicator->setRange(0, 1);
    m_ui->progressIndicator->hide();
}

void FirmwareTab::updateFirmwareWithSender(QObject* sender)
{
    m_workFocus.begin(qobject_cast<QWidget*>(sender));
    runFirmwareUpdate();
}

void FirmwareTab::runFirmwareUpdate()
{
    setMessage(QString());
    if (!m_dongleEntry)
        return;
    const bool v2 = m_dongleEntry->serialProtocol == SerialProtocolVersion::v2;
    const auto& list = v2 ? m_latestR3Firmware : m_latestR1Firmware;
    if (!list)
        return;
    const auto resources = m_host.resourcePath();
    const auto v1Tool = pathForTool(resources, kFirmwareUpdateTool);
    const auto v2Tool = pathForTool(resources, kUtilsV2Tool);
    const auto listURL = latestFirmwareListURL(m_dongleEntry->modelName);
    if (!v1Tool || !v2Tool || !m_host.hasCore() || !listURL)
        return;

    auto download = std::make_shared<FirmwareDownload>();
    download->entry = *m_dongleEntry;
    download->list = *list;
    download->tool = v2 ? *v2Tool : *v1Tool;

    beginFirmwareActivity();
    m_host.setUpdatingDongle(true);
    setMessage(tr("Updating... It may take several minutes.", "message"));

    FirmwareUpdate::Settings settings;
    settings.times = m_times;
    // Beside the other files root takes from the user: in a folder of root's.
    settings.temporaryFolder = m_host.systemRoot().resolve(StagedFile::kStagingParent);
    std::error_code ignored;
    std::filesystem::create_directories(settings.temporaryFolder, ignored);
    if (auto limit = m_host.userDefaults().objectForKey(kFirmwareSizeLimitKey);
        limit && limit->is_number_unsigned() && limit->get<std::uint64_t>() > 0)
        settings.sizeLimit = limit->get<std::uint64_t>();
    QPointer<FirmwareTab> self(this);
    firmwareUpdate()->download(
        *listURL, download->list, settings, [self, download](FirmwareDownloadResult result) {
            if (self)
                self->finishFirmwareDownload(download, std::move(result));
        });
}

void FirmwareTab::finishFirmwareDownload(
    const std::shared_ptr<FirmwareDownload>& download, FirmwareDownloadResult result)
{
    // As after the tool's answer: the user may check, and so try again.
    auto fail = [this](const QString& message) {
        setMessage(message);
        endFirmwareUpdate();
    };
    if (result.status == FirmwareDownloadStatus::downloadFailed) {
        fail(tr("Failed to download firmware file.", "message"));
        return;
    }
    if (result.status == FirmwareDownloadStatus::saveFailed) {
        fail(tr("Failed to save firmware file.", "message"));
        return;
    }
    download->file = std::move(result.file);

    HelperToolClient* client = m_host.helperClient();
    if (!client) {
        finishFirmwareUpdate(download, std::nullopt, std::nullopt);
        return;
    }
    QPointer<FirmwareTab> self(this);
    const auto& file = *download->file;
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(file.path(), sizeError);
    // Root flashes its own copy of the image, taken from the user's folder
    // and checked against the list's checksum where it has one.
    const std::string command
        = takeFileAndRun(m_host.resourcePath().value_or(""), boundSeconds(m_times.flash), file.folder(),
            file.path().filename().string(), sizeError ? 0 : size, firmwareChecksum(download->list).sha256,
            firmwareUpdateArguments(download->tool, download->entry.serialProtocol,
                download->entry.devicePath, std::string(StagedFile::kFileArgument)));
    client->execShellCommand(
        command, [self, download](std::optional<std::string> output, OptionalError error) {
            dispatch::mainAsync([self, download, output = std::move(output), error = std::move(error)] {
                if (self)
                    self->finishFirmwareUpdate(download, output, error);
            });
        });
}

void FirmwareTab::finishFirmwareUpdate(
    const std::shared_ptr<FirmwareDownload>& download, std::optional<std::string> output, OptionalError error)
{
    download->file.reset();

    const auto outcome = firmwareUpdateOutcome(output, error);
    if (outcome.completed) {
        auto updated = download->entry;
        updated.firmwareVersion = latestFirmwareVersion(updated);
        setDongleEntry(std::move(updated));
        setMessage(tr("Firmware update completed.", "message"));
    } else if (outcome.message) {
        setMessage(localizedFirmwareText(*outcome.message));
    } else {
        setMessage(tr("Firmware update failed.", "message"));
    }
    endFirmwareUpdate();
}

void FirmwareTab::endFirmwareUpdate()
{
    endFirmwareActivity();
    m_host.setUpdatingDongle(false);
    m_ui->firmwareCheckButton->setEnabled(true);
    m_workFocus.end(m_ui->messageLabel->text());
}

} // namespace orvane
