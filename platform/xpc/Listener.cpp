#include "Listener.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SocketIO.h"
#include "WireCodec.h"

namespace orvane::xpc {

namespace {
constexpr std::size_t kLargeReply = 1u << 20;
}

Listener::Listener(Options options)
    : m_options(std::move(options))
{
}

Listener::~Listener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Listener::log(const std::string& text) const
{
    if (m_options.log)
        m_options.log(text);
}

Expected<bool> Listener::bind()
{
    using Result = Expected<bool>;
    const auto& path = m_options.socketPath;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return Result::failure(path.string() + " exists and is not a socket");
        if (::unlink(path.c_str()) != 0)
            return Result::failure("cannot remove stale socket " + path.string() + ": " + std::strerror(errno));
    }

    auto address = SocketAddress::forPath(path);
    if (!address)
        return Result::failure(address.error());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return Result::failure(std::string("socket: ") + std::strerror(errno));
    // Nobody but the owner may connect, not even between bind and chmod.
    mode_t previous = ::umask(0177);
    int bound = ::bind(m_fd, static_cast<const sockaddr*>(address->address()), address->length());
    int bindErrno = errno;
    ::umask(previous);
    if (bound != 0)
        return Result::failure("bind " + path.string() + ": " + std::strerror(bindErrno));
    if (m_options.clientUid != ::geteuid() && ::chown(path.c_str(), m_options.clientUid, static_cast<gid_t>(-1)) != 0)
        return Result::failure("chown " + path.string() + ": " + std::strerror(errno));
    if (::listen(m_fd, SOMAXCONN) != 0)
        return Result::failure(std::string("listen: ") + std::strerror(errno));
    return true;
}

void Listener::resume()
{
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS
                || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED)
                    ::usleep(10000);
                continue;
            }
            log(std::string("accept failed: ") + std::strerror(errno));
            return;
        }
        if (m_open.load() >= m_options.maxConnections) {
            log("too many open connections; refusing one");
            ::close(fd);
            continue;
        }
        ++m_open;
        try {
            std::thread([this, fd] {
                serve(fd);
                ::close(fd);
                --m_open;
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            --m_open;
        }
    }
}

void Listener::serve(int fd)
{
    // Refused peers get no reply at all and nothing is read from them.
    if (!m_delegate || !m_exported || !m_delegate->shouldAcceptNewConnection(*this, fd))
        return;
    std::mutex writeMutex;
    bool writable = true;
    FrameReader reader(fd);
    for (;;) {
        ReadResult frame = reader.next(wire::kMaxRequestFrame, m_options.stallLimit);
        if (frame.status == ReadStatus::closed)
            return;
        if (frame.status == ReadStatus::failed) {
            log("closing connection: " + frame.error);
            return;
        }
        auto request = wire::decodeRequest(frame.payload);
        if (!request) {
            log("closing connection: " + request.error());
            return;
        }
        bool large = false;
        wire::dispatch(std::move(*request), *m_exported, [&](wire::Reply reply) {
            std::lock_guard lock(writeMutex);
            auto encoded = wire::encodeReplyFrame(std::move(reply));
            large = encoded.head.size() + encoded.tail.size() > kLargeReply;
            if (writable)
                writable = writeFrame(fd, encoded.head, encoded.tail);
        });
        // Give the memory of a large reply back rather than keep it while idle.
        if (large)
            ::malloc_trim(0);
        if (!writable)
            return;
    }
}

} // namespace orvane::xpc
