#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "ChildProcess.h"
#include "HttpsServer.h"
#include "Installation.h"
#include "Journal.h"
#include "LogCapture.h"
#include "SandboxRoot.h"
#include "SigningKey.h"
#include "TempFolder.h"
#include "Unpacking.h"
#include "UpdateArchive.h"
#include "Updater.h"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runShell;
using testing::writeFile;

constexpr std::int64_t kCurrentBuild = 1440;
constexpr std::int64_t kNewBuild = 1441;

bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

std::int64_t secondsNow()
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

    std::uintmax_t served(std::int64_t build) const
    {
        return fs::file_size(folder / "served" / ("orvane-tamrix-" + std::to_string(build) + ".tar.gz"));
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

TEST_F(UpdaterTest, ANewerBuildIsInstalledOnceTheSuiteHasStopped)
{
    publish(kNewBuild);
    makeUpdater(configuration());
    updater->checkForUpdates(nullptr);
    ASSERT_TRUE(waitUntil([&] { return installationEnded(); }));

    ASSERT_GE(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::updateAvailable);
    EXPECT_EQ(presenter->shown[0].version, "6.4.1");
    EXPECT_EQ(presenter->shown[0].releaseNotes, "Better receivers.");
    EXPECT_EQ(presenter->shown.size(), 1u);
    EXPECT_TRUE(installations->at(0).at(0).toBool());

    // Asked once, before anything beside the tree was made.
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.treeWhenAsked, "old");
    for (const auto& entry : delegate.besideTreeWhenAsked)
        EXPECT_EQ(entry.find(".update-"), std::string::npos) << entry;

    EXPECT_EQ(readFile(tree / "version.txt"), "new");
    EXPECT_TRUE(fs::exists(tree / "started"));
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(leftOver().empty()) << leftOver().front();
}

TEST_F(UpdaterTest, TheSameOrAnOlderBuildIsUpToDate)
{
    for (std::int64_t build : { kCurrentBuild, kCurrentBuild - 1 }) {
        presenter->shown.clear();
        publish(build);
        makeUpdater(configuration());
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; }));
        ASSERT_EQ(presenter->shown.size(), 1u);
        EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::upToDate);
        EXPECT_EQ(presenter->shown[0].version, "6.4.0");
    }
    EXPECT_EQ(delegate.calls, 0);
    for (const auto& request : server->requests())
        EXPECT_NE(request.find("/feed.json"), std::string::npos) << request;
}

TEST_F(UpdaterTest, AUserCheckDuringAScheduledOneIsAnsweredByIt)
{
    publish(kCurrentBuild);
    makeUpdater(configuration());
    updater->checkForUpdatesInBackground();
    updater->checkForUpdates(nullptr);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; }));
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::upToDate);
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(UpdaterTest, ADownloadThatIsNotTheSignedArchiveChangesNothing)
{
    const std::vector<std::tuple<const char*, ReleaseOptions, UpdateFailure>> cases = {
        { "another archive's SHA-256", { .otherSha = true }, UpdateFailure::badSignature },
        { "truncated", { .truncate = 100 }, UpdateFailure::wrongSize },
        { "larger than announced", { .sizeChange = -1 }, UpdateFailure::wrongSize },
        { "smaller than announced", { .sizeChange = 1 }, UpdateFailure::wrongSize },
    };
    for (const auto& [name, options, failure] : cases) {
        presenter->shown.clear();
        publish(kNewBuild, options);
        makeUpdater(configuration());
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return installationEnded(); })) << name;
        EXPECT_FALSE(installations->at(0).at(0).toBool()) << name;
        ASSERT_EQ(presenter->shown.size(), 2u) << name;
        EXPECT_EQ(presenter->shown[1].kind, UpdateAlert::Kind::failed) << name;
        EXPECT_EQ(presenter->shown[1].failure, failure) << name << ": " << presenter->shown[1].detail;
        EXPECT_EQ(readFile(tree / "version.txt"), "old") << name;
        EXPECT_TRUE(leftOver().empty()) << name << ": " << leftOver().front();
    }
    EXPECT_EQ(delegate.calls, 0);
    EXPECT_EQ(terminated, 0);
}

