#include "app/zigbee/FirmwareUpdate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "shared/FileDescriptor.h"

namespace orvane::zigbee {

namespace {

// A list is two short lines and a checksum; anything longer is no list.
constexpr qint64 kListSizeLimit = 64 * 1024;
// What Qt may hold of the file ahead of our writing it: a bound that holds
// however slow the main thread is, which is what keeps memory flat.
constexpr qint64 kReadBufferSize = 1 << 20;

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

// Our download folders' names: lower case, as is the file's, so that our part
// of the path the tool echoes can hold neither "SUCCESS" nor "ERROR".
constexpr std::string_view kFolderPrefix = "orvane-firmware-";

// A folder of the user's own (mode 0700) under `parent`.
std::optional<std::filesystem::path> makePrivateFolder(const std::filesystem::path& parent)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name(kFolderPrefix);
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

// One download from its request to its result.
struct Transfer {
    std::uint64_t limit = 0;
    std::optional<std::string> sha256;
    std::shared_ptr<FirmwareFile> file;
    FileDescriptor descriptor { -1 };
    Sha256 hash;
    std::uint64_t received = 0;
    bool downloadFailed = false;
    bool saveFailed = false;
    bool reported = false;
    std::array<char, 64 * 1024> buffer {};

    bool failed() const { return downloadFailed || saveFailed; }

    // Everything Qt holds of the body, onto the file and into the hash.
    void take(QNetworkReply* reply)
    {
        while (!failed()) {
            const qint64 count = reply->read(buffer.data(), static_cast<qint64>(buffer.size()));
            if (count <= 0)
                return;
            received += static_cast<std::uint64_t>(count);
            if (received > limit) {
                downloadFailed = true;
                return;
            }
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
            if (!writeAll(descriptor.get(), bytes)) {
                saveFailed = true;
                return;
            }
            hash.update(bytes);
        }
    }
};

} // namespace

FirmwareTimes FirmwareTimes::faster(int factor) const
{
    FirmwareTimes times = *this;
    times.silence /= factor;
    times.transfer.deadline /= factor;
    times.transfer.rateGrace /= factor;
    times.transfer.lowestRate *= static_cast<std::uint64_t>(factor);
    times.flash /= factor;
    return times;
}

void removeLeftoverFirmwareFolders(const std::filesystem::path& parent)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const auto name = entry.path().filename().string();
        struct stat facts { };
        // Only a folder of ours, never what a link names.
        if (!name.starts_with(kFolderPrefix) || ::lstat(entry.path().c_str(), &facts) != 0
            || !S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid())
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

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
        done(parseFirmwareList(body, status.isValid() ? status.toInt() : 0,
            announcedLength(reply) ? BodyLength::announced : BodyLength::unannounced));
    });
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
    transfer->limit = settings.sizeLimit;
    transfer->sha256 = checksum.sha256;
    const auto name = firmwareSaveName(list.Filename);
    const auto parent = settings.temporaryFolder.empty()
        ? std::filesystem::path(QDir::tempPath().toStdString())
        : settings.temporaryFolder;
    const auto folder = name ? makePrivateFolder(parent) : std::nullopt;
    if (folder) {
        transfer->file = std::make_shared<FirmwareFile>(*folder, *folder / *name);
        transfer->descriptor.reset(::open(
            transfer->file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!transfer->file || transfer->descriptor.get() < 0) {
        reportLater(FirmwareDownloadStatus::saveFailed);
        return;
    }

    QNetworkRequest request(QUrl(QString::fromStdString(firmwareFileURL(listURL, list.Filename))));
    request.setTransferTimeout(static_cast<int>(settings.times.silence.count()));
    QNetworkReply* reply = network()->get(request);
    reply->setReadBufferSize(kReadBufferSize);

    // The silence limit alone lets a server that sends a byte now and then hold the receiver busy for ever.
    auto* bounds = new QTimer(reply);
    const auto started = std::chrono::steady_clock::now();
    connect(bounds, &QTimer::timeout, reply, [reply, transfer, started, limits = settings.times.transfer] {
        if (reply->isFinished() || transfer->failed())
            return;
        const auto arrived = transfer->received + static_cast<std::uint64_t>(reply->bytesAvailable());
        if (transferOverrun(limits, std::chrono::steady_clock::now() - started, arrived)) {
            transfer->downloadFailed = true;
            reply->abort();
        }
    });
    bounds->start(std::clamp(
        std::chrono::duration_cast<std::chrono::milliseconds>(settings.times.transfer.rateGrace / 10),
        std::chrono::milliseconds(10), std::chrono::milliseconds(250)));

    // An error page or a file over the bound is not read at all.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, transfer] {
        const auto length = announcedLength(reply);
        if (!isSuccessStatus(reply) || (length && static_cast<std::uint64_t>(*length) > transfer->limit)) {
            transfer->downloadFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, transfer] {
        if (transfer->failed())
            return;
        transfer->take(reply);
        if (transfer->failed())
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, transfer, done = std::move(done)] {
        reply->deleteLater();
        if (transfer->reported)
            return;
        transfer->reported = true;
        if (!transfer->failed() && reply->error() == QNetworkReply::NoError)
            transfer->take(reply);
        const auto length = announcedLength(reply);
        bool complete = !transfer->failed() && reply->error() == QNetworkReply::NoError
            && isSuccessStatus(reply)
            && (length ? static_cast<std::uint64_t>(*length) == transfer->received
                       : transfer->sha256.has_value());
        if (complete && transfer->sha256)
            complete = transfer->hash.finalHex() == *transfer->sha256;
        if (!complete) {
            done({ transfer->saveFailed ? FirmwareDownloadStatus::saveFailed
                                        : FirmwareDownloadStatus::downloadFailed,
                nullptr });
            return;
        }
        // Closed, not synced: the tool reads it through the same page cache, and
        // a file for one flash need not outlast a power cut.
        if (::close(transfer->descriptor.release()) != 0) {
            done({ FirmwareDownloadStatus::saveFailed, nullptr });
            return;
        }
        done({ FirmwareDownloadStatus::downloaded, transfer->file });
    });
}

} // namespace orvane::zigbee
