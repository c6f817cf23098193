#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>

#include "platform/update/Feed.h"
#include "platform/update/Journal.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace orvane::update {

class Updater;

// The application's side of an installation.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // An update is about to be installed: the suite's scripts live in the tree
    // being replaced, so the application stops the suite and calls `stopped`
    // (once, on any thread) with whether the stop succeeded. No file is touched
    // before; if the stop failed or did not end within the updater's bound,
    // nothing changes.
    virtual void updaterWillInstallUpdate(Updater& updater, std::function<void(bool stopped)> stopped) = 0;
    // An installation that had asked for the stop ended without installing:
    // the application starts the suite again if it had been running, and
    // says whether it did.
    virtual bool updaterDidNotInstallUpdate(Updater& updater) = 0;
};

// Why a check or an installation did not end as hoped.
enum class UpdateFailure {
    feedUnreachable,
    invalidFeed,
    // The feed's signature does not hold for the update key.
    untrustedFeed,
    // Expired, issued in the future, or older than a feed accepted before.
    outdatedFeed,
    downloadFailed,
    wrongSize,
    badSignature,
    suiteDidNotStop,
    installFailed,
    // The new application did not start or did not report itself healthy.
    rolledBack,
};

// What the updater tells the user; only user-initiated checks are told that
// nothing was found or that something failed.
struct UpdateAlert {
    enum class Kind { upToDate, updateAvailable, failed };
    Kind kind = Kind::upToDate;
    // upToDate: the running version; updateAvailable: the offered one.
    std::string version;
    std::string releaseNotes;
    UpdateFailure failure = UpdateFailure::feedUnreachable;
    // A technical detail for the informative text of a failure.
    std::string detail;
};

// Shows the updater's dialogs without waiting in a nested event loop. `done`
// gets true only for "Install" of an offered update; it may be dropped when
// the dialog goes away unanswered. `sender` is the control that asked for a
// user-initiated check (its window holds the dialog), or null.
class UpdateAlertPresenter {
public:
    virtual ~UpdateAlertPresenter() = default;
    virtual void present(QObject* sender, const UpdateAlert& alert, std::function<void(bool install)> done)
        = 0;
};

// Checks the maker's signed feed, offers newer builds, downloads, verifies
// and installs them, and keeps the old tree until the new one is healthy.
// Lives on the main thread.
class Updater : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Configuration {
        // https only.
        QUrl feedUrl;
        // The maker's raw 32-byte Ed25519 public key.
        std::vector<std::uint8_t> publicKey;
        std::int64_t currentBuild = 0;
        std::string currentVersion;
        // The application's folder, replaced whole by an installation.
        std::filesystem::path installTree;
        // The program inside the tree that is started after a swap.
        std::filesystem::path executable;
        // Private to the user: downloads and the state of an installation.
        std::filesystem::path privateFolder;
        // Certificate authorities trusted beyond the system's.
        QList<QSslCertificate> trustedCertificates;
        Clock clock;
        // A transfer ends when it has been silent this long, when it has not
        // finished by its deadline, or when after the silence limit it has come
        // slower than the lowest rate on average.
        std::chrono::milliseconds silenceLimit = std::chrono::seconds(30);
        std::chrono::milliseconds transferDeadline = std::chrono::minutes(10);
        std::uint64_t lowestRate = 4096;
        // Bounds on what an archive unpacks to, and on how long unpacking it may take.
        std::uint64_t maxEntries = 50000;
        std::uint64_t maxUnpackedBytes = 2ull << 30;
        std::chrono::milliseconds unpackDeadline = std::chrono::minutes(10);
        std::chrono::milliseconds stopBound = std::chrono::seconds(60);
        std::chrono::milliseconds healthBound = std::chrono::seconds(30);
        // The check on launch waits this long, so that it does not meet the launch's own questions.
        std::chrono::milliseconds launchDelay = std::chrono::seconds(5);
        // How often the schedule looks whether a day has passed since the last check.
        std::chrono::milliseconds scheduleTick = std::chrono::hours(1);
        // Ends the running application once the new one is healthy.
        std::function<void()> terminate;
    };

    Updater(Configuration configuration, std::shared_ptr<UpdateAlertPresenter> presenter,
        QObject* parent = nullptr);
    ~Updater() override;

    // Around the start of a new application: `release` lets it become the
    // running instance; `reclaim` takes that back after a roll-back.
    void setInstanceHandover(std::function<void()> release, std::function<void()> reclaim)
    {
        m_releaseInstance = std::move(release);
        m_reclaimInstance = std::move(reclaim);
    }

    // Where the newest feed accepted is kept across starts (the application's
    // preferences); without it the updater remembers only while it runs.
    void setFeedMemory(std::function<FeedMark()> load, std::function<void(const FeedMark&)> save);

    // Not owned; the delegate outlives its assignment.
    void setDelegate(UpdaterDelegate* delegate) { m_delegate = delegate; }
    UpdaterDelegate* delegate() const { return m_delegate; }

    // On launch: reports this application healthy if an installation waits
    // for it, finishes or undoes an installation a crash left, checks once
    // soon and then once a day.
    void start();
    // The user asked: every outcome is shown.
    void checkForUpdates(QObject* sender);
    // The schedule asked: only an offered update is shown.
    void checkForUpdatesInBackground();

    const Configuration& configuration() const { return m_configuration; }
    // $XDG_CACHE_HOME/orvane-tamrix/updates, else ~/.cache/orvane-tamrix/updates.
    static std::filesystem::path standardPrivateFolder();

signals:
    // A check found nothing, failed or was answered; an installation ended.
    void checkFinished();
    void installationFinished(bool installed);

private:
    struct Session;

    // A GET over verified TLS, never from a cache, ended at its bounds.
    QNetworkReply* get(const QUrl& url);
    void endTransferBounds();
    // Written before each step; false (and the installation failed) when it cannot be.
    bool journalStage(InstallStage stage);
    void check(bool userInitiated, QObject* sender);
    void onFeedFinished();
    void offer(const Release& release, QObject* sender);
    void install(const Release& release, QObject* sender);
    void onDownloadFinished();
    void onVerified(bool valid, const std::string& why);
    void onSuiteStopped(unsigned stage, bool stopped);
    void onUnpacked(const std::filesystem::path& staging);
    void watchHealth();
    void rollBack(const std::string& why);
    void fail(UpdateFailure failure, const std::string& detail);
    void endSession();
    void scheduleTick();

    Configuration m_configuration;
    std::shared_ptr<UpdateAlertPresenter> m_presenter;
    UpdaterDelegate* m_delegate = nullptr;
    std::function<void()> m_releaseInstance;
    std::function<void()> m_reclaimInstance;
    std::function<FeedMark()> m_loadFeedMark;
    std::function<void(const FeedMark&)> m_saveFeedMark;
    FeedMark m_feedMark;
    QNetworkAccessManager* m_network = nullptr;
    QTimer* m_scheduleTimer = nullptr;
    std::optional<std::chrono::system_clock::time_point> m_lastCheck;
    std::unique_ptr<Session> m_session;
    // Tells a late answer (a stop, a health report) from the current one.
    unsigned m_stage = 0;
};

// Whether the daily check is due: never checked, a day passed, or the clock
// went back.
bool isCheckDue(std::optional<std::chrono::system_clock::time_point> lastCheck,
    std::chrono::system_clock::time_point now);

} // namespace orvane::update
