#pragma once

// The proxy panel on an application core that talks to the real daemon in a
// fresh sandbox root. The process's deployment settings are written by
// `runPanelTests` before anything asks for the shared cipher.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "SigningAnchor.h"
#include "app/core/HelperToolClient.h"
#include "app/proxy/Cipher.h"
#include "app/proxy/ProxyConfig.h"
#include "app/settings/ProxySettingsView.h"
#include "app/ui/AppDelegate.h"
#include "tests/fixtures/HelperInstaller.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/RecordingAlertPresenter.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane::testing {

namespace fs = std::filesystem;

inline const Cipher::Key kTestKey
    = { 0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f,
          0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4 };

inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

// Writes the deployment settings of this process (with the test key, or
// none), then runs every test on the offscreen platform.
inline int runPanelTests(int argc, char** argv, bool withKey)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const TempFolder configHome("orvane proxy config '");
    nlohmann::json deployment = nlohmann::json::object();
    if (withKey) {
        std::string hex;
        for (auto byte : kTestKey) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        deployment["ProxyPasswordKey"] = hex;
    }
    writeFile(configHome / "orvane-tamrix" / "deployment.json", deployment.dump());
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane Tamrix"));
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// What the panel's eight protocol controls show.
struct Shown {
    bool httpsEnable;
    QString httpsURL, httpsUsername, httpsPassword;
    bool httpEnable;
    QString httpURL, httpUsername, httpPassword;
    bool operator==(const Shown&) const = default;
};

inline void PrintTo(const Shown& s, std::ostream* out)
{
    *out << "https " << s.httpsEnable << " [" << s.httpsURL.toStdString() << "|"
         << s.httpsUsername.toStdString() << "|" << s.httpsPassword.toStdString() << "] http " << s.httpEnable
         << " [" << s.httpURL.toStdString() << "|" << s.httpUsername.toStdString() << "|"
         << s.httpPassword.toStdString() << "]";
}

class ProxyPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Where a save stages the file that root takes.
        temporaryFolder = sandbox.path("/tmp");
        fs::create_directories(temporaryFolder);
        panel = std::make_unique<ProxySettingsView>();
        panel->setAlertPresenter(alerts);
    }
    void TearDown() override
    {
        panel.reset();
        delegate.reset();
    }

    // An application core with its daemon installed and launched; with
    // `launched` false it has no helper client yet.
    void startCore(bool launched = true)
    {
        if (launched) {
            ASSERT_NO_FATAL_FAILURE(installHelperOf(sandbox, ORVANE_BIN_DIR));
        }
        AppDelegate::Environment environment { SystemRoot(sandbox.root()), ORVANE_BIN_DIR,
            std::string(ORVANE_BIN_DIR "/Resources"), ORVANE_BUILD_NUMBER, ::getuid(), helperRequirement(),
            sandbox.root() / "user defaults.json", alerts };
        delegate = std::make_unique<AppDelegate>(std::move(environment));
        // No start question at launch.
        ASSERT_TRUE(delegate->userDefaults().setBool(kNotRunningWarningEnabledKey, false));
        panel->setAppDelegate(delegate.get());
        if (launched) {
            delegate->applicationDidFinishLaunching();
            ASSERT_TRUE(waitUntil([&] { return delegate->statusButtonEnabled(); }));
            ASSERT_NE(delegate->helperClient(), nullptr);
            // The launch's own status answer is in before a test watches what the daemon is asked.
            ASSERT_TRUE(waitUntil([&] { return delegate->statuses().size() == kAgentCount; }));
        }
    }

    fs::path configFile() const { return sandbox.path(kProxyConfigPath); }
    void writeConfig(const ProxyProperties& properties) const
    {
        writeFile(configFile(), *encodeProxyConfig({ properties }));
    }
    std::optional<ProxyConfig> savedConfig() const { return readProxyConfig(configFile()); }

    // The message texts of the sheets shown so far.
    std::vector<QString> sheets() const
    {
        std::vector<QString> texts;
        for (const auto& alert : alerts->shown)
            texts.push_back(alert.messageText);
        return texts;
    }

    bool temporaryFolderEmpty() const { return fs::is_empty(temporaryFolder); }
    // A save has ended once it is told and nothing of it is left.
    void saveAndWait()
    {
        panel->saveButton()->click();
        ASSERT_TRUE(waitUntil([&] {
            return temporaryFolderEmpty() && (!sheets().empty() || !panel->saveButton()->isEnabled());
        }));
    }

    Shown shown() const
    {
        return { panel->httpsEnable()->isChecked(), panel->httpsProxyURL()->text(),
            panel->httpsUsername()->text(), panel->httpsPassword()->text(), panel->httpEnable()->isChecked(),
            panel->httpProxyURL()->text(), panel->httpUsername()->text(), panel->httpPassword()->text() };
    }
    // Enabled states: both checkboxes, then the HTTPS fields, then the HTTP fields.
    std::vector<bool> enabled() const
    {
        std::vector<bool> states;
        for (QWidget* control : std::initializer_list<QWidget*> { panel->httpsEnable(), panel->httpEnable(),
                 panel->httpsProxyURL(), panel->httpsUsername(), panel->httpsPassword(),
                 panel->httpProxyURL(), panel->httpUsername(), panel->httpPassword() })
            states.push_back(control->isEnabled());
        return states;
    }

    SandboxRoot sandbox;
    LogCapture logs;
    fs::path temporaryFolder;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<ProxySettingsView> panel;
    std::shared_ptr<RecordingAlertPresenter> alerts = std::make_shared<RecordingAlertPresenter>();
};

inline void PrintTo(const std::vector<bool>& states, std::ostream* out)
{
    for (bool state : states)
        *out << (state ? '1' : '0');
}

} // namespace orvane::testing
