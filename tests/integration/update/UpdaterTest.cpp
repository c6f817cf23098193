/*
 * Drives an Updater against a local HTTPS server and a temporary install tree, and judges it by
 * its alerts, its finished signals and the files left on disk. A typical test publishes a release,
 * adjusts the settings from configuration, builds the updater with makeUpdater, starts a check and
 * waits on a signal spy while the event loop runs. The "version.txt" in the tree tells which build
 * is in place: "old" or "new". Presenter, delegate and server are shared by the rounds of a
 * looping test, so such tests clear what the previous round recorded before they count again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "HttpsServer.h"
#include "Installation.h"
#include "LogCapture.h"
#include "SandboxRoot.h"
#include "SigningKey.h"
#include "TempFolder.h"
#include "Updater.h"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runShell;
using testing::writeFile;

constexpr std::int64_t kCurrentBuild = 1440;
constexpr std::int64_t kNewBuild = 1441;

// Waits by running the event loop, which the timers, network replies and queued calls need to make
// progress; a plain sleep would hold them up. Returns true as soon as the condition holds, and
// false once the time is over.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

std::string base64(const std::vector<std::uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toBase64()
        .toStdString();
}

// Records the dialogs and answers an offer with `install`.
class RecordingPresenter : public UpdateAlertPresenter {
public:
    // The alert is recorded at once, but its answer comes from a later turn of the event loop. The
    // value of install is copied when the alert is presented, so a change made afterwards counts
    // for later alerts only.
    void present(QObject*, const UpdateAlert& alert, std::function<void(bool)> done) override
    {
        shown.push_back(alert);
        // Answered later, as a real dialog is.
        QTimer::singleShot(0, [this, done, answer = install] {
            // Counted after the callback has returned, so a test that sees answered rise knows
            // that the updater has already been told.
            done(answer);
            ++answered;
        });
    }

    // In order of presentation: where an installation fails, index 0 is the offer and index 1 the
    // failure.
    std::vector<UpdateAlert> shown;
    int answered = 0;
    bool install = true;
};

// Stops "the suite" from another thread after a moment, noting what the
// install tree held when it was asked.
class RecordingDelegate : public UpdaterDelegate {
public:
    // Destroying a std::thread that is still joinable ends the whole process, so the last stopper
    // is waited for here.
    ~RecordingDelegate() override
    {
        if (m_stopper.joinable())
            m_stopper.join();
    }

    // Notes the state of the disk before anything else, then returns at once and leaves the answer
    // to a thread. The updater therefore has to cope with an answer that arrives later and from
    // outside its own thread.
    void updaterWillInstallUpdate(Updater&, std::function<void()> stopped) override
    {
        ++calls;
        treeWhenAsked = readFile(tree / "version.txt");
        // The parent is the test's temporary folder, so a staging tree made too early would be
        // among these names.
        for (const auto& entry : fs::directory_iterator(tree.parent_path()))
            besideTreeWhenAsked.push_back(entry.path().filename().string());
        // The callback is dropped without being called, which leaves the updater to its own time
        // limit.
        if (!stops)
            return;
        // Assigning to a joinable std::thread would end the process. The rollback test gets here
        // twice with one delegate, so the first round's thread has to be joined first.
        if (m_stopper.joinable())
            m_stopper.join();
        m_stopper = std::thread([stopped = std::move(stopped)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Calling it twice covers a repeated answer: the installation test still expects a
            // single termination and a tree that was replaced properly.
            stopped();
            stopped();
        });
    }

    fs::path tree;
    int calls = 0;
    bool stops = true;
    std::string treeWhenAsked;
    std::vector<std::string> besideTreeWhenAsked;

private:
    std::thread m_stopper;
};

// The defaults describe a good release whose program reports itself healthy; a test names just the
// field it wants to spoil.
struct ReleaseOptions {
    std::string behaviour = "healthy";
    bool badSignature = false;
    // Bytes cut from the served archive, and added to the announced size.
    std::size_t truncate = 0;
    // With -1 the feed announces one byte less than is served, with 1 one byte more.
    long long sizeChange = 0;
};

class UpdaterTest : public ::testing::Test {
protected:
    // Lays out the old installation and starts the server. It has to run before publish and
    // configuration, as both ask the server for its address.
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

    // The updater goes first, while the server it may still be talking to and the delegate it was
    // given both exist.
    void TearDown() override
    {
        updater.reset();
        server.reset();
    }

    // Not created by the fixture, so most tests leave that to the updater, and leftOver has to
    // allow for its absence.
    fs::path privateFolder() const { return folder / "cache" / "updates"; }

    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& message) { return key.sign(message); }

    // Serves build `build` as an archive of a new tree and a feed listing it.
    void publish(std::int64_t build, const ReleaseOptions& options = {})
    {
        const fs::path content = folder / "content";
        // Clears the previous round's tree: copy_file throws when its target already exists, and a
        // stale file would end up in the new archive.
        fs::remove_all(content);
        fs::create_directories(content / "Resources");
        fs::copy_file(ORVANE_NEW_APPLICATION, content / "orvane-tamrix");
        // Gives for example "healthy", a space, the folder, a tab and 1441. The tab ends the
        // folder because the path itself contains a space; the new program reads the first word,
        // then everything up to the tab, then the build.
        writeFile(content / "behaviour",
            options.behaviour + " " + privateFolder().string() + "\t" + std::to_string(build) + "\n");
        writeFile(content / "version.txt", "new");
        writeFile(content / "Resources" / "loadAgents.sh", "#!/bin/sh\n", true);
        const std::string name = "orvane-tamrix-" + std::to_string(build) + ".tar.gz";
        const fs::path archive = folder / "served" / name;
        // Packing "." from inside the content folder puts the program at the top of the archive
        // rather than below a folder of its own.
        ASSERT_EQ(
            runShell("tar -czf " + shellWord(archive.string()) + " -C " + shellWord(content.string()) + " ."),
            0);

        const std::string bytes = readFile(archive);
        std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
        // Signed over the complete archive, before any truncation, so a shortened download matches
        // neither the announced size nor the signature.
        auto signature = sign(message);
        // Flipping one bit keeps the signature's length and encoding valid, so it is the
        // verification itself that has to reject it.
        if (options.badSignature)
            signature[0] ^= 0x40;
        if (options.truncate)
            writeFile(archive, bytes.substr(0, bytes.size() - options.truncate));
        const long long size = static_cast<long long>(bytes.size()) + options.sizeChange;
        // Replaces the earlier feed, so it lists one release at a time. The last part of the
        // version is the distance from the current build: 1441 - 1440 gives "6.4.1".
        writeFile(folder / "served" / "feed.json",
            R"({"releases": [{"build": )" + std::to_string(build) + R"(, "version": "6.4.)"
                + std::to_string(build - kCurrentBuild) + R"(", "url": ")" + server->baseUrl() + "/" + name
                + R"(", "size": )" + std::to_string(size) + R"(, "signature": ")" + base64(signature)
                + R"(", "notes": "Better receivers."}]})");
    }

    // Settings that let an installation succeed. Tests change the returned copy before handing it
    // to makeUpdater.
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
        // The server's certificate comes from its own authority, so without this entry the feed
        // cannot be fetched; one of the failure cases clears the list to show that.
        settings.trustedCertificates
            = QSslCertificate::fromPath(QString::fromStdString(server->caFile().string()));
        settings.healthBound = std::chrono::seconds(10);
        settings.launchDelay = std::chrono::milliseconds(0);
        // Counts the request instead of ending the process, which here is the test itself.
        settings.terminate = [this] { ++terminated; };
        return settings;
    }

    // Also replaces the updater of an earlier round. The spies are attached before any check
    // starts, so no signal is missed, and being new they count from zero for each updater.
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
        // Skips the fixture's own entries and the install tree. What remains would be a staging or
        // backup tree that the updater failed to remove.
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename() != "served" && entry.path().filename() != "content"
                && entry.path().filename() != "cache" && entry.path().filename() != "Orvane Tamrix")
                names.push_back(entry.path().filename().string());
        if (fs::exists(privateFolder()))
            for (const auto& entry : fs::directory_iterator(privateFolder()))
                names.push_back(entry.path().filename().string());
        return names;
    }

    // False as long as no updater has been made, as the spy does not exist until then.
    bool installationEnded() const { return installations && installations->count() == 1; }

    // The space and the quote in the name put the quoting of paths to the test wherever they reach
    // a shell.
    testing::TempFolder folder { "orvane update '" };
    fs::path tree;
    std::unique_ptr<testing::HttpsServer> server;
    testing::SigningKey key;
    // Has to stay below key, since members are initialised in the order they are declared.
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
    // Success brings no second dialog; the offer remains the only one.
    EXPECT_EQ(presenter->shown.size(), 1u);
    EXPECT_TRUE(installations->at(0).at(0).toBool());

    // Asked once, before anything beside the tree was made.
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.treeWhenAsked, "old");
    for (const auto& entry : delegate.besideTreeWhenAsked)
        EXPECT_EQ(entry.find(".update-"), std::string::npos) << entry;

    EXPECT_EQ(readFile(tree / "version.txt"), "new");
    // The new program writes this file beside itself, so finding it here shows that it was run
    // from the installed place and not from a staging folder.
    EXPECT_TRUE(fs::exists(tree / "started"));
    EXPECT_EQ(terminated, 1);
    // The message is evaluated only when the expectation fails, and then the list has a first
    // element.
    EXPECT_TRUE(leftOver().empty()) << leftOver().front();
}

TEST_F(UpdaterTest, TheSameOrAnOlderBuildIsUpToDate)
{
    // Tries 1440, equal to the current build, and 1439, one below it; neither may be offered.
    for (std::int64_t build : { kCurrentBuild, kCurrentBuild - 1 }) {
        presenter->shown.clear();
        publish(build);
        makeUpdater(configuration());
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; }));
        ASSERT_EQ(presenter->shown.size(), 1u);
        EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::upToDate);
        // The dialog names the running version, not the one in the feed, which for build 1439
        // would read "6.4.-1".
        EXPECT_EQ(presenter->shown[0].version, "6.4.0");
    }
    EXPECT_EQ(delegate.calls, 0);
    // The server's list covers both rounds; any request for something other than the feed would
    // mean that an archive was fetched.
    for (const auto& request : server->requests())
        EXPECT_NE(request.find("/feed.json"), std::string::npos) << request;
}

TEST_F(UpdaterTest, AUserCheckDuringAScheduledOneIsAnsweredByIt)
{
    publish(kCurrentBuild);
    makeUpdater(configuration());
    updater->checkForUpdatesInBackground();
    // The event loop has not run since the line above, so the scheduled check is still under way.
    // The user's check joins it: one request and one finished signal, yet the dialog appears,
    // which a scheduled check alone would not show for an up-to-date build.
    updater->checkForUpdates(nullptr);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; }));
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::upToDate);
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(UpdaterTest, ADownloadThatIsNotTheSignedArchiveChangesNothing)
{
    // The last three cases differ only in how served and announced size relate. For an archive of
    // n bytes they are n - 100 against n, n against n - 1, and n against n + 1.
    const std::vector<std::tuple<const char*, ReleaseOptions, UpdateFailure>> cases = {
        { "bad signature", { .badSignature = true }, UpdateFailure::badSignature },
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
        // The offer comes first and is accepted, since the download starts only after that; the
        // second alert is the failure.
        ASSERT_EQ(presenter->shown.size(), 2u) << name;
        EXPECT_EQ(presenter->shown[1].kind, UpdateAlert::Kind::failed) << name;
        EXPECT_EQ(presenter->shown[1].failure, failure) << name << ": " << presenter->shown[1].detail;
        EXPECT_EQ(readFile(tree / "version.txt"), "old") << name;
        EXPECT_TRUE(leftOver().empty()) << name << ": " << leftOver().front();
    }
    // The suite is not asked to stop for a download that fails its checks, so a bad release does
    // not interrupt it.
    EXPECT_EQ(delegate.calls, 0);
    EXPECT_EQ(terminated, 0);
}

TEST_F(UpdaterTest, ANewTreeThatDoesNotStartIsRolledBack)
{
    for (const char* behaviour : { "fails", "hangs" }) {
        presenter->shown.clear();
        // The delegate serves both rounds, and each is to ask exactly once.
        delegate.calls = 0;
        publish(kNewBuild, { .behaviour = behaviour });
        auto settings = configuration();
        // The hanging program sleeps for two minutes, so this limit is what ends the wait; the
        // failing one exits at once.
        settings.healthBound = std::chrono::milliseconds(1500);
        makeUpdater(std::move(settings));
        updater->checkForUpdates(nullptr);
        ASSERT_TRUE(waitUntil([&] { return installationEnded(); })) << behaviour;
        EXPECT_EQ(delegate.calls, 1) << behaviour;
        EXPECT_FALSE(installations->at(0).at(0).toBool());
        ASSERT_EQ(presenter->shown.size(), 2u) << behaviour;
        EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::rolledBack) << presenter->shown[1].detail;
        EXPECT_EQ(readFile(tree / "version.txt"), "old") << behaviour;
        // The new program writes "started" before it fails or hangs, so its absence shows that the
        // old tree is back as a whole and not mixed with the new one.
        EXPECT_FALSE(fs::exists(tree / "started")) << behaviour;
        EXPECT_TRUE(leftOver().empty()) << behaviour << ": " << leftOver().front();
    }
    // The running application is not ended when the new one did not prove itself.
    EXPECT_EQ(terminated, 0);
}

TEST_F(UpdaterTest, ASuiteThatDoesNotStopInTimeKeepsTheOldTree)
{
    publish(kNewBuild);
    delegate.stops = false;
    auto settings = configuration();
    // No answer will come, so the test lasts about as long as this limit.
    settings.stopBound = std::chrono::milliseconds(300);
    makeUpdater(std::move(settings));
    updater->checkForUpdates(nullptr);
    ASSERT_TRUE(waitUntil([&] { return installationEnded(); }));
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::suiteDidNotStop);
    EXPECT_EQ(readFile(tree / "version.txt"), "old");
    EXPECT_TRUE(leftOver().empty()) << leftOver().front();
}

TEST_F(UpdaterTest, AUserCheckTellsWhyItFailed)
{
    // Each case spoils either the settings or the server's answers. The first three fail before a
    // feed is received, the last one after.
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
                    // Valid JSON, but "releases" is a number and not a list, so the fetch succeeds
                    // and the parsing fails.
                    writeFile(folder / "served" / "feed.json", R"({"releases": 1})");
                },
                UpdateFailure::invalidFeed },
        };
    for (const auto& [name, change, failure] : cases) {
        presenter->shown.clear();
        // The 404 set by the first case would otherwise answer the later ones too and hide their
        // own failures.
        server->clearAnswers();
        publish(kNewBuild);
        auto settings = configuration();
        // Has to follow publish, which writes a good feed and would undo the unreadable one.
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
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    auto settings = configuration();
    // The updater looks at the clock on every scheduled tick: a few looks after a change mean that it
    // has weighed the new time.
    int looks = 0;
    // Reads now by reference, so the test moves the updater's time simply by adding to now.
    settings.clock = [&now, &looks] {
        ++looks;
        return now;
    };
    // Waits for further looks counted from this moment, which allows a test to claim that
    // something did not happen without relying on a fixed sleep.
    auto ticked = [&looks](int times) {
        const int from = looks;
        return waitUntil([&] { return looks >= from + times; });
    };
    settings.scheduleTick = std::chrono::milliseconds(20);

    // At launch: up to date, then a failing feed, then an unreadable one.
    publish(kCurrentBuild);
    // Answers the coming offer with "Later".
    presenter->install = false;
    makeUpdater(settings);
    updater->start();
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 1; }));

    server->answer("/feed.json", 404);
    // 23 hours after the first check none is due; the 2 hours added below make it 25, and the
    // second check runs.
    now += std::chrono::hours(23);
    ASSERT_TRUE(ticked(3));
    EXPECT_EQ(checks->count(), 1) << "not yet a day";
    now += std::chrono::hours(2);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 2; }));

    server->clearAnswers();
    writeFile(folder / "served" / "feed.json", "not a feed");
    now += std::chrono::hours(25);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 3; }));
    // Three checks with three different outcomes, and none of them has shown a dialog.
    EXPECT_TRUE(presenter->shown.empty());

    // A newer build is offered even so; "Later" changes nothing.
    publish(kNewBuild);
    now += std::chrono::hours(25);
    ASSERT_TRUE(waitUntil([&] { return checks->count() == 4; }));
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].kind, UpdateAlert::Kind::updateAvailable);
    ASSERT_TRUE(waitUntil([&] { return presenter->answered == 1; }));
    // A few more ticks after the answer give a wrongly started installation the chance to show
    // itself.
    ASSERT_TRUE(ticked(3));
    EXPECT_EQ(delegate.calls, 0);
    EXPECT_EQ(readFile(tree / "version.txt"), "old");
}

TEST_F(UpdaterTest, TheNewApplicationReportsItselfHealthyOnlyForAPendingInstallation)
{
    auto settings = configuration();
    // Plays the part of the newly installed application, whose own build is the one awaiting
    // confirmation.
    settings.currentBuild = kNewBuild;
    settings.feedUrl = QUrl(QStringLiteral("https://127.0.0.1:1/none"));
    fs::create_directories(privateFolder());
    makeUpdater(settings);
    updater->start();
    // Looked at without running the event loop, so the report has to be made, or left out, within
    // start itself.
    EXPECT_FALSE(isReportedHealthy(privateFolder(), kNewBuild));

    ASSERT_TRUE(markPending(privateFolder(), kNewBuild));
    // The pending mark was set after the first start, so a fresh updater is started to find it.
    makeUpdater(settings);
    updater->start();
    EXPECT_TRUE(isReportedHealthy(privateFolder(), kNewBuild));
}

} // namespace
} // namespace orvane::update
