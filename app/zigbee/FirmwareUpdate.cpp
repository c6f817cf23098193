#include "FirmwareUpdate.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "FileDescriptor.h"

namespace orvane::zigbee {

namespace {

// A list is two short lines and a checksum; anything longer is no list.
constexpr qint64 kListSizeLimit = 64 * 1024;
// What Qt may hold of the file ahead of our writing it, once the sink falls
// behind; while it keeps up, Qt's buffer is not bounded, as a bound costs
// Qt's network thread a hand-over with the main thread at every read.
constexpr qint64 kReadBufferSize = 512 * 1024;

bool isSuccessStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && status.toInt() >= 200 && status.toInt() <= 299;
}

std::optional<qint64> announcedLength(const QNetworkReply* reply)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return std::nullopt;
    return length.toLongLong();
}

// A folder of the user's own (mode 0700) under `parent`. Its name is lower
// case, as is the file's, so that our part of the path the tool echoes can
// hold neither "SUCCESS" nor "ERROR".
std::optional<std::filesystem::path> makePrivateFolder(const std::filesystem::path& parent)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = "orvane-firmware-";
        static constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 16; ++i)
            name += digits[random() % 16];
        auto folder = parent / name;
        if (::mkdir(folder.c_str(), 0700) == 0)
            return folder;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// Writes and hashes a download on a thread of its own, so that the main
// thread only moves bytes; at most kInFlight bytes wait for it.
class FileSink {
public:
    static constexpr std::size_t kInFlight = 1 << 20;

    // `room` runs on the sink's thread once a full queue has room again.
    FileSink(FileDescriptor descriptor, std::function<void()> room)
        : m_descriptor(std::move(descriptor))
        , m_room(std::move(room))
        , m_thread([this] { run(); })
    {
    }
    // Gives up what is left and waits for the thread.
    ~FileSink()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_one();
        m_thread.join();
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // A quarter full: the writing has fallen behind the network.
    bool isBehind() const
    {
        std::lock_guard lock(m_mutex);
        return m_queued >= kInFlight / 4;
    }
    bool hasRoom() const
    {
        std::lock_guard lock(m_mutex);
        return m_queued < kInFlight;
    }
    bool failed() const
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }
    void push(QByteArray bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queued += static_cast<std::size_t>(bytes.size());
            m_chunks.push_back(std::move(bytes));
        }
        m_changed.notify_one();
    }
    // After the last push: `done` runs on the sink's thread with the file's
    // SHA-256 once it is written and closed, or none when writing failed.
    void finish(std::function<void(std::optional<std::string>)> done)
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = std::move(done);
        }
        m_changed.notify_one();
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_chunks.empty() || m_finished; });
            if (m_stopping)
                return;
            if (m_chunks.empty()) {
                const bool written = !m_failed && ::close(m_descriptor.release()) == 0;
                const auto done = std::move(m_finished);
                done(written ? std::optional(m_hash.finalHex()) : std::nullopt);
                return;
            }
            QByteArray chunk = std::move(m_chunks.front());
            m_chunks.pop_front();
            const bool wasFull = m_queued >= kInFlight;
            m_queued -= static_cast<std::size_t>(chunk.size());
            const bool failed = m_failed;
            lock.unlock();
            const std::string_view bytes(chunk.constData(), static_cast<std::size_t>(chunk.size()));
            const bool written = !failed && writeAll(m_descriptor.get(), bytes);
            if (written)
                m_hash.update(bytes);
            lock.lock();
            m_failed = m_failed || !written;
            // Under the lock, so that the owner's end waits for it.
            if (wasFull && !m_stopping)
                m_room();
        }
    }

    FileDescriptor m_descriptor;
    Sha256 m_hash;
    std::function<void()> m_room;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_chunks;
    std::size_t m_queued = 0;
    bool m_failed = false;
    bool m_stopping = false;
    std::function<void(std::optional<std::string>)> m_finished;
    std::thread m_thread;
};

} // namespace

// One download from its request to its result, on the main thread; its sink
// writes on a thread of its own and comes back through the service.
struct FirmwareUpdate::Transfer : std::enable_shared_from_this<Transfer> {
    FirmwareUpdate* service = nullptr;
    std::uint64_t limit = 0;
    std::optional<std::string> sha256;
    std::shared_ptr<FirmwareFile> file;
    QPointer<QNetworkReply> reply;
    std::unique_ptr<FileSink> sink;
    std::function<void(FirmwareDownloadResult)> done;
    std::uint64_t received = 0;
    bool downloadFailed = false;
    bool replyFinished = false;
    bool concluding = false;

    bool failed() const { return downloadFailed || (sink && sink->failed()); }

    void start(FileDescriptor descriptor)
    {
        std::weak_ptr<Transfer> weak = shared_from_this();
        FirmwareUpdate* owner = service;
        sink = std::make_unique<FileSink>(std::move(descriptor), [owner, weak] {
            QMetaObject::invokeMethod(
                owner,
                [weak] {
                    if (const auto transfer = weak.lock())
                        transfer->take();
                },
                Qt::QueuedConnection);
        });
    }

    // What Qt holds of the body, to the sink while it has room; once the
    // reply has ended and all of it is read, the result.
    void take()
    {
        if (concluding)
            return;
        while (reply && !failed() && sink->hasRoom()) {
            QByteArray bytes = reply->read(64 * 1024);
            if (bytes.isEmpty())
                break;
            received += static_cast<std::uint64_t>(bytes.size());
            if (received > limit)
                downloadFailed = true;
            else
                sink->push(std::move(bytes));
        }
        if (reply && !replyFinished)
            reply->setReadBufferSize(sink && sink->isBehind() ? kReadBufferSize : 0);
        // An abort ends the reply at once, and may have concluded already.
        if (failed() && reply && !replyFinished)
            reply->abort();
        if (!concluding && replyFinished && (failed() || !reply || reply->bytesAvailable() == 0))
            conclude();
    }

