// The USB stream used as a link uses it: one reader thread and one writer
// thread at once, against a module on the virtual USB bus; also an unplug
// while both are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "aStream.h"
#include "../usb/usb_test_bus.h"

// The race detector's suppressions for the virtual bus's libraries are in
// tests/tsan_suppressions.cpp.

namespace {

using usbtest::BusTest;
using usbtest::moduleConfig;

class UsbStreamThreads : public BusTest {};

TEST_F(UsbStreamThreads, ReaderAndWriterAtOnce) {
    int id = plugEcho(moduleConfig("0000D0D0"));
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xD0D0, &s), aErrNone);
    std::vector<uint8_t> data(30000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        for (size_t i = 0; i < data.size(); i += 300)
            if (aStream_Write(s, data.data() + i, 300) != aErrNone) writeFailed = true;
    });
    std::vector<uint8_t> back;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (back.size() < data.size() && std::chrono::steady_clock::now() < end) {
        aErr w = aStream_WaitReadable(s, 100);
        ASSERT_TRUE(w == aErrNone || w == aErrTimeout) << w;
        uint8_t b;
        aErr e = aStream_Read(s, &b, 1);
        if (e == aErrNone) {
            back.push_back(b);
        } else {
            ASSERT_EQ(e, aErrNotReady);
        }
    }
    writer.join();
    EXPECT_FALSE(writeFailed.load());
    EXPECT_EQ(back, data);
    EXPECT_EQ(bus->stats(id).outBytes, data.size());
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(UsbStreamThreads, UnplugWhileBothThreadsWork) {
    int id = plugEcho(moduleConfig("0000D0D1"));
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xD0D1, &s), aErrNone);
    std::atomic<aErr> lastWrite{aErrNone};
    std::thread writer([&] {
        // Writes until one fails (or for at most 15 s).
        uint8_t chunk[64] = {0};
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (lastWrite.load() == aErrNone && std::chrono::steady_clock::now() < end) {
            aErr e = aStream_Write(s, chunk, sizeof chunk);
            if (e != aErrNone) lastWrite = e;
        }
    });
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bus->unplug(id);
    });
    aErr e = aErrNone;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        uint8_t b;
        e = aStream_Read(s, &b, 1);
        if (e != aErrNone && e != aErrNotReady) break;
    }
    writer.join();
    unplug.join();
    EXPECT_EQ(e, aErrIO) << "the reader learns the module is gone";
    EXPECT_NE(lastWrite.load(), aErrNone) << "so does the writer";
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

}  // namespace
