#include "SocketIO.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "WireCodec.h"

namespace orvane::xpc {

struct SocketAddress::Storage {
    sockaddr_un address {};
    socklen_t length = 0;
};

Expected<SocketAddress> SocketAddress::forPath(const std::filesystem::path& path)
{
    SocketAddress result;
    result.m_storage = new Storage;
    result.m_storage->address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof(result.m_storage->address.sun_path)) {
        result.m_folderFd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (result.m_folderFd < 0)
            return Expected<SocketAddress>::failure(
                "cannot open " + path.parent_path().string() + ": " + std::strerror(errno));
        text = "/proc/self/fd/" + std::to_string(result.m_folderFd) + "/" + path.filename().string();
        if (text.size() >= sizeof(result.m_storage->address.sun_path))
            return Expected<SocketAddress>::failure("socket name too long: " + path.string());
    }
    std::memcpy(result.m_storage->address.sun_path, text.c_str(), text.size() + 1);
    result.m_storage->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
}

SocketAddress::SocketAddress(SocketAddress&& other) noexcept
    : m_storage(std::exchange(other.m_storage, nullptr))
    , m_folderFd(std::exchange(other.m_folderFd, -1))
{
}

SocketAddress::~SocketAddress()
{
    delete m_storage;
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

const void* SocketAddress::address() const
{
    return &m_storage->address;
}

unsigned SocketAddress::length() const
{
    return m_storage->length;
}

namespace {

// Reads exactly `size` bytes. `deadline` none: wait for ever.
ReadStatus readExactly(int fd, std::uint8_t* out, std::size_t size, std::optional<std::chrono::milliseconds> stallLimit,
    bool mayCloseCleanly, std::string& error)
{
    std::size_t done = 0;
    const auto deadline = stallLimit ? std::optional(std::chrono::steady_clock::now() + *stallLimit) : std::nullopt;
    while (done < size) {
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd p { fd, POLLIN, 0 };
            int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                error = ready == 0 ? "frame not completed in time" : std::string("poll: ") + std::strerror(errno);
                return ReadStatus::failed;
            }
        }
        ssize_t got = ::recv(fd, out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("read: ") + std::strerror(errno);
            return ReadStatus::failed;
        }
        if (got == 0) {
            if (done == 0 && mayCloseCleanly)
                return ReadStatus::closed;
            error = "connection closed in the middle of a frame";
            return ReadStatus::failed;
        }
        done += static_cast<std::size_t>(got);
    }
    return ReadStatus::frame;
}

} // namespace

ReadResult readFrame(int fd, std::size_t limit, std::optional<std::chrono::milliseconds> stallLimit)
{
    ReadResult result;
    std::array<std::uint8_t, wire::kFrameHeaderSize> header {};
    // The first byte may take for ever (an idle connection); the rest may not.
    result.status = readExactly(fd, header.data(), 1, std::nullopt, true, result.error);
    if (result.status != ReadStatus::frame)
        return result;
    result.status = readExactly(fd, header.data() + 1, header.size() - 1, stallLimit, false, result.error);
    if (result.status != ReadStatus::frame)
        return result;
    auto length = wire::payloadLength(header, limit);
    if (!length) {
        result.status = ReadStatus::failed;
        result.error = length.error();
        return result;
    }
    result.payload.resize(*length);
    result.status = readExactly(fd, result.payload.data(), *length, stallLimit, false, result.error);
    return result;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace orvane::xpc

namespace orvane::xpc {

bool writeFrame(int fd, std::span<const std::uint8_t> head, std::string_view tail)
{
    auto header = wire::frameHeader(head.size() + tail.size());
    iovec parts[3] = { { header.data(), header.size() }, { const_cast<std::uint8_t*>(head.data()), head.size() },
        { const_cast<char*>(tail.data()), tail.size() } };
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = tail.empty() ? 2 : 3;
    // Sends what is left after each partial send.
    while (message.msg_iovlen > 0) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto done = static_cast<std::size_t>(sent);
        while (message.msg_iovlen > 0 && done >= message.msg_iov->iov_len) {
            done -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + done;
            message.msg_iov->iov_len -= done;
        }
    }
    return true;
}

} // namespace orvane::xpc
