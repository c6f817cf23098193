#include "tests/integration/update/UpdaterFixture.h"

namespace orvane::update {
namespace {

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

TEST_F(UpdaterTest, AnInstallPathThatIsALinkIsSwitchedAndSwitchedBack)
{
    const testing::TempFolder elsewhere("orvane versions '");
    const std::string live = ".Orvane Tamrix.update-1441";
    // The link's target as the user made it; the folder it names beside the link, if any.
    const std::vector<std::tuple<fs::path, fs::path, const char*>> links = {
        { "Orvane Tamrix 1440", folder / "Orvane Tamrix 1440", "Orvane Tamrix 1440" },
        { "versions/Orvane Tamrix 1440", folder / "versions" / "Orvane Tamrix 1440", "versions" },
        { elsewhere / "Orvane Tamrix 1440", elsewhere / "Orvane Tamrix 1440", nullptr },
    };
    for (const auto& [target, versioned, beside] : links) {
        fs::create_directories(versioned.parent_path());
        fs::rename(tree, versioned);
        fs::create_directory_symlink(target, tree);
        // Rolled back: the link leads to the old tree again; installed: to the new one, the old one gone.
        for (const char* behaviour : { "fails", "healthy" }) {
            SCOPED_TRACE(target.string() + ", " + behaviour);
            presenter->shown.clear();
            publish(kNewBuild, { .behaviour = behaviour });
            makeUpdater(configuration());
            updater->checkForUpdates(nullptr);
            ASSERT_TRUE(waitUntil([&] { return installationEnded(); }));
            const bool installed = std::string(behaviour) == "healthy";
            EXPECT_EQ(installations->at(0).at(0).toBool(), installed);
            ASSERT_EQ(presenter->shown.size(), installed ? 1u : 2u);
            if (!installed) {
                EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::rolledBack)
                    << presenter->shown[1].detail;
                EXPECT_EQ(fs::read_symlink(tree), target);
            }
            EXPECT_EQ(fs::read_symlink(tree).is_absolute(), target.is_absolute());
            EXPECT_EQ(readFile(tree / "version.txt"), installed ? "new" : "old");
            EXPECT_EQ(fs::exists(versioned), !installed);
            auto left = leftOver();
            std::sort(left.begin(), left.end());
            std::vector<std::string> expected;
            if (installed)
                expected.push_back(live);
            if (beside && (!installed || versioned.parent_path() != folder))
                expected.push_back(beside);
            EXPECT_EQ(left, expected);
        }
        // Back to the old tree as a plain folder for the next link.
        fs::remove(tree);
        fs::remove_all(folder / live);
        fs::remove_all(folder / "versions");
        writeFile(tree / "orvane-tamrix", "#!/bin/sh\nexit 1\n", true);
        writeFile(tree / "version.txt", "old");
    }
}

TEST_F(UpdaterTest, AnUnpackingPastItsDeadlineKeepsTheOldTree)
{
    publish(kNewBuild, { .fillers = 2000 });
    auto settings = configuration();
    settings.unpackDeadline = std::chrono::milliseconds(0);
    makeUpdater(std::move(settings));
    updater->checkForUpdates(nullptr);
    ASSERT_TRUE(waitUntil([&] { return installationEnded(); }));
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[1].failure, UpdateFailure::installFailed);
    EXPECT_NE(presenter->shown[1].detail.find("did not finish within 0 ms"), std::string::npos)
        << presenter->shown[1].detail;
    EXPECT_EQ(delegate.restarts, 1);
    EXPECT_EQ(readFile(tree / "version.txt"), "old");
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
        updater->checkForUpdates(nullptr);
        // Ended by its bound: a byte every 100 ms would take hours to bring the archive.
        ASSERT_TRUE(waitUntil([&] { return installationEnded(); })) << name;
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

} // namespace
} // namespace orvane::update
