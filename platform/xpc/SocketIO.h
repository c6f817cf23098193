#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Expected.h"
#include "HelperToolProtocol.h"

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

enum class ReadStatus { frame, closed, failed };

struct ReadResult {
    ReadStatus status = ReadStatus::failed;
    Bytes payload;
    std::string error;
};

// Reads one frame. Waits without limit for its first byte; once a frame has
// started, the rest must arrive within `stallLimit` (a stalled sender loses
// its connection, nobody else waits for it).
ReadResult readFrame(int fd, std::size_t limit, std::optional<std::chrono::milliseconds> stallLimit);
// Writes the whole buffer; false when the peer is gone.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);
// Writes the length header and the payload (`head` then `tail`), without
// copying the payload.
bool writeFrame(int fd, std::span<const std::uint8_t> head, std::string_view tail = {});

} // namespace orvane::xpc