TEST_F(UpdaterTest, ANewTreeThatDoesNotStartIsRolledBack)
{
    for (const char* behaviour : { "fails", "hangs" }) {
        presenter->shown.clear();
        delegate.calls = 0;
        publish(kNewBuild, { .behaviour = behaviour });
        auto settings = configuration();
        settings.healthBound = std::chrono::milliseconds(1500);
        makeUpdater(std::move(settings));
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return installationEnded(); })) << behaviour;
        EXPECT_EQ(delegate.calls, 1) << behaviour;
        EXPECT_FALSE(installations->at(0).at(0).toBool());
        ASSERT_EQ(presenter->shown.size(), 2u) << behaviour;
        EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::rolledBack) << presenter->shown[1].detail;
        // The suite stopped for the update is started again, and the user is told.
        EXPECT_EQ(delegate.restarts, 1) << behaviour;
        EXPECT_NE(presenter->shown[1].detail.find("started again"), std::string::npos) << behaviour;
        delegate.restarts = 0;
        EXPECT_EQ(readFile(tree / "version.txt"), "old") << behaviour;
        EXPECT_FALSE(fs::exists(tree / "started")) << behaviour;
        EXPECT_TRUE(leftOver().empty()) << behaviour << ": " << leftOver().front();
    }
    EXPECT_EQ(terminated, 0);
}

TEST_F(UpdaterTest, ASuiteThatDoesNotStopKeepsTheOldTreeAndIsStartedAgain)
{
    for (const bool answers : { false, true }) {
        presenter->shown.clear();
        delegate.restarts = 0;
        publish(kNewBuild);
        // Never stopping, or a stop that failed.
        delegate.stops = answers;
        delegate.stopResult = false;
        auto settings = configuration();
        settings.stopBound = std::chrono::milliseconds(300);
        makeUpdater(std::move(settings));
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return installationEnded(); })) << answers;
        ASSERT_EQ(presenter->shown.size(), 2u) << answers;
        EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::suiteDidNotStop) << answers;
        EXPECT_EQ(delegate.restarts, 1) << answers;
        EXPECT_EQ(readFile(tree / "version.txt"), "old") << answers;
        EXPECT_TRUE(leftOver().empty()) << leftOver().front();
    }
}

TEST_F(UpdaterTest, AFeedThatIsNotSignedOrNotCurrentOffersNothing)
{
    const std::vector<std::tuple<const char*, ReleaseOptions, UpdateFailure>> cases = {
        { "signed by another key", { .otherKey = true }, UpdateFailure::untrustedFeed },
        { "expired", { .issuedFromNow = -7200 }, UpdateFailure::outdatedFeed },
        { "issued in the future", { .issuedFromNow = 3600 }, UpdateFailure::outdatedFeed },
    };
    for (const auto& [name, options, failure] : cases) {
        for (const bool userInitiated : { true, false }) {
            presenter->shown.clear();
            publish(kNewBuild, options);
            makeUpdater(configuration());
            if (userInitiated)
                updater->checkForUpdates(nullptr);
            else
                updater->checkForUpdatesInBackground();
            ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; })) << name;
            // A scheduled check stays silent; the user is told why.
            ASSERT_EQ(presenter->shown.size(), userInitiated ? 1u : 0u) << name;
            if (userInitiated) {
                EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::failed) << name;
                EXPECT_EQ(presenter->shown[0].failure, failure) << name << ": " << presenter->shown[0].detail;
            }
        }
    }
    EXPECT_EQ(delegate.calls, 0);
    for (const auto& request : server->requests())
        EXPECT_NE(request.find("/feed.json"), std::string::npos) << request;
}

