#include "platform/update/Updater.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QTimer>

#include "platform/crypto/Sha256.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"
#include "platform/update/Feed.h"
#include "platform/update/Installation.h"
#include "platform/update/Journal.h"
#include "platform/update/Unpacking.h"
#include "shared/FileDescriptor.h"
#include "shared/TransferBounds.h"

namespace orvane::update {

namespace fs = std::filesystem;

namespace {

constexpr auto kBoundsTick = std::chrono::milliseconds(250);
constexpr auto kHealthPoll = std::chrono::milliseconds(50);
constexpr auto kDay = std::chrono::hours(24);

void logLine(const std::string& text)
{
    log::appLog("update: " + text + "\n");
}

// A pidfd stays tied to its process even if the number is reused later. When the call fails, the
// descriptor is negative, which hasExited reads as ended.
FileDescriptor openPidfd(qint64 pid)
{
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

bool hasExited(const FileDescriptor& pidfd)
{
    if (pidfd.get() < 0)
        return true;
    // A pidfd becomes readable when its process ends; the zero timeout makes this a look, not a
    // wait.
    pollfd entry { pidfd.get(), POLLIN, 0 };
    return ::poll(&entry, 1, 0) > 0;
}

} // namespace

bool isCheckDue(
    std::optional<std::chrono::system_clock::time_point> lastCheck, std::chrono::system_clock::time_point now)
{
    // With a last check at 10:00, 09:30 the next day is 23.5 hours on and not due, 10:00 is.
    // Without the middle test, a clock set back would hold off checks until it had caught up.
    return !lastCheck || now < *lastCheck || now - *lastCheck >= kDay;
}

struct Updater::Session {
    enum class Stage { checking, offered, downloading, stopping, unpacking, starting };
    Stage stage = Stage::checking;
    bool userInitiated = false;
    QPointer<QObject> sender;
    Release release;
    QPointer<QNetworkReply> reply;
    QByteArray feed;
    fs::path archive;
    FileDescriptor archiveFile;
    // The archive's SHA-256, taken as it arrives.
    std::unique_ptr<crypto::Sha256> digest;
    std::uint64_t received = 0;
    bool tooLarge = false;
    // Why a transfer was ended at one of its bounds.
    std::string transferEnded;
    QTimer* transferTimer = nullptr;
    Journal journal;
    bool journalKept = false;
    bool suiteAsked = false;
    // Set only after the exchange, when this folder holds the old tree.
    fs::path staging;
    FileDescriptor newApplication;
    bool handedOver = false;
    bool killed = false;
    // On the steady clock, so a change of the system time neither shortens nor lengthens the wait.
    std::chrono::steady_clock::time_point deadline;
    // Owned here and used twice: first for the bound on the stop, then for the health poll.
    // Whoever deletes it early must set it to null, because the destructor deletes it again.
    QTimer* timer = nullptr;

