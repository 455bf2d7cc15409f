// The TCP socket stream against a loopback peer: creation, bytes both ways,
// waiting for input, a peer that closes, resets or goes away, reconnection
// when it comes back, and a peer that takes nothing (aErrBusy).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "aStream.h"
#include "silent_tcp_port.h"
#include "tcp_peer.h"
#include "unix_time.h"

namespace {

class SocketStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), peer.port(), &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(peer.Accept());
    }
    void TearDown() override
    {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }
    aErr Send(const std::string& text)
    {
        return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // Reads count bytes, waiting for input between tries; "" on a failure.
    std::string Receive(size_t count, uint32_t timeoutMS = 2000)
    {
        std::vector<uint8_t> buffer(count);
        uint64_t deadline = aTime_GetMSTicks() + timeoutMS;
        while (aTime_GetMSTicks() < deadline) {
            aErr err = aStream_Read(stream, buffer.data(), count);
            if (err == aErrNone)
                return std::string(buffer.begin(), buffer.end());
            if (err != aErrNotReady)
                return "";
            aStream_WaitReadable(stream, 50);
        }
        return "";
    }

    TcpPeer peer;
    aStream* stream = nullptr;
};

TEST(SocketStreamCreate, RefusedOrBadArgumentsLeaveNoStream)
{
    aStream* stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), TcpPeer::ClosedPort(), &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), 1, nullptr), aErrResource);
}

TEST(SocketStreamCreate, APeerThatDropsTheConnectRequestIsGivenUpInTime)
{
    // No answer at all to the SYN: the kernel alone would retry for minutes.
    SilentTcpPort silent;
    ASSERT_TRUE(silent.ok()) << silent.error();
    aStream* stream = reinterpret_cast<aStream*>(0x1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), silent.port(), &stream), aErrResource);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(stream, nullptr);
    EXPECT_GE(took, std::chrono::milliseconds(aSOCKET_CONNECT_TIMEOUT_MS - 100));
    EXPECT_LT(took, std::chrono::milliseconds(aSOCKET_CONNECT_TIMEOUT_MS + 3000));
}

TEST_F(SocketStream, BytesGoBothWaysUnchanged)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    ASSERT_EQ(Send(all), aErrNone);
    ASSERT_EQ(Send("!"), aErrNone);  // one byte: the put path
    EXPECT_EQ(peer.Read(257), all + "!");
    ASSERT_TRUE(peer.Write(all));
    EXPECT_EQ(Receive(256), all);
}

TEST_F(SocketStream, GetWithNothingReceivedIsNotReadyAtOnce)
{
    uint8_t byte = 0;
    uint64_t start = aTime_GetMSTicks();
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_LT(aTime_GetMSTicks() - start, 500u);
}

TEST_F(SocketStream, WaitEndsWhenInputComesOrTimesOut)
{
    uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_WaitReadable(stream, 80), aErrTimeout);
    uint64_t waited = aTime_GetMSTicks() - start;
    EXPECT_GE(waited, 70u);
    EXPECT_LT(waited, 1000u);

    std::thread late([&] {
        aTime_MSSleep(50);
        peer.Write("xy");
    });
    start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);
    EXPECT_LT(aTime_GetMSTicks() - start, 2000u);
    late.join();
    uint8_t byte = 0;
    ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'x');
    // The second byte sits in the stream's own buffer: no waiting for it.
    start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);
    EXPECT_LT(aTime_GetMSTicks() - start, 100u);
    ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'y');
}

TEST_F(SocketStream, PeerCloseIsNotReadyForGetsAndVisibleToTheWait)
{
    ASSERT_TRUE(peer.Write("last"));
    peer.Close();
    // Bytes sent before the close still arrive.
    EXPECT_EQ(Receive(4), "last");
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_WaitReadable(stream, 2000), aErrConnection);
    EXPECT_LT(aTime_GetMSTicks() - start, 500u) << "a closed peer is reported at once";
}

TEST_F(SocketStream, WritesReconnectAfterThePeerClosed)
{
    peer.Close();
    // The first write after the close may still be taken by the kernel; the
    // peer's reset then makes a later one fail and reconnect.
    bool reconnected = false;
    for (int i = 0; i < 20 && !reconnected; i++) {
        EXPECT_EQ(Send("ping"), aErrNone) << "write " << i;
        reconnected = peer.Accept(50);
    }
    ASSERT_TRUE(reconnected);
    ASSERT_EQ(Send("after"), aErrNone);
    // The write that met the broken connection is sent again on the new one,
    // so "ping" may come first; nothing else may.
    std::string got = peer.ReadAvailable(300);
    EXPECT_TRUE(got == "after" || got == "pingafter") << got;
    EXPECT_EQ(aStream_WaitReadable(stream, 20), aErrTimeout) << "the new connection is live";
    ASSERT_TRUE(peer.Write("back"));
    EXPECT_EQ(Receive(4), "back");
}

TEST_F(SocketStream, GetReconnectsAfterAReset)
{
    peer.Reset();
    // The reset reaches the reader, which connects again at once.
    uint8_t byte = 0;
    uint64_t deadline = aTime_GetMSTicks() + 2000;
    bool accepted = false;
    while (!accepted && aTime_GetMSTicks() < deadline) {
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
        accepted = peer.Accept(10);
    }
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(peer.Pending(100)) << "one reset, one reconnection";
    ASSERT_TRUE(peer.Write("z"));
    EXPECT_EQ(Receive(1), "z");
    ASSERT_EQ(Send("ok"), aErrNone);
    EXPECT_EQ(peer.Read(2), "ok");
}

TEST_F(SocketStream, PeerGoneForGoodEndsInConnectionErrors)
{
    peer.StopListening();
    peer.Reset();
    uint8_t byte = 0;
    aErr err = aErrNone;
    uint64_t deadline = aTime_GetMSTicks() + 2000;
    do {
        err = aStream_Read(stream, &byte, 1);
    } while (err == aErrNotReady && aTime_GetMSTicks() < deadline);
    EXPECT_EQ(err, aErrConnection) << "the reconnection was refused";
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
    EXPECT_EQ(Send("x"), aErrConnection);
    EXPECT_EQ(aStream_WaitReadable(stream, 1000), aErrConnection);
}

TEST_F(SocketStream, WriteToAPeerThatTakesNothingIsBusyAfterTenAttempts)
{
    // The peer never reads: once the kernel buffers are full every send
    // takes nothing, and ten attempts 60 ms apart end the write.
    std::vector<uint8_t> big(32u << 20, 0x5A);
    uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_Write(stream, big.data(), big.size()), aErrBusy);
    uint64_t elapsed = aTime_GetMSTicks() - start;
    EXPECT_GE(elapsed, 9u * aSOCKET_RETRY_DELAY_MS);
    EXPECT_LT(elapsed, 3000u);
}

}  // namespace
