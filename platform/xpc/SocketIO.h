#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "shared/Expected.h"
#include "shared/HelperToolProtocol.h"

// Unix-socket plumbing shared by both ends of the transport.
namespace orvane::xpc {

// A socket address for `path`, also for paths longer than sun_path: those are
// reached through an O_PATH descriptor of the folder, which `folderFd` keeps
// open until the bind or connect is done.
class SocketAddress {
public:
    static Expected<SocketAddress> forPath(const std::filesystem::path& path);
    SocketAddress(SocketAddress&& other) noexcept;
    SocketAddress& operator=(SocketAddress&&) = delete;
    ~SocketAddress();

    const void* address() const;
    unsigned length() const;

private:
    SocketAddress() = default;
    struct Storage;
    Storage* m_storage = nullptr;
    int m_folderFd = -1;
};

enum class ReadStatus { frame, part, closed, failed };

struct ReadResult {
    ReadStatus status = ReadStatus::failed;
    Bytes payload;
    std::string error;
};

// Reads frames from one connected socket, taking as many bytes per read as
// have arrived, so a small message costs one system call.
class FrameReader {
public:
    explicit FrameReader(int fd);

    // Waits without limit for a frame's first byte; once a frame has started,
    // the rest must arrive within `stallLimit` (a stalled sender loses its
    // connection, nobody else waits for it).
    ReadResult next(std::size_t limit, std::optional<std::chrono::milliseconds> stallLimit);
    // The same, except that the bytes of an output part whose id `route`
    // knows are received straight onto the end of the text it names (status
    // `part`, no payload). A part it does not know is read as a frame.
    using PartRoute = std::function<std::string*(std::uint64_t id, std::size_t size)>;
    ReadResult next(
        std::size_t limit, std::optional<std::chrono::milliseconds> stallLimit, const PartRoute& route);
    // True when bytes of a further frame have already arrived.
    bool hasBuffered() const { return m_start < m_end; }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // Receives into `out`; 0 at the end of the stream, -1 on failure.
    ssize_t receive(std::uint8_t* out, std::size_t size, const Deadline& deadline, std::string& error);

    int m_fd;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

// Writes the whole buffer; false when the peer is gone.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);
// Writes the length header and the payload (`head` then `tail`), without
// copying the payload.
bool writeFrame(int fd, std::span<const std::uint8_t> head, std::string_view tail = {});
enum class SendResult { sent, wouldBlock, failed };
// The same, except that nothing is written when the socket has no room for
// the first bytes (`wouldBlock`). A frame the kernel takes in one piece, as it
// does a small one, thus never waits.
SendResult writeFrameUnlessFull(int fd, std::span<const std::uint8_t> head, std::string_view tail = {});

} // namespace orvane::xpc
