// Bytes as they arrive on a connection, read frame by frame until the stream
// ends; the first byte picks the frame limit and whether output parts go
// straight onto a text. Every frame is whole and within the limit, and
// a text holds only the parts that arrived whole.
#include <chrono>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/xpc/SocketIO.h"
#include "shared/WireCodec.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Everything must fit in the socket's buffer, written before the reading starts.
    if (size == 0 || size > 64 * 1024)
        return 0;
    const std::size_t limit = (data[0] & 1) ? 64 : wire::kMaxRequestFrame;
    const bool routeParts = (data[0] & 2) != 0;
    int fds[2];
    FUZZ_REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    FUZZ_REQUIRE(xpc::writeAll(fds[1], fuzz::bytesOf(data + 1, size - 1)));
    ::close(fds[1]);

    std::string output;
    std::size_t routed = 0;
    std::size_t announced = 0;
    const xpc::FrameReader::PartRoute route = [&](std::uint64_t id, std::size_t partSize) -> std::string* {
        if (id % 2 != 0)
            return nullptr;
        announced = partSize;
        return &output;
    };
    xpc::FrameReader reader(fds[0]);
    std::size_t taken = 0;
    for (;;) {
        const auto result = routeParts ? reader.next(limit, 1s, route) : reader.next(limit, 1s);
        if (result.status == xpc::ReadStatus::closed || result.status == xpc::ReadStatus::failed)
            break;
        if (result.status == xpc::ReadStatus::part)
            routed += announced;
        if (result.status == xpc::ReadStatus::frame) {
            FUZZ_REQUIRE(result.payload.size() <= limit);
            taken += wire::kFrameHeaderSize + result.payload.size();
        }
        FUZZ_REQUIRE(taken <= size - 1);
    }
    // The text holds whole parts only: one cut short is taken off again.
    FUZZ_REQUIRE(output.size() == routed);
    ::close(fds[0]);
    return 0;
}
