#include <gtest/gtest.h>

#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/xpc/SocketIO.h"
#include "shared/WireCodec.h"

namespace orvane::xpc {
namespace {

using namespace std::chrono_literals;

class FrameReaderTest : public ::testing::Test {
protected:
    // A stream socket keeps no message boundaries, so two writes may arrive as one read and one
    // write as several.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds), 0); }
    void TearDown() override
    {
        ::close(m_fds[0]);
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void send(const Bytes& bytes) { ASSERT_TRUE(writeAll(m_fds[1], bytes)); }
    void closeWriter()
    {
        ::close(m_fds[1]);
        // Tells TearDown that this end is closed. Closing the number twice could hit a descriptor
        // opened in the meantime.
        m_fds[1] = -1;
    }
    int reading() const { return m_fds[0]; }

private:
    int m_fds[2] = { -1, -1 };
};

TEST_F(FrameReaderTest, SeveralFramesInOneWriteAndOneFrameInPieces)
{
    FrameReader reader(reading());
    Bytes both = wire::frame({ 1, 2, 3 });
    Bytes second = wire::frame({ 4 });
    both.insert(both.end(), second.begin(), second.end());
    // Both frames may come in with a single read, so the reader has to keep the second for the
    // next call.
    send(both);
    auto first = reader.next(1024, 1s);
    ASSERT_EQ(first.status, ReadStatus::frame) << first.error;
    EXPECT_EQ(first.payload, (Bytes { 1, 2, 3 }));
    // Such kept bytes no longer show up when the socket is polled, so callers need this to know
    // that a frame may be waiting.
    EXPECT_TRUE(reader.hasBuffered());
    auto next = reader.next(1024, 1s);
    ASSERT_EQ(next.status, ReadStatus::frame);
    EXPECT_EQ(next.payload, (Bytes { 4 }));
    EXPECT_FALSE(reader.hasBuffered());

    // Header and payload split across writes, and a payload larger than the buffer.
    Bytes large(300 * 1024, 7);
    Bytes framed = wire::frame(large);
    // Two bytes are only half of the length field.
    send(Bytes(framed.begin(), framed.begin() + 2));
    // 300 KiB may not fit into the socket's buffer, so the writer needs its own thread while this
    // one reads. The pause makes it likely that the reader is already waiting on the incomplete
    // header.
    std::thread rest([&] {
        std::this_thread::sleep_for(20ms);
        send(Bytes(framed.begin() + 2, framed.end()));
    });
    auto big = reader.next(1 << 20, 5s);
    // Join before the ASSERT: returning with a thread still joinable would end the whole program.
    rest.join();
    ASSERT_EQ(big.status, ReadStatus::frame) << big.error;
    EXPECT_EQ(big.payload, large);
}

// Parts whose id the route knows land on the end of its text, also when they
// arrive in pieces; others are read as frames; a stream cut short keeps nothing.
TEST_F(FrameReaderTest, PartsAreReceivedOntoTheirText)
{
    // The encoder returns the head and the text bytes apart; they form one payload and are joined
    // before framing.
    auto partFrame = [](std::uint64_t id, const std::string& bytes) {
        auto encoded = wire::encodeReplyFrame({ id, { bytes }, std::nullopt, true });
        Bytes payload = encoded.head;
        payload.insert(payload.end(), encoded.tail.begin(), encoded.tail.end());
        return wire::frame(payload);
    };
    std::string text = "so far:";
    // A null pointer means that the id is unknown, and the bytes then come back as an ordinary
    // frame.
    auto route = [&](std::uint64_t id, std::size_t) { return id == 7 ? &text : nullptr; };
    FrameReader reader(reading());

    const std::string large(200 * 1024, 'q');
    Bytes both = partFrame(7, "ab");
    Bytes second = partFrame(7, large);
    both.insert(both.end(), second.begin(), second.end());
    // The cut at 70 KiB falls inside the second part, behind its header and behind the whole of
    // the first.
    send(Bytes(both.begin(), both.begin() + 70 * 1024));
    std::thread rest([&] {
        std::this_thread::sleep_for(20ms);
        send(Bytes(both.begin() + 70 * 1024, both.end()));
    });
    EXPECT_EQ(reader.next(1 << 20, 5s, route).status, ReadStatus::part);
    EXPECT_EQ(reader.next(1 << 20, 5s, route).status, ReadStatus::part);
    rest.join();
    EXPECT_EQ(text, "so far:ab" + large);

    const Bytes stranger = partFrame(8, "xy");
    send(stranger);
    auto unknown = reader.next(1 << 20, 5s, route);
    ASSERT_EQ(unknown.status, ReadStatus::frame) << unknown.error;
    // The reader had to look into the payload to find the id, yet the frame must come back
    // complete, missing only its header.
    EXPECT_EQ(unknown.payload, Bytes(stranger.begin() + wire::kFrameHeaderSize, stranger.end()));

    const Bytes cut = partFrame(7, large);
    // One byte is missing at the end. Whatever was already appended to the text has to be taken
    // off again, so that it reads as before.
    send(Bytes(cut.begin(), cut.end() - 1));
    closeWriter();
    EXPECT_EQ(reader.next(1 << 20, 5s, route).status, ReadStatus::failed);
    EXPECT_EQ(text, "so far:ab" + large);
}

TEST_F(FrameReaderTest, FailuresAndTheCleanEnd)
{
    {
        FrameReader reader(reading());
        // Announces nine bytes and sends one, so the reader waits out its 100 ms.
        send({ 0, 0, 0, 9, 1 });
        auto stalled = reader.next(1024, 100ms);
        EXPECT_EQ(stalled.status, ReadStatus::failed);
        EXPECT_NE(stalled.error.find("in time"), std::string::npos);
    }
    {
        FrameReader reader(reading());
        // The length is 0x100001, or 1048577, against a limit of 1024. No payload follows, so the
        // refusal must come from the header alone.
        send({ 0, 0x10, 0, 1 });
        auto tooLarge = reader.next(1024, 1s);
        EXPECT_EQ(tooLarge.status, ReadStatus::failed);
        EXPECT_NE(tooLarge.error.find("over the limit"), std::string::npos);
    }
    FrameReader reader(reading());
    send(wire::frame({ 5 }));
    // Closing between two frames is a regular end: the frame already sent is still delivered, and
    // only then does the reader report closed.
    closeWriter();
    EXPECT_EQ(reader.next(1024, 1s).status, ReadStatus::frame);
    EXPECT_EQ(reader.next(1024, 1s).status, ReadStatus::closed);
}

TEST_F(FrameReaderTest, EndInTheMiddleOfAFrameIsAFailure)
{
    FrameReader reader(reading());
    send({ 0, 0, 0, 3, 1 });
    closeWriter();
    // No waiting time is given, so the answer has to come from the closed socket. One of three
    // announced bytes has arrived, which makes this end a failure.
    auto cut = reader.next(1024, std::nullopt);
    EXPECT_EQ(cut.status, ReadStatus::failed);
    EXPECT_NE(cut.error.find("middle of a frame"), std::string::npos);
}

} // namespace
} // namespace orvane::xpc