    ~Session()
    {
        if (reply)
            reply->abort();
        delete timer;
        if (transferTimer) {
            transferTimer->stop();
            transferTimer->deleteLater();
        }
    }
};

fs::path Updater::standardPrivateFolder()
{
    // A relative XDG_CACHE_HOME is ignored. With neither variable usable the path is empty:
    // start() then skips the health report, and an installation fails in preparePrivateFolder.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "orvane-tamrix" / "updates";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".cache" / "orvane-tamrix" / "updates";
    return {};
}

Updater::Updater(
    Configuration configuration, std::shared_ptr<UpdateAlertPresenter> presenter, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_presenter(std::move(presenter))
    , m_network(new QNetworkAccessManager(this))
    , m_scheduleTimer(new QTimer(this))
{
    // Filled in here so that later code can call both functions without testing them.
    if (!m_configuration.clock)
        m_configuration.clock = [] { return std::chrono::system_clock::now(); };
    if (!m_configuration.terminate)
        m_configuration.terminate = [] { QCoreApplication::quit(); };
    // Replies delete themselves after finished, so the handlers can still use them and no code
    // here deletes them.
    m_network->setAutoDeleteReplies(true);
    connect(m_scheduleTimer, &QTimer::timeout, this, &Updater::scheduleTick);
}

Updater::~Updater()
{
    // Emptied first, so that an aborted transfer's last signal finds no session.
    m_session.reset();
}

void Updater::setFeedMemory(std::function<FeedMark()> load, std::function<void(const FeedMark&)> save)
{
    m_loadFeedMark = std::move(load);
    m_saveFeedMark = std::move(save);
}

void Updater::start()
{
    const auto& folder = m_configuration.privateFolder;
    if (!folder.empty() && reportHealthy(folder, m_configuration.currentBuild))
        logLine("build " + std::to_string(m_configuration.currentBuild) + " reported healthy");
    if (!folder.empty())
        for (const auto& line : recoverInstallation(folder, m_configuration.installTree))
            logLine(line);
    QTimer::singleShot(m_configuration.launchDelay, this, [this] {
        checkForUpdatesInBackground();
        m_scheduleTimer->start(m_configuration.scheduleTick);
    });
}

void Updater::scheduleTick()
{
    if (isCheckDue(m_lastCheck, m_configuration.clock()))
        checkForUpdatesInBackground();
}

void Updater::checkForUpdates(QObject* sender)
{
    check(true, sender);
}

void Updater::checkForUpdatesInBackground()
{
    check(false, nullptr);
}

QNetworkReply* Updater::get(const QUrl& url)
{
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!m_configuration.trustedCertificates.isEmpty()) {
        auto authorities = tls.caCertificates();
        authorities += m_configuration.trustedCertificates;
        tls.setCaCertificates(authorities);
    }
    request.setSslConfiguration(tls);
    request.setTransferTimeout(static_cast<int>(m_configuration.silenceLimit.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    auto* reply = m_network->get(request);

    // The silence limit alone lets a server that sends a byte now and then hold the updater for ever.
    endTransferBounds();
    m_session->transferTimer = new QTimer;
    const auto started = std::chrono::steady_clock::now();
    QPointer<QNetworkReply> watched(reply);
    connect(m_session->transferTimer, &QTimer::timeout, this, [this, watched, started] {
        if (!watched || !m_session || m_session->reply != watched)
            return;
        const auto elapsed = std::chrono::steady_clock::now() - started;
        std::uint64_t arrived = static_cast<std::uint64_t>(watched->bytesAvailable()) + m_session->received
            + static_cast<std::uint64_t>(m_session->feed.size());
        const TransferBounds bounds { m_configuration.transferDeadline, m_configuration.silenceLimit,
            m_configuration.lowestRate };
        if (auto overrun = transferOverrun(bounds, elapsed, arrived))
            m_session->transferEnded = std::move(*overrun);
        if (!m_session->transferEnded.empty())
            watched->abort();
    });
    m_session->transferTimer->start(kBoundsTick);
    return reply;
}

void Updater::endTransferBounds()
{
    // Later: a transfer may end from within the timer's own tick.
    if (m_session->transferTimer) {
        m_session->transferTimer->stop();
        m_session->transferTimer->deleteLater();
    }
    m_session->transferTimer = nullptr;
}

bool Updater::journalStage(InstallStage stage)
{
    m_session->journal.stage = stage;
    if (auto written = writeJournal(m_configuration.privateFolder, m_session->journal); !written) {
        fail(UpdateFailure::installFailed, written.error());
        return false;
    }
    return true;
}

void Updater::check(bool userInitiated, QObject* sender)
{
    if (m_session) {
        // The user asked while the schedule's check runs: that check answers the user.
        if (userInitiated && m_session->stage == Session::Stage::checking) {
            // The waiting dialog now belongs to the control the user pressed, and onFeedFinished
            // will also report "up to date" or a failure.
            m_session->userInitiated = true;
            m_session->sender = sender;
            return;
        }
        logLine("a check or an installation is already running");
        return;
    }
    // Recorded before the outcome is known and for the user's checks too, so the schedule waits a
    // day even after a failed check.
    m_lastCheck = m_configuration.clock();
    m_session = std::make_unique<Session>();
    m_session->userInitiated = userInitiated;
    m_session->sender = sender;
    // Tested only after the session exists, because fail() reads it.
    if (m_configuration.feedUrl.scheme() != QLatin1String("https")) {
        fail(UpdateFailure::feedUnreachable, "the feed address is not an https address");
        return;
    }

    auto* reply = get(m_configuration.feedUrl);
    m_session->reply = reply;
    // Comparing the reply keeps signals of an earlier transfer away from a newer session.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (!m_session || m_session->reply != reply)
            return;
        m_session->feed += reply->readAll();
        // 1048576 bytes still pass; one more aborts the transfer.
        if (static_cast<std::size_t>(m_session->feed.size()) > kMaxFeedSize) {
            // Set before abort(), which runs onFeedFinished at once and ends the session. Nothing
            // may touch m_session after it.
            m_session->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (m_session && m_session->reply == reply)
            onFeedFinished();
    });
}

void Updater::onFeedFinished()
{
    auto* reply = m_session->reply.data();
    m_session->reply = nullptr;
    endTransferBounds();
    if (m_session->tooLarge) {
        fail(
            UpdateFailure::invalidFeed, "the feed is larger than " + std::to_string(kMaxFeedSize) + " bytes");
        return;
    }
    if (!m_session->transferEnded.empty()) {
        fail(UpdateFailure::feedUnreachable, m_session->transferEnded);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        fail(UpdateFailure::feedUnreachable, reply->errorString().toStdString());
        return;
    }
    m_session->feed += reply->readAll();
    bool untrusted = false;
    auto feed = openSignedFeed(std::string_view(m_session->feed.constData(), m_session->feed.size()),
        m_configuration.publicKey, &untrusted);
    if (!feed) {
        fail(untrusted ? UpdateFailure::untrustedFeed : UpdateFailure::invalidFeed, feed.error());
        return;
    }
    const FeedMark accepted = m_loadFeedMark ? m_loadFeedMark() : m_feedMark;
    const auto now
        = std::chrono::duration_cast<std::chrono::seconds>(m_configuration.clock().time_since_epoch())
              .count();
    if (auto fresh = checkFreshness(*feed, now, accepted); !fresh) {
        fail(UpdateFailure::outdatedFeed, fresh.error());
        return;
    }
    m_feedMark = markAfter(accepted, *feed);
    if (m_saveFeedMark)
        m_saveFeedMark(m_feedMark);
    auto newest = offeredRelease(*feed, m_configuration.currentBuild, accepted);
    const bool tell = m_session->userInitiated;
    QPointer<QObject> sender = m_session->sender;
    endSession();
    if (!newest) {
        logLine("build " + std::to_string(m_configuration.currentBuild) + " is up to date");
        if (tell && m_presenter)
            m_presenter->present(sender,
                { UpdateAlert::Kind::upToDate, m_configuration.currentVersion, {}, {}, {} }, [](bool) {});
    } else {
        offer(*newest, sender);
    }
    emit checkFinished();
}

void Updater::offer(const Release& release, QObject* sender)
{
    logLine("build " + std::to_string(release.build) + " (" + release.version + ") is offered");
    // An offer is shown for scheduled checks too; without a presenter it is only logged.
    if (!m_presenter)
        return;
    UpdateAlert alert { UpdateAlert::Kind::updateAvailable, release.version, release.releaseNotes, {}, {} };
    // The dialog may outlive the updater and the control, so both are held weakly, while the
    // release is copied into the callback.
    QPointer<Updater> self(this);
    QPointer<QObject> origin(sender);
    m_presenter->present(sender, alert, [self, origin, release](bool answer) {
        if (answer && self)
            self->install(release, origin);
    });
}

void Updater::install(const Release& release, QObject* sender)
{
    if (m_session) {
        logLine("a check or an installation is already running");
        return;
    }
    m_session = std::make_unique<Session>();
    // The user chose to install: from here on every outcome is told.
    m_session->userInitiated = true;
    m_session->sender = sender;
    m_session->release = release;
    m_session->stage = Session::Stage::downloading;

    if (auto prepared = preparePrivateFolder(m_configuration.privateFolder); !prepared) {
        fail(UpdateFailure::downloadFailed, prepared.error());
        return;
    }
    m_session->archive
        = m_configuration.privateFolder / ("build-" + std::to_string(release.build) + ".archive");
    m_session->journal = journalOfThisProcess(release.build);
    m_session->journal.archive = m_session->archive;
    m_session->journal.staging = stagingTree(m_configuration.installTree, release.build);
    if (!journalStage(InstallStage::downloading))
        return;
    ::unlink(m_session->archive.c_str());
    m_session->archiveFile.reset(
        ::open(m_session->archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (m_session->archiveFile.get() < 0) {
        fail(UpdateFailure::downloadFailed, "cannot create " + m_session->archive.string());
        return;
    }

    m_session->digest = std::make_unique<crypto::Sha256>();

    auto* reply = get(QUrl(QString::fromStdString(release.archiveUrl)));
    m_session->reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (!m_session || m_session->reply != reply)
            return;
        const QByteArray chunk = reply->readAll();
        m_session->received += static_cast<std::uint64_t>(chunk.size());
        // More than the feed announced is refused without waiting for the rest.
        if (m_session->received > m_session->release.size) {
            m_session->tooLarge = true;
            reply->abort();
            return;
        }
        const std::string_view bytes(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        m_session->digest->update(bytes);
        if (!writeAll(m_session->archiveFile.get(), bytes)) {
            m_session->archiveFile.reset();
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (m_session && m_session->reply == reply)
            onDownloadFinished();
    });
}

void Updater::onDownloadFinished()
{
    auto* reply = m_session->reply.data();
    m_session->reply = nullptr;
    endTransferBounds();
    // Not synced: the archive is unpacked in this session, and a later start removes one a crash left.
    const bool written = m_session->archiveFile.get() >= 0;
    m_session->archiveFile.reset();
    const auto expected = std::to_string(m_session->release.size);
    if (m_session->tooLarge) {
        fail(UpdateFailure::wrongSize, "the download is larger than the " + expected + " bytes announced");
        return;
    }
    if (!m_session->transferEnded.empty()) {
        fail(UpdateFailure::downloadFailed, m_session->transferEnded);
        return;
    }
    if (!written) {
        fail(UpdateFailure::downloadFailed, "cannot write " + m_session->archive.string());
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        fail(UpdateFailure::downloadFailed, reply->errorString().toStdString());
        return;
    }
    if (m_session->received != m_session->release.size) {
        fail(UpdateFailure::wrongSize,
            "the download has " + std::to_string(m_session->received) + " bytes, not " + expected);
        return;
    }

    const std::string hex = m_session->digest->finalHex();
    if (hex.empty()) {
        fail(UpdateFailure::downloadFailed, "cannot compute SHA-256");
        return;
    }
    onVerified(
        hex == m_session->release.sha256, "the download's SHA-256 is not the one the signed feed names");
}

void Updater::onVerified(bool valid, const std::string& why)
{
    if (!valid) {
        fail(UpdateFailure::badSignature, why);
        return;
    }
    logLine("build " + std::to_string(m_session->release.build) + " downloaded and verified");
    m_session->stage = Session::Stage::stopping;
    const unsigned stage = ++m_stage;
    if (!m_delegate) {
        onSuiteStopped(stage, true);
        return;
    }
    m_session->timer = new QTimer;
    m_session->timer->setSingleShot(true);
    connect(m_session->timer, &QTimer::timeout, this, [this, stage] {
        if (m_session && m_stage == stage)
            fail(UpdateFailure::suiteDidNotStop, "the suite did not stop in time");
    });
    m_session->timer->start(m_configuration.stopBound);
    m_session->suiteAsked = true;
    QPointer<Updater> self(this);
    m_delegate->updaterWillInstallUpdate(*this, [self, stage](bool stopped) {
        dispatch::mainAsync(
            [self, stage, stopped] {
                if (self)
                    self->onSuiteStopped(stage, stopped);
            },
            self.data());
    });
}

void Updater::onSuiteStopped(unsigned stage, bool stopped)
{
    // Late or repeated: the bound has passed or the stop was already seen.
    if (!m_session || m_stage != stage || m_session->stage != Session::Stage::stopping)
        return;
    delete m_session->timer;
    m_session->timer = nullptr;
    if (!stopped) {
        fail(UpdateFailure::suiteDidNotStop, "the suite could not be stopped");
        return;
    }
    m_session->stage = Session::Stage::unpacking;
    if (!journalStage(InstallStage::unpacking))
        return;
    const unsigned unpacking = ++m_stage;
    QPointer<Updater> self(this);
    const UnpackBounds bounds { .entries = m_configuration.maxEntries,
        .bytes = m_configuration.maxUnpackedBytes,
        .time = m_configuration.unpackDeadline };
    dispatch::globalAsync(
        [self, unpacking, tree = m_configuration.installTree, archive = m_session->archive,
            build = m_session->release.build, executable = m_configuration.executable, bounds] {
            auto staging = unpackBeside(tree, archive, build, executable, bounds);
            dispatch::mainAsync(
                [self, unpacking, staging] {
                    if (!self || !self->m_session || self->m_stage != unpacking)
                        return;
                    if (!staging)
                        self->fail(UpdateFailure::installFailed, staging.error());
                    else
                        self->onUnpacked(*staging);
                },
                self.data());
        });
}

void Updater::onUnpacked(const fs::path& staging)
{
    const auto build = m_session->release.build;
    if (auto marked = markPending(m_configuration.privateFolder, build); !marked) {
        removeTree(staging);
        fail(UpdateFailure::installFailed, marked.error());
        return;
    }
    m_session->journal.displaced = displacedTree(m_configuration.installTree, staging);
    if (!journalStage(InstallStage::swapping)) {
        removeTree(staging);
        clearHandshake(m_configuration.privateFolder, build);
        return;
    }
    if (auto swapped = switchTree(m_configuration.installTree, staging); !swapped) {
        removeTree(staging);
        clearHandshake(m_configuration.privateFolder, build);
        fail(UpdateFailure::installFailed, swapped.error());
        return;
    }
    // From here the old tree waits where the journal says until the new one is healthy. A journal
    // that still says "swapping" is read the same way by a later start, so a failed write changes
    // nothing.
    m_session->staging = staging;
    m_session->stage = Session::Stage::starting;
    m_session->journal.stage = InstallStage::started;
    if (auto written = writeJournal(m_configuration.privateFolder, m_session->journal); !written)
        logLine(written.error());
    const auto program = m_configuration.installTree / m_configuration.executable;
    if (m_releaseInstance) {
        m_releaseInstance();
        m_session->handedOver = true;
    }
    qint64 pid = 0;
    if (!QProcess::startDetached(QString::fromStdString(program.string()), {},
            QString::fromStdString(m_configuration.installTree.string()), &pid)) {
        rollBack("the new application could not be started");
        return;
    }
    logLine("build " + std::to_string(build) + " started as process " + std::to_string(pid));
    m_session->newApplication = openPidfd(pid);
    m_session->deadline = std::chrono::steady_clock::now() + m_configuration.healthBound;
    m_session->timer = new QTimer;
    connect(m_session->timer, &QTimer::timeout, this, &Updater::watchHealth);
    m_session->timer->start(kHealthPoll);
}

void Updater::watchHealth()
{
    const auto build = m_session->release.build;
    if (isReportedHealthy(m_configuration.privateFolder, build)) {
        logLine("build " + std::to_string(build) + " is installed");
        delete m_session->timer;
        m_session->timer = nullptr;
        // The journal and the report go only once the old tree has: until then a later start reads
        // them as "keep the new tree, remove the old one", wherever the old one is.
        removeTree(m_session->journal.displaced);
        std::error_code error;
        if (fs::exists(m_session->journal.displaced, error)) {
            logLine("the old tree " + m_session->journal.displaced.string() + " is removed at a later start");
        } else {
            removeJournal(m_configuration.privateFolder);
            clearHandshake(m_configuration.privateFolder, build);
        }
        ::unlink(m_session->archive.c_str());
        endSession();
        emit installationFinished(true);
        m_configuration.terminate();
        return;
    }
    if (hasExited(m_session->newApplication)) {
        rollBack(m_session->killed ? "the new application did not report itself healthy in time"
                                   : "the new application ended without reporting itself healthy");
        return;
    }
    if (!m_session->killed && std::chrono::steady_clock::now() >= m_session->deadline) {
        // Ours: started above and held by its pidfd, so no other process is hit. The
        // roll-back follows once it has gone, so that it leaves nothing in use.
        ::syscall(SYS_pidfd_send_signal, m_session->newApplication.get(), SIGKILL, nullptr, 0);
        m_session->killed = true;
    }
}

void Updater::rollBack(const std::string& why)
{
    delete m_session->timer;
    m_session->timer = nullptr;
    const auto build = m_session->release.build;
    std::string detail = why;
    if (auto restored = switchTree(m_configuration.installTree, m_session->journal.displaced); !restored) {
        // The new tree stays; both are kept, and so is the journal, for the next start to try again.
        detail += "; " + restored.error();
        m_session->journalKept = true;
        fail(UpdateFailure::installFailed, detail);
        return;
    }
    // The new tree is back where it was unpacked.
    removeJournal(m_configuration.privateFolder);
    removeTree(m_session->staging);
    clearHandshake(m_configuration.privateFolder, build);
    ::unlink(m_session->archive.c_str());
    if (m_session->handedOver && m_reclaimInstance)
        m_reclaimInstance();
    fail(UpdateFailure::rolledBack, detail);
}

void Updater::fail(UpdateFailure failure, const std::string& detail)
{
    logLine("failed: " + detail);
    // `detail` may live in the session that ends below.
    std::string told = detail;
    const bool tell = m_session->userInitiated;
    const bool installing = m_session->stage != Session::Stage::checking;
    const bool suiteAsked = m_session->suiteAsked;
    QPointer<QObject> sender = m_session->sender;
    if (installing && !m_session->archive.empty())
        ::unlink(m_session->archive.c_str());
    if (installing && !m_session->journalKept)
        removeJournal(m_configuration.privateFolder);
    endSession();
    if (suiteAsked && m_delegate && m_delegate->updaterDidNotInstallUpdate(*this)) {
        logLine("the suite is started again");
        told += "; the services were started again";
    }
    if (tell && m_presenter)
        m_presenter->present(sender, { UpdateAlert::Kind::failed, {}, {}, failure, told }, [](bool) {});
    if (installing)
        emit installationFinished(false);
    else
        emit checkFinished();
}

void Updater::endSession()
{
    // Raised even though the session goes, so that answers still on their way cannot match a
    // session opened later.
    ++m_stage;
    m_session.reset();
}

} // namespace orvane::update
