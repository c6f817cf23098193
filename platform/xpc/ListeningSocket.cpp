#include "platform/xpc/ListeningSocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/xpc/SocketIO.h"

namespace orvane::xpc {

namespace {

constexpr int kFirstPassedSocket = 3;
// The kernel's number (since 6.5), which older C headers lack.
constexpr int kPassPidfdOption = 76; // SO_PASSPIDFD
// More than any job passes; a larger count is not ours.
constexpr long kMostPassedSockets = 64;

// Reads errno when it is called, so it belongs right after the call that failed, before another
// one can overwrite the value.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

Expected<int> intOption(int socket, int option, const char* name)
{
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, option, &value, &size) != 0)
        return Expected<int>::failure(systemError(name));
    return value;
}

// systemd binds a socket below /var/run at the same name below /run, which the
// link /var/run names: the same socket file by another path.
bool sameSocketFile(const std::string& bound, const std::filesystem::path& path)
{
    struct stat boundFile { };
    struct stat expected { };
    return !bound.empty() && ::stat(bound.c_str(), &boundFile) == 0 && ::stat(path.c_str(), &expected) == 0
        && S_ISSOCK(boundFile.st_mode) && boundFile.st_dev == expected.st_dev
        && boundFile.st_ino == expected.st_ino;
}

} // namespace

Expected<bool> setListeningOptions(int socket)
{
    // The kernel names the sender only of what is sent after this is set: a
    // sender's pidfd names its process itself where the kernel has it; its pid elsewhere.
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return Expected<bool>::failure(systemError("SO_PASSCRED"));
    const bool pidfds = askForSenderPidfds(socket, true);
    // ENOPROTOOPT and EINVAL are taken to mean that the kernel lacks the option: the result is
    // then a success holding false, not a failure. The test reads the errno that
    // askForSenderPidfds left, so no other call may come between.
    if (!pidfds && errno != ENOPROTOOPT && errno != EINVAL)
        return Expected<bool>::failure(systemError("SO_PASSPIDFD"));
    return pidfds;
}

bool askForSenderPidfds(int socket, bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(socket, SOL_SOCKET, kPassPidfdOption, &value, sizeof value) == 0;
}

Expected<FileDescriptor> bindListeningSocket(const std::filesystem::path& path, uid_t owner)
{
    using Result = Expected<FileDescriptor>;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);

    struct stat existing { };
    // lstat does not follow links, so a symbolic link at the path counts as something that is not
    // a socket and is refused, whatever it points to.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return Result::failure(path.string() + " exists and is not a socket");
        if (::unlink(path.c_str()) != 0)
            return Result::failure(systemError("cannot remove stale socket " + path.string()));
    }

    auto address = SocketAddress::forPath(path);
    if (!address)
        return Result::failure(address.error());
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return Result::failure(systemError("socket"));
    // Nobody but the owner may connect, not even between bind and chown.
    const mode_t previous = ::umask(0177);
    // Under this umask the file is created with mode 0777 & ~0177 = 0600.
    const int bound
        = ::bind(socket.get(), static_cast<const sockaddr*>(address->address()), address->length());
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0)
        return Result::failure("bind " + path.string() + ": " + std::strerror(bindErrno));
    // The group id -1 leaves the file's group as it is.
    if (owner != ::geteuid() && ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        return Result::failure(systemError("chown " + path.string()));
    if (auto set = setListeningOptions(socket.get()); !set)
        return Result::failure(set.error());
    // Until this call a connect is refused, so a client cannot get in before the owner and the
    // options are set.
    if (::listen(socket.get(), SOMAXCONN) != 0)
        return Result::failure(systemError("listen"));
    return Result(std::move(socket));
}

Expected<void> checkListeningSocket(int socket, const std::filesystem::path& path)
{
    using Result = Expected<void>;
    struct stat info { };
    if (::fstat(socket, &info) != 0)
        return Result::failure(systemError("descriptor " + std::to_string(socket)));
    if (!S_ISSOCK(info.st_mode))
        return Result::failure("descriptor " + std::to_string(socket) + " is not a socket");
    auto domain = intOption(socket, SO_DOMAIN, "SO_DOMAIN");
    auto type = intOption(socket, SO_TYPE, "SO_TYPE");
    auto listening = intOption(socket, SO_ACCEPTCONN, "SO_ACCEPTCONN");
    for (const auto* option : { &domain, &type, &listening }) {
        if (!*option)
            return Result::failure(option->error());
    }
    if (*domain != AF_UNIX || *type != SOCK_STREAM || *listening == 0)
        return Result::failure(
            "descriptor " + std::to_string(socket) + " is not a listening unix stream socket");

    sockaddr_un bound {};
    socklen_t size = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return Result::failure(systemError("getsockname"));
    const std::size_t nameOffset = offsetof(sockaddr_un, sun_path);
    const std::string name
        = size > nameOffset ? std::string(bound.sun_path, ::strnlen(bound.sun_path, size - nameOffset)) : "";
    // A path too long for an address was bound through a folder descriptor of
    // the binding process; only its file name can be compared.
    const bool matches = path.string().size() < sizeof bound.sun_path
        ? name == path.string() || sameSocketFile(name, path)
        : name.starts_with("/proc/self/fd/") && name.ends_with("/" + path.filename().string());
    if (!matches)
        return Result::failure("descriptor " + std::to_string(socket) + " is bound to \"" + name
            + "\", not to " + path.string());
    return {};
}

std::vector<FileDescriptor> takePassedSockets()
{
    const char* countText = std::getenv("LISTEN_FDS");
    const char* pidText = std::getenv("LISTEN_PID");
    const std::string count = countText ? countText : "";
    const std::string pid = pidText ? pidText : "";
    // The values were copied into strings first, because unsetenv may invalidate what getenv
    // returned. The variables go even when the count is rejected below, so a second call finds
    // nothing.
    for (const char* name : { "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES" })
        ::unsetenv(name);

    std::vector<FileDescriptor> sockets;
    if (count.empty() || (!pid.empty() && pid != std::to_string(::getpid())))
        return sockets;
    char* end = nullptr;
    errno = 0;
    const long passed = std::strtol(count.c_str(), &end, 10);
    // The whole text must be a number: "2" passes, while "2x" stops at the x and yields no
    // sockets.
    if (errno != 0 || *end != '\0' || passed < 1 || passed > kMostPassedSockets)
        return sockets;
    // A count of 2 covers descriptors 3 and 4. A number that is not open fails F_GETFD and is
    // skipped, so the result can be shorter than the count.
    for (int fd = kFirstPassedSocket; fd < kFirstPassedSocket + passed; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
            continue;
        sockets.emplace_back(fd);
    }
    return sockets;
}

} // namespace orvane::xpc