TEST_F(UpdaterTest, AnOlderFeedOrAnOlderBuildIsNotTakenAfterANewerOne)
{
    // Kept as the application's preferences keep it, across updaters.
    FeedMark stored;
    auto remembering = [&] {
        makeUpdater(configuration());
        updater->setFeedMemory([&] { return stored; }, [&](const FeedMark& mark) { stored = mark; });
    };
    presenter->install = false;
    publish(kNewBuild + 1);
    const std::string newerFeed = readFile(folder / "served" / "feed.json");
    remembering();
    updater->checkForUpdates(nullptr);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; }));
    EXPECT_EQ(stored.newestBuild, kNewBuild + 1);

    // A replay of an older feed, and a newer feed that drops the newest build.
    const std::vector<std::tuple<const char*, ReleaseOptions, UpdateAlert::Kind>> cases = {
        { "older feed", { .issuedFromNow = -60 }, UpdateAlert::Kind::failed },
        { "newer feed, older build", { .issuedFromNow = 60 }, UpdateAlert::Kind::upToDate },
    };
    for (const auto& [name, options, kind] : cases) {
        presenter->shown.clear();
        publish(kNewBuild, options);
        remembering();
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; })) << name;
        ASSERT_EQ(presenter->shown.size(), 1u) << name;
        EXPECT_EQ(presenter->shown[0].kind, kind) << name << ": " << presenter->shown[0].detail;
    }
    EXPECT_EQ(presenter->shown[0].version, "6.4.0");
    EXPECT_EQ(delegate.calls, 0);
}

TEST_F(UpdaterTest, AnArchiveOfAnotherBuildIsNeverStarted)
{
    for (const std::int64_t named : { kCurrentBuild - 1, kNewBuild + 1 }) {
        presenter->shown.clear();
        publish(kNewBuild, { .archiveBuild = named });
        makeUpdater(configuration());
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return installationEnded(); })) << named;
        ASSERT_EQ(presenter->shown.size(), 2u) << named;
        EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::installFailed) << named;
        EXPECT_NE(presenter->shown[1].detail.find("not build 1441"), std::string::npos)
            << presenter->shown[1].detail;
        EXPECT_EQ(readFile(tree / "version.txt"), "old") << named;
        EXPECT_TRUE(leftOver().empty()) << named << ": " << leftOver().front();
    }
    EXPECT_EQ(terminated, 0);
}

TEST_F(UpdaterTest, ADripFeedingServerIsLeftAtTheTransfersBounds)
{
    const std::vector<std::tuple<const char*, std::chrono::milliseconds, std::uint64_t, const char*>> cases
        = {
              { "deadline", std::chrono::milliseconds(1500), 0, "did not finish within" },
              { "lowest rate", std::chrono::minutes(5), 1000, "slower than" },
          };
    for (const auto& [name, deadline, rate, why] : cases) {
        presenter->shown.clear();
        publish(kNewBuild);
        server->drip("/orvane-tamrix-1441.tar.gz", 100);
        auto settings = configuration();
        settings.transferDeadline = deadline;
        settings.lowestRate = rate;
        settings.silenceLimit = std::chrono::seconds(1);
        makeUpdater(std::move(settings));
        const auto started = std::chrono::steady_clock::now();
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return installationEnded(); })) << name;
        // Ended by its bound, long before a byte every 100 ms could bring the archive.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << name;
        ASSERT_EQ(presenter->shown.size(), 2u) << name;
        EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::downloadFailed) << name;
        EXPECT_NE(presenter->shown[1].detail.find(why), std::string::npos) << presenter->shown[1].detail;
        EXPECT_TRUE(leftOver().empty()) << name << ": " << leftOver().front();
        server->clearAnswers();
    }
    EXPECT_EQ(delegate.calls, 0);
}

