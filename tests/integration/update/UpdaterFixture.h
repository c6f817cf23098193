#pragma once

// The updater against the sandbox's HTTPS server, with real install trees in
// a folder of their own: archives and signed feeds made per test, a presenter
// that answers offers and a delegate that stops "the suite".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "platform/update/Installation.h"
#include "platform/update/Journal.h"
#include "platform/update/Unpacking.h"
#include "platform/update/Updater.h"
#include "tests/fixtures/HttpsServer.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/SigningKey.h"
#include "tests/fixtures/TempFolder.h"
#include "tests/fixtures/UpdateArchive.h"

namespace orvane::update {

namespace fs = std::filesystem;

using testing::readFile;
using testing::writeFile;

constexpr std::int64_t kCurrentBuild = 1440;
constexpr std::int64_t kNewBuild = 1441;

inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

inline std::int64_t secondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Records the dialogs and answers an offer with `install`.
class RecordingPresenter : public UpdateAlertPresenter {
public:
    void present(QObject*, const UpdateAlert& alert, std::function<void(bool)> done) override
    {
        shown.push_back(alert);
        // Answered later, as a real dialog is, and never once the presenter has gone.
        QTimer::singleShot(0, &m_context, [this, done, answer = install] {
            done(answer);
            ++answered;
        });
    }

    std::vector<UpdateAlert> shown;
    int answered = 0;
    bool install = true;

private:
    QObject m_context;
};

// Stops "the suite" from another thread after a moment, noting what the
// install tree held when it was asked.
class RecordingDelegate : public UpdaterDelegate {
public:
    ~RecordingDelegate() override
    {
        if (m_stopper.joinable())
            m_stopper.join();
    }

    void updaterWillInstallUpdate(Updater&, std::function<void(bool)> stopped) override
    {
        ++calls;
        treeWhenAsked = readFile(tree / "version.txt");
        for (const auto& entry : fs::directory_iterator(tree.parent_path()))
            besideTreeWhenAsked.push_back(entry.path().filename().string());
        if (!stops)
            return;
        if (m_stopper.joinable())
            m_stopper.join();
        m_stopper = std::thread([stopped = std::move(stopped), result = stopResult] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopped(result);
            stopped(result);
        });
    }

    bool updaterDidNotInstallUpdate(Updater&) override
    {
        ++restarts;
        return true;
    }

    fs::path tree;
    int calls = 0;
    int restarts = 0;
    bool stops = true;
    bool stopResult = true;
    std::string treeWhenAsked;
    std::vector<std::string> besideTreeWhenAsked;

private:
    std::thread m_stopper;
};

struct ReleaseOptions {
    std::string behaviour = "healthy";
    // The feed signed by a key other than the update key.
    bool otherKey = false;
    // Bytes cut from the served archive, and added to the announced size.
    std::size_t truncate = 0;
    long long sizeChange = 0;
    // The build the archive names, when not the feed's.
    std::int64_t archiveBuild = 0;
    // The feed names another archive's SHA-256.
    bool otherSha = false;
    // The feed's issue time from now, and how long it holds.
    std::int64_t issuedFromNow = 0;
    std::int64_t validFor = 3600;
    // Files of filler in the archive, so that unpacking takes a while.
    int fillers = 0;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree = folder / "Orvane Tamrix";
        delegate.tree = tree;
        writeFile(tree / "orvane-tamrix", "#!/bin/sh\nexit 1\n", true);
        writeFile(tree / "version.txt", "old");
        fs::create_directories(folder / "served");
        server = std::make_unique<testing::HttpsServer>(folder / "served");

