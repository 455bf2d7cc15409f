// The USB byte stream against modules on the virtual USB bus.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "aStream.h"
#include "usb_test_bus.h"

using usbtest::BusTest;
using usbtest::moduleConfig;

namespace {

class UsbStreamTest : public BusTest {};

// Byte i is (i*13+1) mod 256, so i = 20 gives 261, which becomes 5. The sequence does not repeat
// within 256 bytes, which catches reordered or dropped data.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
    return v;
}

// Reads n bytes through aStream_Read, waiting with aStream_WaitReadable.
aErr readAll(aStream* s, size_t n, std::vector<uint8_t>* out, int timeoutMs = 5000) {
    // Each attempt asks aStream_Read for all n bytes into the start of out. Any result other than
    // aErrNotReady, success included, ends the loop.
    out->assign(n, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // Waits at most 200 ms. A time-out only leads to another read attempt; any other wait
        // error is returned at once.
        aErr w = aStream_WaitReadable(s, 200);
        if (w != aErrNone && w != aErrTimeout) return w;
        aErr e = aStream_Read(s, out->data(), n);
        if (e != aErrNotReady) return e;
    }
    return aErrTimeout;
}

// Each way creation can fail must leave the output null and leave no handle open.
TEST_F(UsbStreamTest, CreationFailures) {
    aStream* s = nullptr;
    // A serial of 0 and a null output pointer are both rejected as parameter errors before the bus
    // is searched.
    EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(0x1234, nullptr), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(0x1234, &s), aErrNotFound) << "no module on the bus";
    int id = plugEcho(moduleConfig("0000B054"));
    bus->faults(id).busy = true;
    // A busy interface on an otherwise matching module gives aErrBusy.
    EXPECT_EQ(aStream_CreateUSB(0xB054, &s), aErrBusy);
    auto cfg = moduleConfig("0000C0F9");
    // This module has only a bulk IN endpoint (address 0x81, bulk type 0x02), so there is no OUT
    // path and creation reports aErrConfiguration.
    cfg.endpoints = {{0x81, 0x02, 512}};
    plugEcho(cfg);
    EXPECT_EQ(aStream_CreateUSB(0xC0F9, &s), aErrConfiguration);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(eventually([&] { return bus->openHandles(id) == 0; })) << "a failed creation keeps nothing open";
}

// In libusb mode the stream claims the interface, echoes data both ways and releases the interface
// on destroy.
TEST_F(UsbStreamTest, LibusbModeCarriesBytesBothWays) {
    int id = plugEcho(moduleConfig("40F5849A"));
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
    ASSERT_TRUE(aVALIDSTREAM(s));
    EXPECT_EQ(bus->stats(id).claims, 1) << "libusb mode claims the interface";
    auto data = pattern(600);
    ASSERT_EQ(aStream_Write(s, data.data(), data.size()), aErrNone);
    // With a 512-byte packet size, 600 bytes go out as 511 and 89, the same chunking the driver
    // tests check directly.
    EXPECT_EQ(bus->stats(id).outTransfers, (std::vector<size_t>{511, 89}));
    uint8_t one = 0x42;
    // A one-byte write takes a separate path from the chunked write. The echoed byte must still
    // follow the 600 pattern bytes.
    ASSERT_EQ(aStream_Write(s, &one, 1), aErrNone) << "a single byte goes through put";
    std::vector<uint8_t> back;
    ASSERT_EQ(readAll(s, 601, &back), aErrNone);
    data.push_back(0x42);
    EXPECT_EQ(back, data);
    // Nothing more to read: a get is "not ready" after the read time-out.
    uint8_t b;
    // The echo buffer is empty, so this read waits out the read time-out and returns aErrNotReady
    // rather than an error.
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(eventually([&] { return bus->openHandles(id) == 0; }));
    EXPECT_EQ(bus->stats(id).releases, 1);
}

// When the module's device file exists, the stream uses it instead of libusb, so the interface is
// never claimed.
TEST_F(UsbStreamTest, KernelDriverModeWhenTheDeviceFileExists) {
    auto cfg = moduleConfig("00001234");
    cfg.kernelDriverFile = true;
    int id = plugEcho(cfg);
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0x1234, &s), aErrNone);
    EXPECT_EQ(bus->stats(id).claims, 0) << "libusb was not used";
    auto data = pattern(300);
    ASSERT_EQ(aStream_Write(s, data.data(), data.size()), aErrNone);
    std::vector<uint8_t> back;
    ASSERT_EQ(readAll(s, 300, &back), aErrNone);
    EXPECT_EQ(back, data);
    EXPECT_EQ(aStream_WaitReadable(s, 50), aErrTimeout) << "a silent file times out";
    bus->unplug(id);
    // After the unplug, waiting reports aErrIO within the time limit instead of timing out like
    // the silent file above.
    EXPECT_EQ(aStream_WaitReadable(s, 1000), aErrIO) << "a hung-up file is reported";
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A writer thread sends 200 writes of 100 bytes while this thread reads them back, so the stream
// must handle both directions at the same time.
TEST_F(UsbStreamTest, ReaderAndWriterThreadsShareTheStream) {
    int id = plugEcho(moduleConfig("0000D0D0"));
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xD0D0, &s), aErrNone);
    auto data = pattern(20000);
    std::thread writer([&] {
        for (size_t i = 0; i < data.size(); i += 100)
            ASSERT_EQ(aStream_Write(s, data.data() + i, 100), aErrNone);
    });
    std::vector<uint8_t> back;
    EXPECT_EQ(readAll(s, data.size(), &back, 20000), aErrNone);
    writer.join();
    EXPECT_EQ(back, data);
    // Every written byte reached the device exactly once.
    EXPECT_EQ(bus->stats(id).outBytes, data.size());
    aStream_Destroy(&s);
}

// After an unplug, reads, waits and writes all return aErrIO, destroy still succeeds, and a replug
// allows a fresh stream.
TEST_F(UsbStreamTest, UnplugFailsTheStreamForGood) {
    int id = plugEcho(moduleConfig("0000AB12"));
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xAB12, &s), aErrNone);
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bus->unplug(id);
    });
    uint8_t b;
    aErr e = aErrNone;
    int reads = 0;
    auto t0 = std::chrono::steady_clock::now();
    // The unplug happens after about 100 ms. The loop allows at most 50 reads, and aErrIO must end
    // it before that.
    while ((e = aStream_Read(s, &b, 1)) == aErrNotReady && ++reads < 50) {
    }
    unplug.join();
    EXPECT_EQ(e, aErrIO);
    // An empty read waits about a second (see the driver tests), so 50 plain time-outs would far
    // exceed 5 s. The failure must come from the unplug itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the failure comes without time-outs";
    EXPECT_EQ(aStream_WaitReadable(s, 100), aErrIO);
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(aStream_Write(s, data, 4), aErrIO);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone) << "a vanished module still closes";
    // Plugged in again, it opens as a new stream.
    ASSERT_TRUE(bus->replug(id));
    // Polls, because the replugged device takes time to reappear before a new stream can be
    // created.
    EXPECT_TRUE(eventually([&] {
        aStream* again = nullptr;
        if (aStream_CreateUSB(0xAB12, &again) != aErrNone) return false;
        aStream_Destroy(&again);
        return true;
    }));
}

}  // namespace
