#include "platform/xpc/SocketIO.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "shared/WireCodec.h"

namespace orvane::xpc {

struct SocketAddress::Storage {
    sockaddr_un address {};
    socklen_t length = 0;
};

// The result owns its storage from the second line on, so each failure return frees it, and the
// folder descriptor if one was opened, through the destructor.
Expected<SocketAddress> SocketAddress::forPath(const std::filesystem::path& path)
{
    SocketAddress result;
    result.m_storage = new Storage;
    result.m_storage->address.sun_family = AF_UNIX;
    std::string text = path.string();
    // The comparison is >= because the terminator needs a byte too: with the 108 bytes Linux gives
    // sun_path, 107 characters fit and 108 do not.
    if (text.size() >= sizeof(result.m_storage->address.sun_path)) {
        result.m_folderFd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (result.m_folderFd < 0)
            return Expected<SocketAddress>::failure(
                "cannot open " + path.parent_path().string() + ": " + std::strerror(errno));
        // The kernel resolves this short name through the open folder descriptor, so it works only
        // in this process and only while m_folderFd stays open. A file name that is itself too
        // long still fails.
        text = "/proc/self/fd/" + std::to_string(result.m_folderFd) + "/" + path.filename().string();
        if (text.size() >= sizeof(result.m_storage->address.sun_path))
            return Expected<SocketAddress>::failure("socket name too long: " + path.string());
    }
    std::memcpy(result.m_storage->address.sun_path, text.c_str(), text.size() + 1);
    result.m_storage->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
}

// The source is left with a null pointer and -1, so its destructor releases nothing. Its address()
// and length() must not be called afterwards.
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
constexpr std::size_t kReadBufferSize = 64 * 1024;
}

FrameReader::FrameReader(int fd)
    : m_fd(fd)
    , m_buffer(kReadBufferSize)
{
}

ssize_t FrameReader::receive(
    std::uint8_t* out, std::size_t size, const Deadline& deadline, std::string& error)
{
    for (;;) {
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            pollfd p { m_fd, POLLIN, 0 };
            int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                error = ready == 0 ? "frame not completed in time"
                                   : std::string("poll: ") + std::strerror(errno);
                return -1;
            }
        }
        ssize_t got = ::recv(m_fd, out, size, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        // Waits in poll, not in recv: the kernel wakes a reader blocked in
        // recv also when the peer takes what we sent (room to write again),
        // so every request would cost a wake-up before its reply's.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deadline) {
            pollfd p { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        if (got < 0)
            error = std::string("read: ") + std::strerror(errno);
        return got;
    }
}

ReadResult FrameReader::next(std::size_t limit, std::optional<std::chrono::milliseconds> stallLimit)
{
    // An empty route turns off the handling of output parts, so they arrive as ordinary frames.
    return next(limit, stallLimit, {});
}