        ASSERT_TRUE(key);
    }

    void TearDown() override
    {
        updater.reset();
        server.reset();
    }

    fs::path privateFolder() const { return folder / "cache" / "updates"; }

    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& message) { return key.sign(message); }

    // Serves build `build` as an archive of a new tree and a signed feed listing it.
    void publish(std::int64_t build, const ReleaseOptions& options = {})
    {
        using Entry = testing::ArchiveEntry;
        const std::string program = readFile(ORVANE_NEW_APPLICATION);
        std::vector<Entry> entries = { { "./", Entry::folder, "", 0755 },
            { "./orvane-tamrix", Entry::file, program, 0755 },
            { "./behaviour", Entry::file,
                options.behaviour + " " + privateFolder().string() + "\t" + std::to_string(build) + "\n" },
            { "./version.txt", Entry::file, "new" },
            { "./build-number", Entry::file,
                std::to_string(options.archiveBuild ? options.archiveBuild : build) },
            { "./Resources", Entry::folder, "", 0755 },
            { "./Resources/loadAgents.sh", Entry::file, "#!/bin/sh\n", 0755 } };
        for (int index = 0; index < options.fillers; ++index)
            entries.push_back(
                { "./Resources/filler-" + std::to_string(index), Entry::file, std::string(512, 'f') });
        const std::string name = "orvane-tamrix-" + std::to_string(build) + ".tar.gz";
        const fs::path archive = folder / "served" / name;
        testing::writeArchive(archive, entries);

        const std::string bytes = readFile(archive);
        if (options.truncate)
            writeFile(archive, bytes.substr(0, bytes.size() - options.truncate));
        const long long size = static_cast<long long>(bytes.size()) + options.sizeChange;
        const std::string sha = testing::sha256Hex(options.otherSha ? bytes + "x" : bytes);
        const std::int64_t issued = secondsNow() + options.issuedFromNow;
        publishFeed(R"({"issued": )" + std::to_string(issued) + R"(, "expires": )"
                + std::to_string(issued + options.validFor) + R"(, "releases": [{"build": )"
                + std::to_string(build) + R"(, "version": "6.4.)" + std::to_string(build - kCurrentBuild)
                + R"(", "url": ")" + server->baseUrl() + "/" + name + R"(", "size": )" + std::to_string(size)
                + R"(, "sha256": ")" + sha + R"(", "notes": "Better receivers."}]})",
            options.otherKey);
    }

    void publishFeed(const std::string& document, bool otherKey = false)
    {
        const testing::SigningKey other;
        writeFile(folder / "served" / "feed.json", testing::signedFeed(otherKey ? other : key, document));
    }

    Updater::Configuration configuration()
    {
        Updater::Configuration settings;
        settings.feedUrl = QUrl(QString::fromStdString(server->baseUrl() + "/feed.json"));
        settings.publicKey = publicKey;
        settings.currentBuild = kCurrentBuild;
        settings.currentVersion = "6.4.0";
        settings.installTree = tree;
        settings.executable = "orvane-tamrix";
        settings.privateFolder = privateFolder();
        settings.trustedCertificates
            = QSslCertificate::fromPath(QString::fromStdString(server->caFile().string()));
        settings.healthBound = std::chrono::seconds(10);
        settings.launchDelay = std::chrono::milliseconds(0);
        settings.terminate = [this] { ++terminated; };
        return settings;
    }

    void makeUpdater(Updater::Configuration settings)
    {
        updater = std::make_unique<Updater>(std::move(settings), presenter);
        updater->setDelegate(&delegate);
        checks = std::make_unique<QSignalSpy>(updater.get(), &Updater::checkFinished);
        installations = std::make_unique<QSignalSpy>(updater.get(), &Updater::installationFinished);
    }

    // Everything beside the install tree and in the private folder.
    std::vector<std::string> leftOver() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename() != "served" && entry.path().filename() != "content"
                && entry.path().filename() != "cache" && entry.path().filename() != "Orvane Tamrix")
                names.push_back(entry.path().filename().string());
        if (fs::exists(privateFolder()))
            for (const auto& entry : fs::directory_iterator(privateFolder()))
                names.push_back(entry.path().filename().string());
        return names;
    }

    bool installationEnded() const { return installations && installations->count() == 1; }

    testing::TempFolder folder { "orvane update '" };
    fs::path tree;
    std::unique_ptr<testing::HttpsServer> server;
    testing::SigningKey key;
    std::vector<std::uint8_t> publicKey { key.publicKey().begin(), key.publicKey().end() };
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    RecordingDelegate delegate;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<QSignalSpy> checks;
    std::unique_ptr<QSignalSpy> installations;
    int terminated = 0;
    testing::LogCapture logs;
};

} // namespace orvane::update