    void conclude()
    {
        concluding = true;
        const auto length = reply ? announcedLength(reply) : std::nullopt;
        const bool complete = reply && !failed() && reply->error() == QNetworkReply::NoError
            && isSuccessStatus(reply) && (!length || static_cast<std::uint64_t>(*length) == received);
        if (reply)
            reply->deleteLater();
        if (!complete) {
            report(
                sink->failed() ? FirmwareDownloadStatus::saveFailed : FirmwareDownloadStatus::downloadFailed);
            return;
        }
        // Held by the answer until it is handled on the main thread.
        sink->finish([owner = service, self = shared_from_this()](std::optional<std::string> digest) {
            QMetaObject::invokeMethod(
                owner,
                [self, digest = std::move(digest)] {
                    if (!digest)
                        self->report(FirmwareDownloadStatus::saveFailed);
                    else if (self->sha256 && *digest != *self->sha256)
                        self->report(FirmwareDownloadStatus::downloadFailed);
                    else
                        self->report(FirmwareDownloadStatus::downloaded);
                },
                Qt::QueuedConnection);
        });
    }

    void report(FirmwareDownloadStatus status)
    {
        sink.reset();
        auto reported = std::move(done);
        done = nullptr;
        if (reported)
            reported({ status, status == FirmwareDownloadStatus::downloaded ? file : nullptr });
    }
};

FirmwareFile::FirmwareFile(std::filesystem::path folder, std::filesystem::path path)
    : m_folder(std::move(folder))
    , m_path(std::move(path))
{
}

FirmwareFile::~FirmwareFile()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

FirmwareUpdateOutcome firmwareUpdateOutcome(
    const std::optional<std::string>& output, const OptionalError& error)
{
    if (output && output->find("SUCCESS") != std::string::npos)
        return { true, std::nullopt };
    if (auto message = firmwareUpdateErrorMessage(output))
        return { false, std::move(message) };
    if (error)
        return { false, error->localizedDescription };
    return {};
}

std::string firmwareFileURL(const std::string& listURL, const std::string& filename)
{
    QUrl url(QString::fromStdString(listURL));
    QString path = url.path();
    path.truncate(path.lastIndexOf(QLatin1Char('/')) + 1);
    url.setPath(path + QString::fromStdString(filename), QUrl::DecodedMode);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

FirmwareUpdate::FirmwareUpdate(QObject* parent)
    : QObject(parent)
{
}

QNetworkAccessManager* FirmwareUpdate::network()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return m_network;
}

void FirmwareUpdate::fetchList(
    const std::string& url, std::function<void(std::optional<VersionFilenamePairs>)> done)
{
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    // Always the server's current list: no local or intermediate cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    request.setTransferTimeout(60 * 1000);
    QNetworkReply* reply = network()->get(request);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > kListSizeLimit)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        reply->deleteLater();
        // Only a whole answer is read as a list.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        std::optional<std::string> body;
        if (reply->error() == QNetworkReply::NoError && status.isValid())
            body = reply->readAll().toStdString();
        done(parseFirmwareList(body, status.isValid() ? status.toInt() : 0));
    });
}

FirmwareUpdate::~FirmwareUpdate()
{
    // The sinks' threads post to this service: they end before it does.
    for (const auto& weak : m_transfers)
        if (const auto transfer = weak.lock())
            transfer->sink.reset();
}

void FirmwareUpdate::download(const std::string& listURL, const VersionFilenamePairs& list,
    const Settings& settings, std::function<void(FirmwareDownloadResult)> done)
{
    auto reportLater = [this, &done](FirmwareDownloadStatus status) {
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done), status] {
                done({ status, nullptr });
            },
            Qt::QueuedConnection);
    };
    const auto checksum = firmwareChecksum(list);
    if (checksum.malformed) {
        reportLater(FirmwareDownloadStatus::downloadFailed);
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->service = this;
    transfer->limit = settings.sizeLimit;
    transfer->sha256 = checksum.sha256;
    const auto name = firmwareSaveName(list.Filename);
    const auto parent = settings.temporaryFolder.empty()
        ? std::filesystem::path(QDir::tempPath().toStdString())
        : settings.temporaryFolder;
    const auto folder = name ? makePrivateFolder(parent) : std::nullopt;
    FileDescriptor descriptor;
    if (folder) {
        transfer->file = std::make_shared<FirmwareFile>(*folder, *folder / *name);
        descriptor.reset(::open(
            transfer->file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!transfer->file || descriptor.get() < 0) {
        reportLater(FirmwareDownloadStatus::saveFailed);
        return;
    }
    transfer->done = std::move(done);
    transfer->start(std::move(descriptor));
    std::erase_if(m_transfers, [](const auto& weak) { return weak.expired(); });
    m_transfers.push_back(transfer);

    QNetworkRequest request(QUrl(QString::fromStdString(firmwareFileURL(listURL, list.Filename))));
    request.setTransferTimeout(settings.timeoutMilliseconds);
    QNetworkReply* reply = network()->get(request);
    transfer->reply = reply;

    // An error page or a file over the bound is not read at all.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, transfer] {
        const auto length = announcedLength(reply);
        if (!isSuccessStatus(reply) || (length && static_cast<std::uint64_t>(*length) > transfer->limit)) {
            transfer->downloadFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, reply, [transfer] { transfer->take(); });
    connect(reply, &QNetworkReply::finished, reply, [transfer] {
        transfer->replyFinished = true;
        transfer->take();
    });
}

} // namespace orvane::zigbee
