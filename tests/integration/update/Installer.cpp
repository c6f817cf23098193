// An application that installs the update its feed offers, for tests that end
// it by its pid at a chosen stage and then look at what a later start does.
//   update_installer FEED_URL CA_FILE PUBLIC_KEY_HEX INSTALL_TREE PRIVATE_FOLDER [stop-hangs]
// Answers the offer with "Install"; the suite stops at once, or never with
// stop-hangs. The request to stop leaves "stop asked" beside PRIVATE_FOLDER.
// Ends when the installation has ended.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QTimer>

#include "platform/update/Updater.h"

namespace {

using namespace orvane::update;

class Installing : public UpdateAlertPresenter, public UpdaterDelegate {
public:
    Installing(bool stopHangs, std::filesystem::path marker)
        : m_stopHangs(stopHangs)
        , m_marker(std::move(marker))
    {
    }

    void present(QObject*, const UpdateAlert& alert, std::function<void(bool)> done) override
    {
        const bool offered = alert.kind == UpdateAlert::Kind::updateAvailable;
        QTimer::singleShot(0, [done, offered] { done(offered); });
        if (!offered)
            QCoreApplication::exit(1);
    }

    void updaterWillInstallUpdate(Updater&, std::function<void(bool)> stopped) override
    {
        std::ofstream(m_marker) << "asked\n";
        if (!m_stopHangs)
            stopped(true);
    }

    bool updaterDidNotInstallUpdate(Updater&) override { return false; }

private:
    bool m_stopHangs;
    std::filesystem::path m_marker;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 6)
        return 64;
    Updater::Configuration settings;
    settings.feedUrl = QUrl(QString::fromLocal8Bit(argv[1]));
    settings.trustedCertificates = QSslCertificate::fromPath(QString::fromLocal8Bit(argv[2]));
    const std::string key = argv[3];
    for (std::size_t i = 0; i + 1 < key.size(); i += 2)
        settings.publicKey.push_back(static_cast<std::uint8_t>(std::stoi(key.substr(i, 2), nullptr, 16)));
    settings.installTree = argv[4];
    settings.privateFolder = argv[5];
    settings.currentBuild = 1440;
    settings.currentVersion = "6.4.0";
    settings.executable = "orvane-tamrix";
    settings.healthBound = std::chrono::minutes(2);
    settings.terminate = [] { QCoreApplication::exit(0); };
    auto installing = std::make_shared<Installing>(argc > 6 && std::string(argv[6]) == "stop-hangs",
        settings.privateFolder.parent_path() / "stop asked");
    Updater updater(settings, installing);
    updater.setDelegate(installing.get());
    QObject::connect(&updater, &Updater::installationFinished,
        [](bool installed) { QCoreApplication::exit(installed ? 0 : 1); });
    updater.checkForUpdates(nullptr);
    return QCoreApplication::exec();
}
