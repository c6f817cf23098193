#include "app/ui/ApplicationUpdater.h"

#include <charconv>
#include <system_error>

#include "app/core/ApplicationBundle.h"
#include "app/core/Deployment.h"
#include "app/ui/AlertPresenter.h"
#include "app/ui/UpdaterAlerts.h"
#include "platform/log/AppLog.h"

namespace orvane {

std::optional<update::Updater::Configuration> updaterConfiguration(
    const Deployment& deployment, const ApplicationBundle& bundle, const std::filesystem::path& executable)
{
    if (deployment.updateFeedUrl.empty() || deployment.updatePublicKey.empty())
        return std::nullopt;
    update::Updater::Configuration configuration;
    configuration.feedUrl = QUrl(QString::fromStdString(deployment.updateFeedUrl), QUrl::StrictMode);
    configuration.publicKey = deployment.updatePublicKey;
    const auto& build = bundle.version;
    if (std::from_chars(build.data(), build.data() + build.size(), configuration.currentBuild).ec
        != std::errc())
        return std::nullopt;
    configuration.currentVersion = ORVANE_VERSION;
    configuration.installTree = bundle.path;
    configuration.executable = executable;
    configuration.privateFolder = update::Updater::standardPrivateFolder();
    return configuration;
}

std::unique_ptr<update::Updater> makeApplicationUpdater()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    auto configuration
        = updaterConfiguration(loadDeployment(), ApplicationBundle::main(), executable.filename());
    if (error || !configuration) {
        log::appLog("update: no update feed is configured\n");
        return nullptr;
    }
    return std::make_unique<update::Updater>(std::move(*configuration),
        std::make_shared<UpdaterAlerts>(std::make_shared<MessageBoxAlertPresenter>()));
}

} // namespace orvane