TEST_F(UpdaterTest, AUserCheckTellsWhyItFailed)
{
    const std::vector<std::tuple<const char*, std::function<void(Updater::Configuration&)>, UpdateFailure>>
        cases = {
            { "feed missing", [&](Updater::Configuration&) { server->answer("/feed.json", 404); },
                UpdateFailure::feedUnreachable },
            { "server not trusted",
                [&](Updater::Configuration& settings) { settings.trustedCertificates.clear(); },
                UpdateFailure::feedUnreachable },
            { "feed not https",
                [&](Updater::Configuration& settings) { settings.feedUrl.setScheme(QStringLiteral("http")); },
                UpdateFailure::feedUnreachable },
            { "feed unreadable",
                [&](Updater::Configuration&) {
                    writeFile(folder / "served" / "feed.json", R"({"releases": 1})");
                },
                UpdateFailure::invalidFeed },
        };
    for (const auto& [name, change, failure] : cases) {
        presenter->shown.clear();
        server->clearAnswers();
        publish(kNewBuild);
        auto settings = configuration();
        change(settings);
        makeUpdater(std::move(settings));
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; })) << name;
        ASSERT_EQ(presenter->shown.size(), 1u) << name;
        EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::failed) << name;
        EXPECT_EQ(presenter->shown[0].failure, failure) << name << ": " << presenter->shown[0].detail;
    }
}