ReadResult FrameReader::next(
    std::size_t limit, std::optional<std::chrono::milliseconds> stallLimit, const PartRoute& route)
{
    // The status starts as failed, so the early returns below need to set only the error text.
    ReadResult result;
    Deadline deadline;
    // Sets the deadline once per frame; later bytes do not move it, so a sender that trickles
    // cannot stretch the limit.
    auto startClock = [&] {
        if (stallLimit && !deadline)
            deadline = std::chrono::steady_clock::now() + *stallLimit;
    };
    // Leftover bytes mean that the next frame has already started, so its time runs from now.
    if (hasBuffered())
        startClock();

    // The header, from what has arrived and what arrives next.
    while (m_end - m_start < wire::kFrameHeaderSize) {
        // Moves a partial header to the front: bytes at 100 to 102 go to 0 to 2. Without this the
        // free space could shrink to nothing, and a recv of size 0 returns 0, which would look
        // like a closed connection.
        if (m_start > 0) {
            std::copy(m_buffer.begin() + m_start, m_buffer.begin() + m_end, m_buffer.begin());
            m_end -= m_start;
            m_start = 0;
        }
        ssize_t got = receive(m_buffer.data() + m_end, m_buffer.size() - m_end, deadline, result.error);
        if (got < 0)
            return result;
        if (got == 0) {
            // After the move above, m_end is 0 only when no byte of a new frame has come, which
            // makes this an orderly end.
            if (m_end == 0) {
                result.status = ReadStatus::closed;
            } else {
                result.error = "connection closed in the middle of a frame";
            }
            return result;
        }
        m_end += static_cast<std::size_t>(got);
        startClock();
    }
    std::span<const std::uint8_t, wire::kFrameHeaderSize> header(
        m_buffer.data() + m_start, wire::kFrameHeaderSize);
    // The length is checked against `limit` before memory is set aside for the payload.
    auto length = wire::payloadLength(header, limit);
    if (!length) {
        result.error = length.error();
        return result;
    }
    m_start += wire::kFrameHeaderSize;

    // A part's head arrives with its length; its bytes go where they belong.
    if (route) {
        // Cut at the frame's length, so bytes of a following frame are not taken for part of this
        // one.
        std::span<const std::uint8_t> buffered(m_buffer.data() + m_start, std::min(*length, m_end - m_start));
        auto head = wire::isOutputPart(buffered) ? wire::decodeOutputPartHead(buffered)
                                                 : Expected<wire::OutputPartHead>::failure("");
        // The route is asked only when the size in the head agrees with the frame's length.
        // Otherwise target stays null and the payload is read as a plain frame below, with m_start
        // still at its first byte.
        std::string* target
            = head && head->size == *length - head->headSize ? route(head->id, head->size) : nullptr;
        if (target) {
            const std::size_t offset = target->size();
            target->resize(offset + head->size);
            // The head is not copied. For a frame of 1000 bytes with a 20-byte head and 300 bytes
            // buffered, 280 go to the text now and the loop receives the other 700.
            std::size_t have = buffered.size() - head->headSize;
            std::copy_n(buffered.begin() + static_cast<std::ptrdiff_t>(head->headSize), have,
                target->begin() + static_cast<std::ptrdiff_t>(offset));
            m_start += buffered.size();
            if (m_start == m_end)
                m_start = m_end = 0;
            while (have < head->size) {
                ssize_t got = receive(reinterpret_cast<std::uint8_t*>(target->data()) + offset + have,
                    head->size - have, deadline, result.error);
                if (got <= 0) {
                    if (got == 0)
                        result.error = "connection closed in the middle of a frame";
                    // Takes the unfinished part off again, so the text ends where it did before
                    // the call.
                    target->resize(offset);
                    return result;
                }
                have += static_cast<std::size_t>(got);
            }
            result.status = ReadStatus::part;
            return result;
        }
    }

    result.payload.resize(*length);
    std::size_t have = std::min(*length, m_end - m_start);
    std::copy_n(m_buffer.begin() + m_start, have, result.payload.begin());
    m_start += have;
    if (m_start == m_end)
        m_start = m_end = 0;
    // Asks for no more than this frame still lacks, so a following frame is left in the socket. An
    // empty payload skips the loop and is still a valid frame.
    while (have < *length) {
        ssize_t got = receive(result.payload.data() + have, *length - have, deadline, result.error);
        if (got <= 0) {
            if (got == 0)
                result.error = "connection closed in the middle of a frame";
            return result;
        }
        have += static_cast<std::size_t>(got);
    }
    result.status = ReadStatus::frame;
    return result;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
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

namespace {

// Sends what is left after each partial send; the first send with `flags`.
bool sendParts(int fd, msghdr& message, int flags)
{
    while (message.msg_iovlen > 0) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        flags = 0;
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

SendResult sendFrame(int fd, std::span<const std::uint8_t> head, std::string_view tail, int flags)
{
    auto header = wire::frameHeader(head.size() + tail.size());
    iovec parts[3]
        = { { header.data(), header.size() }, { const_cast<std::uint8_t*>(head.data()), head.size() },
              { const_cast<char*>(tail.data()), tail.size() } };
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = tail.empty() ? 2 : 3;
    if (sendParts(fd, message, flags))
        return SendResult::sent;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::wouldBlock : SendResult::failed;
}

} // namespace

bool writeFrame(int fd, std::span<const std::uint8_t> head, std::string_view tail)
{
    return sendFrame(fd, head, tail, 0) == SendResult::sent;
}

SendResult writeFrameUnlessFull(int fd, std::span<const std::uint8_t> head, std::string_view tail)
{
    return sendFrame(fd, head, tail, MSG_DONTWAIT);
}

} // namespace orvane::xpc
