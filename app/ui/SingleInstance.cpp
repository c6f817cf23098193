#include "app/ui/SingleInstance.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace orvane {

namespace {

constexpr int kRequestLimit = 64;
// A running instance that has its lock but no listener yet is still starting.
constexpr auto kStartingLimit = std::chrono::seconds(5);
constexpr int kTalkLimitMs = 2000;

QByteArray requestText(SingleInstance::Request request)
{
    return request == SingleInstance::Request::quit ? QByteArrayLiteral("quit\n")
                                                    : QByteArrayLiteral("activate\n");
}

// The lock is an flock on the file, which the kernel drops with its last
// holder, so a lock left by a process that is gone is never in the way. The
// file holds nothing and is never written: a lock needs no flush to a disk.
FileDescriptor lockFile(const QByteArray& path)
{
    for (;;) {
        FileDescriptor file(
            ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
        if (file.get() < 0 || ::flock(file.get(), LOCK_EX | LOCK_NB) < 0)
            return FileDescriptor();
        // A holder removes the file as it lets go; a lock on the removed file holds nothing.
        struct stat held { };
        struct stat named { };
        if (::fstat(file.get(), &held) < 0)
            return FileDescriptor();
        if (::stat(path.constData(), &named) == 0 && named.st_dev == held.st_dev
            && named.st_ino == held.st_ino)
            return file;
    }
}

bool lockHeld(const QByteArray& path)
{
    // Non-blocking, so that a pipe in the lock's place cannot hold a start.
    FileDescriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0)
        return errno != ENOENT;
    return ::flock(file.get(), LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
}

} // namespace

SingleInstance::SingleInstance(
    uid_t user, const std::filesystem::path& root, const std::filesystem::path& folder, QObject* parent)
    : QObject(parent)
{
    if (folder.empty())
        return;
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(root, error);
    const auto rootText = QByteArray::fromStdString((error ? root : canonical).string());
    const auto digest = QCryptographicHash::hash(rootText, QCryptographicHash::Sha256).toHex().left(16);
    m_base = QString::fromStdString(folder.string()) + QStringLiteral("/orvane-tamrix-")
        + QString::number(user) + QLatin1Char('-') + QString::fromLatin1(digest);
}

SingleInstance::~SingleInstance()
{
    release();
}

std::filesystem::path SingleInstance::standardFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        std::error_code error;
        if (std::filesystem::is_directory(runtime, error) && ::access(runtime, W_OK | X_OK) == 0)
            return runtime;
    }
    // Never the shared temporary folder itself: another user could take the
    // names there first and keep every start out.
    const uid_t user = ::geteuid();
    const char* home = std::getenv("HOME");
    if (home && *home == '/') {
        std::error_code error;
        const auto cache = std::filesystem::path(home) / ".cache";
        std::filesystem::create_directories(cache, error);
        if (auto folder = privateFolder(cache / "orvane-tamrix", user))
            return *folder;
    }
    if (auto folder
        = privateFolder(QDir::tempPath().toStdString() + "/orvane-tamrix-" + std::to_string(user), user))
        return *folder;
    qWarning("No private folder for the instance lock: later starts will not find this one.");
    return {};
}

// A folder of the user's own that nobody else may enter, made where missing.
std::optional<std::filesystem::path> SingleInstance::privateFolder(
    const std::filesystem::path& path, uid_t user)
{
    ::mkdir(path.c_str(), S_IRWXU);
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != user
        || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::nullopt;
    return path;
}

bool SingleInstance::acquire()
{
    if (!lock())
        return false;
    listen();
    return true;
}

bool SingleInstance::lock()
{
    // Without a folder of its own the start goes on unguarded rather than not at all.
    if (m_base.isEmpty())
        return true;
    if (m_lock.get() < 0)
        m_lock = lockFile(lockPath().toLocal8Bit());
    return m_lock.get() >= 0;
}

void SingleInstance::listen()
{
    if (m_base.isEmpty() || m_lock.get() < 0 || m_server)
        return;
    // The lock is ours, so a socket left here belongs to an instance that is gone.
    QLocalServer::removeServer(socketPath());
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::readRequests);
    // Without a listener later starts find us running and give up asking.
    m_server->listen(socketPath());
}

void SingleInstance::release()
{
    m_server.reset();
    if (m_lock.get() >= 0)
        ::unlink(lockPath().toLocal8Bit().constData());
    m_lock.reset();
}

void SingleInstance::readRequests()
{
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > kRequestLimit)
                    client->abort();
                return;
            }
            const auto line = client->readLine(kRequestLimit).trimmed();
            client->write("ok\n");
            client->disconnectFromServer();
            if (line == "quit")
                emit requested(Request::quit);
            else if (line == "activate")
                emit requested(Request::activate);
        });
    }
}

bool SingleInstance::tell(Request request) const
{
    if (m_base.isEmpty())
        return false;
    const QDeadlineTimer starting(kStartingLimit);
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(kTalkLimitMs)) {
            socket.write(requestText(request));
            if (!socket.waitForBytesWritten(kTalkLimitMs))
                return false;
            while (!socket.canReadLine() && socket.waitForReadyRead(kTalkLimitMs)) { }
            return socket.readLine().trimmed() == "ok";
        }
        if (starting.hasExpired())
            return false;
        // Nobody holds the lock any more: nothing runs to ask.
        if (!lockHeld(lockPath().toLocal8Bit()))
            return false;
        ::usleep(50'000);
    }
}

} // namespace orvane