TEST_F(UpdaterTest, ScheduledChecksShowNothingButAnOffer)
{
    auto now = std::chrono::system_clock::now();
    auto settings = configuration();
    // The updater looks at the clock on every scheduled tick: a few looks after a change mean that it
    // has weighed the new time.
    int looks = 0;
    settings.clock = [&now, &looks] {
        ++looks;
        return now;
    };
    auto ticked = [&looks](int times) {
        const int from = looks;
        return waitUntil([&] { return looks >= from + times; });
    };
    settings.scheduleTick = std::chrono::milliseconds(20);

    // At launch: up to date, then a failing feed, then an unreadable one.
    const ReleaseOptions lasting { .validFor = 7 * 86400 };
    publish(kCurrentBuild, lasting);
    presenter->install = false;
    makeUpdater(settings);
    updater->start();
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; }));

    server->answer("/feed.json", 404);
    now += std::chrono::hours(23);
    ASSERT_TRUE(ticked(3));
    EXPECT_EQ(checks->count(), 1) << "not yet a day";
    now += std::chrono::hours(2);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 2; }));

    server->clearAnswers();
    writeFile(folder / "served" / "feed.json", "not a feed");
    now += std::chrono::hours(25);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 3; }));
    EXPECT_TRUE(presenter->shown.empty());

    // A newer build is offered even so; "Later" changes nothing.
    publish(kNewBuild, lasting);
    now += std::chrono::hours(25);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 4; }));
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::updateAvailable);
    ASSERT_TRUE(waitUntil([&] { return presenter->answered == 1; }));
    ASSERT_TRUE(ticked(3));
    EXPECT_EQ(delegate.calls, 0);
    EXPECT_EQ(readFile(tree / "version.txt"), "old");
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The installer is another process, ended by its pid where a crash could end it; a start of the
// application then finds what it left.
TEST_F(UpdaterTest, ACrashAtAnyStageIsFinishedOrUndoneByTheNextStart)
{
    const fs::path journal = journalFile(privateFolder());
    const fs::path archive = privateFolder() / "build-1441.archive";
    auto stageIs = [&](const std::string& stage) {
        return readFile(journal).find("\"stage\":\"" + stage + "\"") != std::string::npos;
    };
    auto startedNew = [&] { return stageIs("started") && fs::exists(tree / "started"); };
    auto asIfSwapping = [&] {
        auto text = readFile(journal);
        text.replace(text.find("\"started\""), 9, "\"swapping\"");
        writeFile(journal, text);
    };
    struct Case {
        const char* name;
        ReleaseOptions options;
        bool stopHangs = false;
        std::function<bool()> reached;
        // What else the crash left, done after the installer has gone.
        std::function<void()> after = [] {};
        const char* kept = "old";
    };
    const std::vector<Case> cases = {
        { "downloading", {}, false, [&] { return stageIs("downloading") && fs::exists(archive); } },
        { "waiting for the suite", {}, true,
            [&] {
                // The whole archive is there, and then a moment for its check and the request to stop.
                std::error_code error;
                if (!stageIs("downloading") || fs::file_size(archive, error) != served(kNewBuild))
                    return false;
                QTest::qWait(300);
                return true;
            } },
        { "unpacking", { .fillers = 20000 }, false,
            [&] { return stageIs("unpacking") && fs::exists(stagingTree(tree, kNewBuild)); } },
        { "swapping, before the exchange", { .behaviour = "hangs" }, false, startedNew,
            [&] {
                ASSERT_TRUE(exchangeTrees(tree, stagingTree(tree, kNewBuild)));
                asIfSwapping();
            } },
        { "swapping, after the exchange", { .behaviour = "hangs" }, false, startedNew, asIfSwapping },
        { "waiting for the new application", { .behaviour = "hangs" }, false, startedNew },
        { "after the new application reported healthy", { .behaviour = "hangs" }, false, startedNew,
            [&] { EXPECT_TRUE(reportHealthy(privateFolder(), kNewBuild)); }, "new" },
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        publish(kNewBuild, item.options);
        if (std::string(item.name) == "downloading")
            server->drip("/orvane-tamrix-1441.tar.gz", 20);
        std::vector<std::string> argv = { ORVANE_INSTALLER, server->baseUrl() + "/feed.json",
            server->caFile().string(), hex(publicKey), tree.string(), privateFolder().string() };
        if (item.stopHangs)
            argv.push_back("stop-hangs");
        testing::ChildOptions options;
        options.argv = argv;
        testing::ChildProcess installer(options);
        ASSERT_TRUE(waitUntil(item.reached, 60000));
        ::kill(installer.pid(), SIGKILL);
        ASSERT_TRUE(installer.waitUntilExited(true));
        // The new application that the installer left running is ended by its pid.
        if (fs::exists(tree / "started"))
            ::kill(std::stoi(readFile(tree / "started")), SIGKILL);
        item.after();
        server->clearAnswers();

        auto settings = configuration();
        settings.launchDelay = std::chrono::hours(1);
        makeUpdater(std::move(settings));
        updater->start();
        EXPECT_EQ(readFile(tree / "version.txt"), item.kept);
        EXPECT_TRUE(fs::exists(tree / "orvane-tamrix"));
        EXPECT_TRUE(leftOver().empty()) << leftOver().front();
        EXPECT_FALSE(fs::exists(journal));
        if (std::string(item.kept) == "new") {
            // Back to the old tree for the next case.
            fs::remove_all(tree);
            writeFile(tree / "orvane-tamrix", "#!/bin/sh\nexit 1\n", true);
            writeFile(tree / "version.txt", "old");
        }
        fs::remove(tree / "started");
    }
}

TEST_F(UpdaterTest, TheNewApplicationReportsItselfHealthyOnlyForAPendingInstallation)
{
    auto settings = configuration();
    settings.currentBuild = kNewBuild;
    settings.feedUrl = QUrl(QStringLiteral("https://127.0.0.1:1/none"));
    fs::create_directories(privateFolder());
    makeUpdater(settings);
    updater->start();
    EXPECT_FALSE(isReportedHealthy(privateFolder(), kNewBuild));

    // As the installer leaves it: pending, with its journal.
    ASSERT_TRUE(markPending(privateFolder(), kNewBuild));
    auto journal = journalOfThisProcess(kNewBuild);
    journal.stage = InstallStage::started;
    ASSERT_TRUE(writeJournal(privateFolder(), journal));
    makeUpdater(settings);
    updater->start();
    EXPECT_TRUE(isReportedHealthy(privateFolder(), kNewBuild));
}

} // namespace
} // namespace orvane::update
