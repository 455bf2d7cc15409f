// One socket stream used by a reader thread and a writer thread at once, as a
// link uses it: bytes flow both ways intact, and when the peer resets the
// connection under both of them, exactly one reconnection is made.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aStream.h"
#include "tcp_peer.h"
#include "unix_streamsocket.h"
#include "unix_time.h"

namespace {

// Counts the results one thread saw.
struct Results {
    // Guards counts; Add runs on a worker thread and the test reads the map afterwards.
    std::mutex lock;
    std::map<aErr, int> counts;
    void Add(aErr err)
    {
        std::lock_guard<std::mutex> hold(lock);
        counts[err]++;
    }
    // Sums the counts of results not in allowed; with counts {aErrNone: 5, aErrTimeout: 2} and
    // allowed {aErrNone} it returns 2.
    int Others(std::initializer_list<aErr> allowed)
    {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (auto& [err, count] : counts) {
            bool ok = false;
            for (aErr a : allowed)
                ok = ok || a == err;
            if (!ok)
                n += count;
        }
        return n;
    }
};

// Formats each result as "code:count " for a failing assertion's message.
std::string Describe(Results& r)
{
    std::lock_guard<std::mutex> hold(r.lock);
    std::string out;
    for (auto& [err, count] : r.counts)
        out += std::to_string(err) + ":" + std::to_string(count) + " ";
    return out;
}

TEST(SocketStreamThreads, ReaderAndWriterShareTheStream)
{
    TcpPeer peer;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), peer.port(), &stream), aErrNone);
    ASSERT_TRUE(peer.Accept());

    // 300 packets of 30 bytes each way.
    std::string out, in;
    // 9000 bytes each way, in different patterns, so lost, repeated or reordered bytes change the
    // compared strings.
    for (int i = 0; i < 300 * 30; i++) {
        out.push_back(static_cast<char>(i * 7));
        in.push_back(static_cast<char>(i * 13 + 1));
    }
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        for (size_t at = 0; at < out.size(); at += 30) {
            if (aStream_Write(stream, reinterpret_cast<const uint8_t*>(out.data() + at), 30) != aErrNone)
                failed = true;
        }
    });
    std::string received;
    std::thread reader([&] {
        uint64_t deadline = aTime_GetMSTicks() + 10000;
        uint8_t packet[30];
        while (received.size() < in.size() && aTime_GetMSTicks() < deadline) {
            // Only aErrNone appends, and it appends all 30 bytes; the test expects a successful
            // read to fill the whole buffer.
            aErr err = aStream_Read(stream, packet, sizeof packet);
            if (err == aErrNone)
                received.append(reinterpret_cast<char*>(packet), sizeof packet);
            else if (err == aErrNotReady)
                aStream_WaitReadable(stream, 100);
            else
                failed = true;
        }
    });
    // The peer's write and read overlap with both threads, so data moves both ways at once.
    ASSERT_TRUE(peer.Write(in));
    std::string echoed = peer.Read(out.size(), 10000);
    writer.join();
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(echoed, out);
    EXPECT_EQ(received, in);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(SocketStreamThreads, ResetUnderBothThreadsGivesOneReconnection)
{
    constexpr int kResets = 10;
    TcpPeer peer;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), peer.port(), &stream), aErrNone);
    ASSERT_TRUE(peer.Accept());

    std::atomic<bool> stop{false};
    Results readResults, writeResults;
    std::thread writer([&] {
        const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
        while (!stop) {
            writeResults.Add(aStream_Write(stream, ping, sizeof ping));
            aTime_MSSleep(1);
        }
    });
    std::thread reader([&] {
        uint8_t byte;
        while (!stop) {
            aErr err = aStream_Read(stream, &byte, 1);
            readResults.Add(err);
            // After a failed read the wait's result is also recorded and must be in the allowed
            // set.
            if (err != aErrNone)
                readResults.Add(aStream_WaitReadable(stream, 20));
        }
    });

    // The peer drains what comes, answers now and then, and resets the
    // connection several times; each reset must bring exactly one new one.
    int connections = 1;
    bool extra = false;
    for (int round = 0; round < kResets; round++) {
        // About 20 ms of traffic each way before every reset.
        uint64_t until = aTime_GetMSTicks() + 20;
        while (aTime_GetMSTicks() < until) {
            peer.ReadAvailable(5);
            peer.Write("r");
        }
        peer.Reset();
        // The stream must reconnect on its own within three seconds; otherwise the count check
        // below fails.
        if (!peer.Accept(3000))
            break;
        connections++;
        peer.ReadAvailable(100);
        // A connection still pending right after the accept would be a second reconnection for the
        // same reset.
        extra = extra || peer.Pending(0);
    }
    stop = true;
    writer.join();
    reader.join();
    EXPECT_EQ(connections, kResets + 1);
    EXPECT_FALSE(extra) << "a second reconnection for the same reset";
    // The writer must never see an error, even across resets.
    EXPECT_EQ(writeResults.Others({aErrNone}), 0) << Describe(writeResults);
    EXPECT_EQ(readResults.Others({aErrNone, aErrNotReady, aErrTimeout, aErrConnection}), 0)
        << Describe(readResults);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(SocketStreamThreads, TwoThreadsReconnectingTheSameConnectionMakeOneNewOne)
{
    TcpPeer peer;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(TcpPeer::LoopbackAddress(), peer.port(), &stream), aErrNone);
    ASSERT_TRUE(peer.Accept());
    // Reaches the socket layer behind the generic stream to call Reconnect and Generation
    // directly.
    aSocketStream* s = static_cast<aSocketStream*>(stream->ref);
    for (int round = 0; round < 10; round++) {
        // Both threads found the same connection broken and ask at once.
        uint64_t seen = aSocketStream_Generation(s);
        std::atomic<int> ready{0};
        aErr results[2] = {aErrUnknown, aErrUnknown};
        auto ask = [&](int i) {
            // Spins until both threads are ready, so the two reconnect calls start together.
            ready++;
            while (ready < 2) {
            }
            // Both pass the same generation, as two threads that saw the same broken connection
            // would.
            results[i] = aSocketStream_Reconnect(s, seen);
        };
        std::thread a(ask, 0), b(ask, 1);
        a.join();
        b.join();
        EXPECT_EQ(results[0], aErrNone);
        EXPECT_EQ(results[1], aErrNone);
        ASSERT_TRUE(peer.Accept(2000)) << "round " << round;
        // Only one new connection may arrive although both calls succeeded.
        EXPECT_FALSE(peer.Pending(50)) << "round " << round << ": a second connection";
        EXPECT_NE(aSocketStream_Generation(s), seen);
    }
    // The stream works on the last connection.
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(aStream_Write(stream, hello, 2), aErrNone);
    EXPECT_EQ(peer.Read(2), "hi");
    // A late request about a connection long gone changes nothing.
    EXPECT_EQ(aSocketStream_Reconnect(s, 1), aErrNone);
    EXPECT_FALSE(peer.Pending(50));
    // When the reconnection failed, the late one reports that failure.
    peer.StopListening();
    uint64_t seen = aSocketStream_Generation(s);
    // The listener is gone, so reconnection fails.
    EXPECT_EQ(aSocketStream_Reconnect(s, seen), aErrConnection);
    // The second request for the same generation also gets aErrConnection.
    EXPECT_EQ(aSocketStream_Reconnect(s, seen), aErrConnection);
    // Writes report the lost connection as well.
    EXPECT_EQ(aStream_Write(stream, hello, 2), aErrConnection);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
