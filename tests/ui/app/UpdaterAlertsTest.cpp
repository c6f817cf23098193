#include <gtest/gtest.h>

#include <set>

#include <QApplication>
#include <QLocale>
#include <QPushButton>
#include <QTranslator>
#include <QWidget>

#include "app/core/ApplicationBundle.h"
#include "app/core/Deployment.h"
#include "app/ui/AlertPresenter.h"
#include "app/ui/ApplicationUpdater.h"
#include "app/ui/Localization.h"
#include "app/ui/UpdaterAlerts.h"

namespace orvane {
namespace {

using update::UpdateAlert;
using update::UpdateFailure;

// Keeps what was shown and the way to answer it.
class RecordingAlerts : public AlertPresenter {
public:
    // Returns at once without answering, so several alerts can be pending and a test may answer
    // them in the order it likes.
    void begin(QWidget* window, const Alert& alert, Completion done) override
    {
        windows.push_back(window);
        shown.push_back(alert);
        answers.push_back(std::move(done));
    }

    // The three lists grow together: index i in each belongs to the same call of begin.
    std::vector<QWidget*> windows;
    std::vector<Alert> shown;
    std::vector<Completion> answers;
};

class UpdaterAlertsTest : public ::testing::Test {
protected:
    // Declared before dialogs, which is initialised from it; members are built in the order of
    // declaration.
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    UpdaterAlerts dialogs { alerts };
};

TEST_F(UpdaterAlertsTest, AnOfferIsInstalledOnlyThroughItsFirstButton)
{
    std::vector<bool> installs;
    const UpdateAlert offer { UpdateAlert::Kind::updateAvailable, "6.4.1", "Better receivers.", {}, {} };
    dialogs.present(nullptr, offer, [&](bool install) { installs.push_back(install); });
    dialogs.present(nullptr, offer, [&](bool install) { installs.push_back(install); });
    ASSERT_EQ(alerts->shown.size(), 2u);
    const auto& alert = alerts->shown[0];
    EXPECT_EQ(alert.messageText, QStringLiteral("A new version of Orvane Tamrix is available!"));
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("6.4.1")));
    EXPECT_TRUE(alert.informativeText.endsWith(QStringLiteral("\n\nBetter receivers.")));
    EXPECT_EQ(alert.buttons, (QStringList { QStringLiteral("Install"), QStringLiteral("Later") }));
    EXPECT_TRUE(alert.informational) << "an offer is no warning";
    EXPECT_EQ(alerts->windows[0], nullptr);

    alerts->answers[0]({ kAlertFirstButtonReturn, false });
    alerts->answers[1]({ kAlertFirstButtonReturn + 1, false });
    EXPECT_EQ(installs, (std::vector<bool> { true, false }));
}

TEST_F(UpdaterAlertsTest, AUserCheckIsASheetOnTheWindowOfItsControl)
{
    QWidget window;
    auto* control = new QPushButton(&window);
    bool answered = false;
    bool installs = true;
    dialogs.present(control, { UpdateAlert::Kind::upToDate, "6.4.0", {}, {}, {} }, [&](bool install) {
        answered = true;
        installs = install;
    });
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->windows[0], &window);
    EXPECT_EQ(alerts->shown[0].messageText, QStringLiteral("You're up to date!"));
    EXPECT_TRUE(alerts->shown[0].informativeText.contains(QStringLiteral("6.4.0")));
    EXPECT_TRUE(alerts->shown[0].buttons.isEmpty());
    EXPECT_TRUE(alerts->shown[0].informational);
    alerts->answers[0]({ kAlertFirstButtonReturn, false });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(installs);
}

TEST_F(UpdaterAlertsTest, EveryFailureTellsItsOwnReasonWithTheDetail)
{
    std::set<QString> messages;
    for (auto failure : { UpdateFailure::feedUnreachable, UpdateFailure::invalidFeed,
             UpdateFailure::downloadFailed, UpdateFailure::wrongSize, UpdateFailure::badSignature,
             UpdateFailure::suiteDidNotStop, UpdateFailure::installFailed, UpdateFailure::rolledBack })
        dialogs.present(nullptr, { UpdateAlert::Kind::failed, {}, {}, failure, "the detail" }, {});
    for (const auto& alert : alerts->shown) {
        messages.insert(alert.messageText);
        EXPECT_EQ(alert.informativeText, QStringLiteral("the detail"));
        EXPECT_TRUE(alert.buttons.isEmpty());
        EXPECT_FALSE(alert.informational);
    }
    EXPECT_EQ(messages.size(), 8u);
    // An answer without a completion is fine.
    alerts->answers[0]({});
}

TEST_F(UpdaterAlertsTest, TheDialogsSpeakGerman)
{
    // Kept in a local for the length of the test, because a QTranslator takes itself out of the
    // application when it is destroyed.
    const auto translators = installTranslators(QLocale(QLocale::German, QLocale::Germany));
    dialogs.present(nullptr, { UpdateAlert::Kind::updateAvailable, "6.4.1", {}, {}, {} }, {});
    dialogs.present(nullptr, { UpdateAlert::Kind::failed, {}, {}, UpdateFailure::badSignature, {} }, {});
    EXPECT_EQ(
        alerts->shown[0].buttons, (QStringList { QStringLiteral("Installieren"), QStringLiteral("Später") }));
    EXPECT_EQ(alerts->shown[1].messageText,
        QStringLiteral("Das geladene Update ist nicht vom Hersteller signiert und wurde verworfen."));
}

TEST(ApplicationUpdaterTest, UpdatesOnlyWithAFeedAndAKey)
{
    // The version is text here and is expected as the number 1440 in the configuration.
    ApplicationBundle bundle { "/opt/Orvane Tamrix", "/opt/Orvane Tamrix/Resources", "1440" };
    Deployment deployment;
    EXPECT_FALSE(updaterConfiguration(deployment, bundle, "orvane-tamrix"));
    deployment.updateFeedUrl = "https://u.example/feed.json";
    // A feed without a key is still not enough; the value appears once both are set.
    EXPECT_FALSE(updaterConfiguration(deployment, bundle, "orvane-tamrix"));
    // 32 bytes, the key length that readDeployment delivers.
    deployment.updatePublicKey.assign(32, 7);
    auto configuration = updaterConfiguration(deployment, bundle, "orvane-tamrix");
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->feedUrl, QUrl(QStringLiteral("https://u.example/feed.json")));
    EXPECT_EQ(configuration->publicKey, deployment.updatePublicKey);
    EXPECT_EQ(configuration->currentBuild, 1440);
    EXPECT_EQ(configuration->installTree, "/opt/Orvane Tamrix");
    EXPECT_EQ(configuration->executable, "orvane-tamrix");
    // The bundle gives a build number, not this version, so the test asks merely that it is
    // filled.
    EXPECT_FALSE(configuration->currentVersion.empty());
}

} // namespace
} // namespace orvane
