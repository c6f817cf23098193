#include "app/settings/ProxySettingsView.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/core/ErrorText.h"
#include "app/core/HelperToolClient.h"
#include "app/core/ProxyCipher.h"
#include "app/core/StagedFile.h"
#include "app/ui/AlertPresenter.h"
#include "app/ui/AppDelegate.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"
#include "shared/FileDescriptor.h"
#include "ui_ProxySettingsView.h"

namespace orvane {

namespace {

constexpr const char* kErrorDomain = "OrvaneProxySettingsErrorDomain";
enum ErrorCode : int64_t { noPasswordKey = 1, notEncoded, notWritten, notMoved };

ErrorValue saveError(ErrorCode code, const QString& text)
{
    return { kErrorDomain, code, text.toStdString() };
}

// Addresses and user names lose surrounding spaces and tabs, nothing else.
std::string trimmed(const QString& text)
{
    auto isBlank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toStdString();
}

QString fromUtf8(const std::string& text)
{
    return QString::fromStdString(text);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    std::string content;
    if (fd.get() < 0 || !readAll(fd.get(), content, 1024 * 1024))
        return std::nullopt;
    return content;
}

} // namespace

ProxySettingsView::ProxySettingsView(QWidget* parent)
    : QWidget(parent)
    , m_configPath(kProxyConfigPath)
    , m_ui(std::make_unique<Ui::ProxySettingsView>())
{
    m_ui->setupUi(this);
    // A saved panel has nothing left to save: the keyboard goes to its first control.
    m_workFocus.setFallbacks({ httpEnable(), httpProxyURL(), httpsEnable(), httpsProxyURL() });
    for (QCheckBox* box : { httpsEnable(), httpEnable() })
        connect(box, &QCheckBox::clicked, this, [this, box] { valueChanged(box); });
    for (QLineEdit* field :
        { httpsProxyURL(), httpsUsername(), httpsPassword(), httpProxyURL(), httpUsername(), httpPassword() })
        connect(field, &QLineEdit::textEdited, this, &ProxySettingsView::controlTextDidChange);
    connect(saveButton(), &QPushButton::clicked, this, &ProxySettingsView::save);
}

ProxySettingsView::~ProxySettingsView() = default;

void ProxySettingsView::setAppDelegate(AppDelegate* delegate)
{
    m_delegate = delegate;
}

void ProxySettingsView::setAlertPresenter(std::shared_ptr<AlertPresenter> alerts)
{
    m_alerts = std::move(alerts);
}

QCheckBox* ProxySettingsView::httpsEnable() const
{
    return m_ui->httpsEnable;
}
QLineEdit* ProxySettingsView::httpsProxyURL() const
{
    return m_ui->httpsProxyURL;
}
QLineEdit* ProxySettingsView::httpsUsername() const
{
    return m_ui->httpsUsername;
}
QLineEdit* ProxySettingsView::httpsPassword() const
{
    return m_ui->httpsPassword;
}
QCheckBox* ProxySettingsView::httpEnable() const
{
    return m_ui->httpEnable;
}
QLineEdit* ProxySettingsView::httpProxyURL() const
{
    return m_ui->httpProxyURL;
}
QLineEdit* ProxySettingsView::httpUsername() const
{
    return m_ui->httpUsername;
}
QLineEdit* ProxySettingsView::httpPassword() const
{
    return m_ui->httpPassword;
}
QPushButton* ProxySettingsView::saveButton() const
{
    return m_ui->saveButton;
}

ProxySettingsView::Group ProxySettingsView::httpsGroup() const
{
    return { httpsEnable(), httpsProxyURL(), httpsUsername(), httpsPassword() };
}

ProxySettingsView::Group ProxySettingsView::httpGroup() const
{
    return { httpEnable(), httpProxyURL(), httpUsername(), httpPassword() };
}

std::optional<SystemRoot> ProxySettingsView::systemRoot() const
{
    if (!m_delegate)
        return std::nullopt;
    return m_delegate->systemRoot();
}

void ProxySettingsView::loadProxyConfig(bool editable)
{
    saveButton()->setEnabled(false);
    for (const Group& group : { httpsGroup(), httpGroup() }) {
        for (QWidget* control : { static_cast<QWidget*>(group.enable), static_cast<QWidget*>(group.url),
                 static_cast<QWidget*>(group.username), static_cast<QWidget*>(group.password) })
            control->setEnabled(editable);
        // The sample address is a hint for typing; in a read-only panel it would read as a stored value.
        static constexpr const char* kSample = "orvaneSampleAddress";
        if (!group.url->property(kSample).isValid())
            group.url->setProperty(kSample, group.url->placeholderText());
        group.url->setPlaceholderText(editable ? group.url->property(kSample).toString() : QString());
    }

    const auto root = systemRoot();
    if (!root)
        return;
    const auto config = readProxyConfig(root->resolve(m_configPath));
    if (!config)
        return;
    const auto& cipher = proxyCipher();
    auto clearPassword = [&cipher](const std::string& stored) {
        return cipher ? fromUtf8(decryptPassword(*cipher, stored)) : QString();
    };
    auto show = [&](const Group& group, bool enabled, const std::string& url, const std::string& username,
                    const std::string& password) {
        group.enable->setChecked(enabled);
        group.url->setText(fromUtf8(url));
        group.username->setText(fromUtf8(username));
        group.password->setText(clearPassword(password));
        for (QLineEdit* field : { group.url, group.username, group.password })
            field->setEnabled(enabled && editable);
    };
    const auto& p = config->properties;
    show(httpsGroup(), p.httpsEnable, p.httpsURL, p.httpsUsername, p.httpsEncryptedPassword);
    show(httpGroup(), p.httpEnable, p.httpURL, p.httpUsername, p.httpEncryptedPassword);
}

void ProxySettingsView::valueChanged(QAbstractButton* sender)
{
    saveButton()->setEnabled(true);
    for (const Group& group : { httpsGroup(), httpGroup() }) {
        if (sender != group.enable)
            continue;
        const bool on = group.enable->isChecked();
        for (QLineEdit* field : { group.url, group.username, group.password })
            field->setEnabled(on);
    }
}

void ProxySettingsView::controlTextDidChange()
{
    saveButton()->setEnabled(true);
}

void ProxySettingsView::save()
{
    m_workFocus.begin(saveButton());
    saveProxyConfig();
}

ProxyProperties ProxySettingsView::propertiesFromControls(const Cipher& cipher) const
{
    ProxyProperties p;
    p.httpsEnable = httpsEnable()->isChecked();
    p.httpsURL = trimmed(httpsProxyURL()->text());
    p.httpsUsername = trimmed(httpsUsername()->text());
    p.httpsEncryptedPassword = encryptPassword(cipher, httpsPassword()->text().toStdString());
    p.httpEnable = httpEnable()->isChecked();
    p.httpURL = trimmed(httpProxyURL()->text());
    p.httpUsername = trimmed(httpUsername()->text());
    p.httpEncryptedPassword = encryptPassword(cipher, httpPassword()->text().toStdString());
    p.no.clear();
    return p;
}

void ProxySettingsView::saveProxyConfig()
{
    // Without the key every password would be stored empty: nothing is written.
    const auto& cipher = proxyCipher();
    if (!cipher) {
        log::appLog("Proxy settings not saved: " + cipher.error() + "\n");
        return showSaveError(saveError(noPasswordKey,
            tr("The proxy settings were not saved: this installation has no valid key for proxy passwords "
               "(%1).",
                "Error message")
                .arg(fromUtf8(cipher.error()))));
    }
    const auto encoded = encodeProxyConfig({ propertiesFromControls(*cipher) });
    if (!encoded)
        return showSaveError(saveError(notEncoded,
            tr("The proxy settings could not be encoded: %1", "Error message")
                .arg(fromUtf8(encoded.error()))));

    const auto root = systemRoot();
    if (!root || !m_delegate->helperClient())
        return;
    const auto configFile = root->resolve(m_configPath);
    auto staged = StagedFile::create(*root, configFile.filename().string(), *encoded);
    if (!staged)
        return showSaveError(saveError(notWritten,
            tr("The proxy settings could not be written to a temporary file: %1", "Error message")
                .arg(fromUtf8(staged.error()))));
    const std::string command = (*staged)->placeCommand(m_delegate->resourcePath().value_or(""), configFile);
    QPointer<ProxySettingsView> panel(this);
    m_delegate->helperClient()->execShellCommand(command,
        [panel, staged = *staged, configFile, written = *encoded](
            std::optional<std::string> output, OptionalError error) {
            dispatch::mainAsync([panel, staged, configFile, written, placed = StagedFile::placed(output),
                                    error = std::move(error)] {
                if (panel)
                    panel->finishSave(configFile, written, placed, error);
            });
        });
}

void ProxySettingsView::finishSave(
    const std::filesystem::path& configFile, const std::string& written, bool placed, OptionalError error)
{
    // The shell reports no failure of its commands; the script's word and the file tell.
    const bool saved = !error && placed && readWholeFile(configFile) == written;
    if (saved)
        saveButton()->setEnabled(false);
    m_workFocus.end(saved ? tr("The proxy settings were saved.", "accessible description") : QString());
    if (error)
        return showSaveError(*error);
    if (!saved)
        return showSaveError(saveError(notMoved,
            tr("The proxy settings were not saved: %1 does not hold the new settings.", "Error message")
                .arg(QString::fromStdString(m_configPath))));
}

void ProxySettingsView::showSaveError(const ErrorValue& error)
{
    if (!m_alerts)
        m_alerts = std::make_shared<MessageBoxAlertPresenter>();
    Alert alert;
    // A refused right reads as why it was refused.
    alert.messageText = localizedErrorText(error);
    // The same title in every language.
    alert.buttons = { QStringLiteral("OK") };
    m_alerts->begin(window(), alert, {});
}

} // namespace orvane
