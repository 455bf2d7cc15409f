// The USB driver layer against devices on the virtual USB bus.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "usb_test_bus.h"

using usbtest::BusTest;
using usbtest::moduleConfig;
using usbtest::Record;

namespace {

// Keeps what the host sent; answers only when the test says so.
class RecordingModel : public ztsim::UsbDeviceModel {
public:
    // Appends every byte the host sends. The lock keeps onOut and received() from touching got_ at
    // the same time.
    void onOut(const uint8_t* data, size_t len) override {
        std::lock_guard<std::mutex> g(lock_);
        got_.insert(got_.end(), data, data + len);
    }
    // Returns a copy taken under the lock, so the caller can compare it without holding lock_.
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }

private:
    std::mutex lock_;
    std::vector<uint8_t> got_;
};

// Byte i is (i*7+3) mod 256.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Reads n bytes, allowing "not ready" answers for up to the given time.
aErr readBytes(ztusb_device* d, size_t n, std::vector<uint8_t>* out, int timeoutMs = 3000) {
    // Reads one byte per driver call and appends it to whatever out already holds, so n is the
    // total size out should reach, not the number of new bytes.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out->size() < n) {
        uint8_t b = 0;
        aErr e = ztusb_get_from_device(d, &b);
        if (e == aErrNone) {
            out->push_back(b);
        } else if (e != aErrNotReady) {
            return e;
        }
        // The deadline is checked after each attempt, so at least one read is always tried.
        if (std::chrono::steady_clock::now() > end) return aErrTimeout;
    }
    return aErrNone;
}

class DriverTest : public BusTest {};

// --- finding and opening a module ------------------------------------------

struct OpenCase {
    // Shown through SCOPED_TRACE so a failing case can be identified.
    const char* name;
    std::function<void(ztsim::UsbDeviceConfig&)> configure;
    std::function<void(ztsim::UsbFaults&)> faults;
    // The serial string passed to the open call. The plugged device always has "00001234" unless
    // configure changes it.
    const char* wanted;
    aErr result;
    // The record state expected after the open. Failures that happen before any device is opened
    // leave CREATED; failures after the open (endpoints, protocol, claim) leave CLOSED.
    int32_t state;
    // Compared with the bus's open counter to tell filtering on descriptor ids apart from
    // filtering after an open.
    bool opened;  // the device was opened at all
};

// Matching uses the exact serial string, so a lower-case string does not match the upper-case
// request. It also requires a product id with bit 15 clear, the module vendor, an OUT endpoint of
// bulk or interrupt type, and the expected interface protocol.
TEST_F(DriverTest, OpenFindsTheModuleByItsExactSerialStringAndInterface) {
    auto none = [](ztsim::UsbDeviceConfig&) {};
    auto noFault = [](ztsim::UsbFaults&) {};
    const std::vector<OpenCase> cases = {
        {"upper-case match", [](auto& c) { c.serial = "00001234"; }, noFault, "00001234", aErrNone,
         ZTUSB_STATE_READY, true},
        {"lower-case string is not the upper-case serial", [](auto& c) { c.serial = "0000abcd"; }, noFault,
         "0000ABCD", aErrNotFound, ZTUSB_STATE_CREATED, true},
        {"other serial", none, noFault, "00004321", aErrNotFound, ZTUSB_STATE_CREATED, true},
        {"product id 0x8000 is never opened", [](auto& c) { c.productId = 0x8000; }, noFault, "00001234",
         aErrNotFound, ZTUSB_STATE_CREATED, false},
        {"product id 0x7FFF is considered", [](auto& c) { c.productId = 0x7FFF; }, noFault, "00001234", aErrNone,
         ZTUSB_STATE_READY, true},
        {"other vendor is never opened", [](auto& c) { c.vendorId = 0x1234; }, noFault, "00001234", aErrNotFound,
         ZTUSB_STATE_CREATED, false},
        {"no OUT endpoint", [](auto& c) { c.endpoints = {{0x81, 0x02, 512}}; }, noFault, "00001234",
         aErrConfiguration, ZTUSB_STATE_CLOSED, true},
        {"isochronous OUT endpoint does not qualify",
         [](auto& c) { c.endpoints = {{0x81, 0x02, 512}, {0x01, 0x01, 512}}; }, noFault, "00001234",
         aErrConfiguration, ZTUSB_STATE_CLOSED, true},
        {"interrupt endpoints qualify", [](auto& c) { c.endpoints = {{0x81, 0x03, 64}, {0x02, 0x03, 64}}; },
         noFault, "00001234", aErrNone, ZTUSB_STATE_READY, true},
        {"other interface protocol", [](auto& c) { c.interfaceProtocol = 0x11; }, noFault, "00001234",
         aErrConfiguration, ZTUSB_STATE_CLOSED, true},
        {"busy interface", none, [](auto& f) { f.busy = true; }, "00001234", aErrBusy, ZTUSB_STATE_CLOSED, true},
        {"claim refused otherwise", none, [](auto& f) { f.accessDenied = true; }, "00001234", aErrUnknown,
         ZTUSB_STATE_CLOSED, true},
        {"unreadable serial string is skipped", none, [](auto& f) { f.serialUnreadable = true; }, "00001234",
         aErrNotFound, ZTUSB_STATE_CREATED, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case starts with a new libusb context and a new bus, so no fault, stat or open
        // handle from one case carries into the next.
        Zentrel_libusb_exit();
        bus.reset();
        bus = std::make_unique<ztsim::UsbBus>();
        auto cfg = moduleConfig("00001234");
        tc.configure(cfg);
        int id = plugEcho(cfg);
        // Faults are applied after plugging, which is when bus->faults(id) becomes available, and
        // before the open they should affect.
        tc.faults(bus->faults(id));
        {
            // The record is destroyed at the end of this block, before the open counter and handle
            // count are checked below.
            Record r(ZTUSB_MODE_LIBUSB);
            ASSERT_NE(r.d, nullptr);
            EXPECT_EQ(ztusb_open_zentrel_device(r.d, tc.wanted), tc.result);
            EXPECT_EQ(r.d->state.load(), tc.state);
            // A device handle is kept only when the open succeeds. Each failure path leaves it
            // null.
            EXPECT_EQ(r.d->handle != nullptr, tc.result == aErrNone);
            if (tc.result == aErrNone) {
                EXPECT_STREQ(r.d->serial, tc.wanted);
            }
        }
        // Vendor and product filtering happen before opening, so those cases show zero opens,
        // while serial mismatches do open the device to read its string.
        EXPECT_EQ(bus->stats(id).opens > 0, tc.opened);
        EXPECT_TRUE(eventually([&] { return bus->openHandles(id) == 0; })) << "every handle is closed again";
        Zentrel_libusb_exit();
    }
}

// When several endpoints qualify in a direction, the one listed last wins, and its packet size is
// recorded.
TEST_F(DriverTest, TheLastQualifyingEndpointOfEachDirectionIsUsed) {
    auto cfg = moduleConfig("00000042");
    // IN endpoints are 0x81 and 0x83; OUT endpoints are 0x01 and 0x04; all four are bulk. The
    // later pair, 0x83 and 0x04 with 64-byte packets, is expected.
    cfg.endpoints = {{0x81, 0x02, 512}, {0x01, 0x02, 512}, {0x83, 0x02, 64}, {0x04, 0x02, 64}};
    plugEcho(cfg);
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "00000042"), aErrNone);
    EXPECT_EQ(r.d->inEndpoint, 0x83);
    EXPECT_EQ(r.d->outEndpoint, 0x04);
    EXPECT_EQ(r.d->inMaxPacketSize, 64);
    EXPECT_EQ(r.d->outMaxPacketSize, 64);
    std::vector<uint8_t> back, data = pattern(100);
    ASSERT_EQ(ztusb_write_to_device(r.d, data.data(), 100), aErrNone);
    ASSERT_EQ(readBytes(r.d, 100, &back), aErrNone);
    EXPECT_EQ(back, data);
}

// --- records, modes and states ---------------------------------------------

TEST_F(DriverTest, RecordsStatesAndModeChecks) {
    // Checks fresh records, the refusals of each mode's functions for the other mode's record, and
    // the null-argument answers.
    Record lib(ZTUSB_MODE_LIBUSB), kern(ZTUSB_MODE_KERNEL);
    ASSERT_NE(lib.d, nullptr);
    ASSERT_NE(kern.d, nullptr);
    EXPECT_EQ(lib.d->state.load(), ZTUSB_STATE_CREATED);
    // A libusb-mode record has no device file, shown by fd -1.
    EXPECT_EQ(lib.d->fd, -1);
    uint8_t b = 0, data[2] = {1, 2};
    // Created: not ready yet; a wait waits instead of letting a reader spin.
    EXPECT_EQ(ztusb_get_from_device(lib.d, &b), aErrNotReady);
    auto t0 = std::chrono::steady_clock::now();
    // A CREATED record makes the caller wait the full 40 ms before aErrTimeout, so a reader that
    // polls here does not spin.
    EXPECT_EQ(ztusb_wait_readable(lib.d, 40), aErrTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(35));
    // A kernel-mode record without an open device file reports aErrConnection instead of waiting.
    EXPECT_EQ(ztusb_wait_readable(kern.d, 40), aErrConnection) << "no device file open";
    EXPECT_EQ(ztusb_wait_readable(nullptr, 40), aErrParam);
    EXPECT_EQ(ztusb_write_to_device(lib.d, data, 2), aErrNotReady);
    // One mode's functions refuse the other mode's record.
    EXPECT_EQ(ztusb_open_zentrel_kernel_device(lib.d, "00000001"), aErrMode);
    // Each libusb-only or kernel-only function returns aErrMode for a record of the other mode,
    // before checking anything else.
    EXPECT_EQ(ztusb_get_from_kernel_device(lib.d, &b), aErrMode);
    EXPECT_EQ(ztusb_write_to_kernel_device(lib.d, data, 2), aErrMode);
    EXPECT_EQ(ztusb_close_zentrel_kernel_device(lib.d), aErrMode);
    EXPECT_EQ(ztusb_open_zentrel_USBlib_device(kern.d, "00000001"), aErrMode);
    EXPECT_EQ(ztusb_get_from_USBlib_device(kern.d, &b), aErrMode);
    EXPECT_EQ(ztusb_write_to_USBlib_device(kern.d, data, 2), aErrMode);
    EXPECT_EQ(ztusb_close_zentrel_USBlib_device(kern.d), aErrMode);
    // Closing with no handle open.
    EXPECT_EQ(ztusb_close_zentrel_device(lib.d), aErrMode);
    // Null records and references.
    ztusb_device* none = nullptr;
    // Destroy rejects both a null reference and a reference to a null record.
    EXPECT_EQ(ztusb_destroy(&none), aErrParam);
    EXPECT_EQ(ztusb_destroy(nullptr), aErrParam);
    EXPECT_EQ(ztusb_get_from_device(nullptr, &b), aErrParam);
    EXPECT_EQ(ztusb_open_zentrel_device(lib.d, nullptr), aErrParam);
}

// After close, a record answers aErrConnection to I/O and can be opened again. Destroying a record
// that is still open closes its handle.
TEST_F(DriverTest, ClosedRecordAnswersConnectionAndDestroyClosesAnOpenHandle) {
    int id = plugEcho(moduleConfig("0000BEEF"));
    {
        Record r(ZTUSB_MODE_LIBUSB);
        ASSERT_EQ(ztusb_open_zentrel_device(r.d, "0000BEEF"), aErrNone);
        // The second open is refused while a handle is held, and the bus still shows a single
        // handle.
        EXPECT_EQ(ztusb_open_zentrel_device(r.d, "0000BEEF"), aErrBusy) << "a second open would leak the handle";
        EXPECT_EQ(bus->openHandles(id), 1);
        ASSERT_EQ(ztusb_close_zentrel_device(r.d), aErrNone);
        EXPECT_EQ(r.d->state.load(), ZTUSB_STATE_CLOSED);
        // Close clears the endpoints and the interface number. Their bitwise OR is zero only if
        // all three are zero.
        EXPECT_EQ(r.d->inEndpoint | r.d->outEndpoint | r.d->interfaceNumber, 0);
        EXPECT_TRUE(eventually([&] { return bus->openHandles(id) == 0; }));
        EXPECT_EQ(bus->stats(id).releases, 1);
        uint8_t b, data[1] = {0};
        EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrConnection);
        EXPECT_EQ(ztusb_write_to_device(r.d, data, 1), aErrConnection);
        EXPECT_EQ(ztusb_wait_readable(r.d, 10), aErrConnection);
        // The record is left open on purpose, so the destructor at the end of this block has to
        // close it.
        ASSERT_EQ(ztusb_open_zentrel_device(r.d, "0000BEEF"), aErrNone) << "a closed record opens again";
    }
    EXPECT_TRUE(eventually([&] { return bus->openHandles(id) == 0; })) << "destroy closed the handle";
}

// --- writing ---------------------------------------------------------------

struct ChunkCase {
    // Applied to every endpoint of the device.
    uint16_t maxPacket;
    size_t length;
    // The expected size of each OUT transfer, in the order they were sent.
    std::vector<size_t> transfers;
};

// Each chunk is min(maxPacket, remaining), except that a chunk of exactly 512 bytes becomes 511.
// For example, 1100 bytes at 512 give 511, 511 and then 1100 − 1022 = 78. 512 bytes at 1024 give
// 511 and 1. 1024 bytes at 1024 go out whole.
TEST_F(DriverTest, WritesGoInChunksOfThePacketSizeWith512CutTo511) {
    const std::vector<ChunkCase> cases = {
        {512, 600, {511, 89}},
        {512, 512, {511, 1}},
        {512, 511, {511}},
        {512, 1100, {511, 511, 78}},
        {64, 150, {64, 64, 22}},
        {1024, 1024, {1024}},
        {1024, 512, {511, 1}},
        {512, 1, {1}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.maxPacket) + "/" + std::to_string(tc.length));
        Zentrel_libusb_exit();
        bus.reset();
        bus = std::make_unique<ztsim::UsbBus>();
        auto cfg = moduleConfig("00000600");
        for (auto& ep : cfg.endpoints) ep.maxPacketSize = tc.maxPacket;
        auto model = std::make_shared<RecordingModel>();
        // The recording model never answers, so received() holds exactly the bytes the device
        // accepted for this case.
        int id = bus->plug(cfg, model);
        {
            Record r(ZTUSB_MODE_LIBUSB);
            ASSERT_EQ(ztusb_open_zentrel_device(r.d, "00000600"), aErrNone);
            auto data = pattern(tc.length);
            ASSERT_EQ(ztusb_write_to_device(r.d, data.data(), static_cast<uint32_t>(data.size())), aErrNone);
            EXPECT_EQ(bus->stats(id).outTransfers, tc.transfers);
            EXPECT_EQ(model->received(), data);
        }
        Zentrel_libusb_exit();
    }
}

// Covers OUT stalls, transient I/O errors, endless NAKs and halts that cannot be cleared, in order
// on one open record. Each fault is set just before the write it should affect.
TEST_F(DriverTest, WriteFaults) {
    auto model = std::make_shared<RecordingModel>();
    int id = bus->plug(moduleConfig("0000F417"), model);
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "0000F417"), aErrNone);
    auto& f = bus->faults(id);
    auto data = pattern(40);
    std::vector<uint8_t> expect;

    // A stall is cleared and the chunk sent again.
    f.stallOut = 2;
    // Each of the two stalls is cleared with a clear-halt and the chunk is sent again, so the
    // write succeeds.
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 40), aErrNone);
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(bus->stats(id).clearHalts, 2);
    // I/O errors on single transfers are retried.
    f.ioErrorOut = 9;
    // Nine failed transfers followed by a successful one still fit within the ten attempts
    // allowed.
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 40), aErrNone);
    expect.insert(expect.end(), data.begin(), data.end());
    // Ten failed transfers give up: nothing counted as sent.
    f.ioErrorOut = 10;
    // Ten failures use up all the attempts. The write gives aErrWrite, and its bytes are not added
    // to expect.
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 40), aErrWrite);
    EXPECT_EQ(f.ioErrorOut.load(), 0);
    // A device that never takes the bytes: ten 50 ms time-outs.
    f.nakOut = true;
    auto t0 = std::chrono::steady_clock::now();
    // Each of the ten attempts waits a 50 ms transfer time-out, so the failure takes at least 450
    // ms.
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 40), aErrWrite);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 5000);
    f.nakOut = false;
    // Only the two successful writes arrived, each exactly once, even though the stalled chunks
    // were sent again.
    EXPECT_EQ(model->received(), expect);
    // A halt that cannot be cleared is an I/O error, forgiven four times even
    // though the bytes went out in the end.
    f.clearHaltFails = true;
    // The stalled chunk still goes out, but the failed clear-halt counts as an I/O error. The
    // first four errors in a row are forgiven.
    for (int i = 0; i < 4; ++i) {
        f.stallOut = 1;
        EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 40), aErrNone) << i;
    }
    f.stallOut = 1;
    // The fifth error in a row fails the record. From then on, reads also answer aErrIO.
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 40), aErrIO);
    EXPECT_EQ(r.d->state.load(), ZTUSB_STATE_FAILED);
    uint8_t b;
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrIO);
}

// --- reading ---------------------------------------------------------------

TEST_F(DriverTest, ReadsAreBufferedUpTo1024BytesPerTransfer) {
    auto model = std::make_shared<RecordingModel>();
    int id = bus->plug(moduleConfig("00000BAD"), model);
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "00000BAD"), aErrNone);
    auto data = pattern(1500);
    // Queues 1500 bytes for the host to read.
    model->send(data);
    std::vector<uint8_t> got;
    uint8_t b = 0;
    // The first get triggers one IN transfer of up to 1024 bytes. It returns one byte and keeps
    // the other 1023 buffered.
    ASSERT_EQ(ztusb_get_from_device(r.d, &b), aErrNone);
    got.push_back(b);
    EXPECT_EQ(r.d->readAvailable, 1023u) << "one transfer filled the buffer";
    EXPECT_EQ(bus->stats(id).inBytes, 1024u);
    // got already holds one byte. The remaining 476 bytes come from the buffer and then from a
    // second transfer.
    ASSERT_EQ(readBytes(r.d, 1500, &got), aErrNone);
    EXPECT_EQ(got, data);
    EXPECT_EQ(bus->stats(id).inBytes, 1500u);
}

TEST_F(DriverTest, AnEmptyReadWaitsTheReadTimeOutAndIsNotReady) {
    plugEcho(moduleConfig("00000001"));
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "00000001"), aErrNone);
    uint8_t b;
    auto t0 = std::chrono::steady_clock::now();
    // With nothing to read, the get waits out the read time-out of about a second and answers
    // aErrNotReady without counting an I/O error.
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrNotReady);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(r.d->ioErrorCount.load(), 0);
}

TEST_F(DriverTest, IoErrorsAreForgivenFourTimesInARow) {
    auto model = std::make_shared<RecordingModel>();
    int id = bus->plug(moduleConfig("00000005"), model);
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "00000005"), aErrNone);
    auto& f = bus->faults(id);
    uint8_t b = 0;

    // A stall on IN is cleared and is only "not ready".
    f.stallIn = 1;
    // An IN stall is cleared and reported as aErrNotReady, not as an I/O error.
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrNotReady);
    EXPECT_EQ(bus->stats(id).clearHalts, 1);
    EXPECT_EQ(r.d->ioErrorCount.load(), 0);

    // Three errors, then a successful transfer resets the count.
    f.ioErrorIn = 3;
    // Each failed transfer is forgiven as aErrNotReady but adds to ioErrorCount.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrNotReady) << i;
    EXPECT_EQ(r.d->ioErrorCount.load(), 3);
    model->send({0x5A});
    // The successful read resets the error count to zero.
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrNone);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(r.d->ioErrorCount.load(), 0);

    // Four in a row are forgiven; the fifth fails the record for good.
    f.ioErrorIn = 5;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrNotReady) << i;
    EXPECT_EQ(r.d->state.load(), ZTUSB_STATE_READY);
    // The fifth error in a row fails the record: the get returns aErrIO and the state becomes
    // FAILED.
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrIO);
    EXPECT_EQ(r.d->state.load(), ZTUSB_STATE_FAILED);
    EXPECT_EQ(ztusb_wait_readable(r.d, 10), aErrIO) << "a waiting reader learns it too";
    model->send({1, 2, 3});
    uint8_t data[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        // A failed record neither reads the queued bytes nor sends anything, no matter how often
        // it is called.
        EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrIO);
        EXPECT_EQ(ztusb_write_to_device(r.d, data, 3), aErrIO);
    }
    EXPECT_TRUE(model->received().empty()) << "a failed record sends nothing";
}

// --- unplugging ------------------------------------------------------------

TEST_F(DriverTest, UnplugDuringAReadFailsTheRecordAfterTheForgivenErrors) {
    int id = plugEcho(moduleConfig("0000AB12"));
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "0000AB12"), aErrNone);
    std::thread unplug([&] {
        // Unplug while the read's transfer is pending.
        eventually([&] { return bus->stats(id).pendingIn > 0; });
        bus->unplug(id);
    });
    uint8_t b;
    // The pending transfer ends because of the unplug. It counts as an I/O error, which is
    // forgiven as aErrNotReady.
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrNotReady) << "the pending read ends with the device";
    unplug.join();
    EXPECT_EQ(r.d->ioErrorCount.load(), 1) << "as an I/O error, not as its time-out";
    // That read's error was the first of the five.
    aErr last = aErrNone;
    // Starts at 1 because the read above was the first of the five. The loop ends with reads at 4,
    // so the call that returns aErrIO is the fifth.
    int reads = 1;
    while (reads < 10 && (last = ztusb_get_from_device(r.d, &b)) == aErrNotReady) ++reads;
    EXPECT_EQ(last, aErrIO);
    EXPECT_EQ(reads + 1, 5);
    EXPECT_EQ(r.d->state.load(), ZTUSB_STATE_FAILED);
}

TEST_F(DriverTest, UnplugDuringAWriteFailsTheWrite) {
    auto model = std::make_shared<RecordingModel>();
    int id = bus->plug(moduleConfig("0000AB13"), model);
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "0000AB13"), aErrNone);
    // With the device never taking data, the write stays in its retry loop long enough for the
    // unplug to land during it.
    bus->faults(id).nakOut = true;  // the write hangs in its retries
    std::thread unplug([&] {
        eventually([&] { return bus->stats(id).pendingOut > 0; });
        bus->unplug(id);
    });
    auto data = pattern(64);
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 64), aErrWrite);
    unplug.join();
    // Writes keep returning aErrWrite after the unplug, unlike the aErrIO a failed record gives.
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 64), aErrWrite) << "later writes fail too";
    EXPECT_TRUE(model->received().empty());
    EXPECT_EQ(ztusb_close_zentrel_device(r.d), aErrNone) << "a vanished device still closes";
}

// --- kernel-driver mode ----------------------------------------------------

TEST_F(DriverTest, KernelDriverModeUsesTheDeviceFile) {
    auto cfg = moduleConfig("00001234");
    cfg.kernelDriverFile = true;
    int id = plugEcho(cfg);
    // The check takes the numeric serial. 0x12345 matches no plugged module.
    EXPECT_TRUE(ztusb_is_kernel_driver_installed(0x1234));
    EXPECT_FALSE(ztusb_is_kernel_driver_installed(0x12345));
    Record r(ZTUSB_MODE_KERNEL);
    // With no device file for that serial, the open fails with aErrIO and the record can still be
    // used for the next open.
    EXPECT_EQ(ztusb_open_zentrel_device(r.d, "00005678"), aErrIO) << "no file for that module";
    ASSERT_EQ(ztusb_open_zentrel_device(r.d, "00001234"), aErrNone);
    EXPECT_GE(r.d->fd, 0);
    auto data = pattern(3000);
    ASSERT_EQ(ztusb_write_to_device(r.d, data.data(), 3000), aErrNone);
    std::vector<uint8_t> back;
    ASSERT_EQ(readBytes(r.d, 3000, &back, 5000), aErrNone);
    EXPECT_EQ(back, data);
    // With the driver bound, libusb cannot claim the interface.
    {
        Record lib(ZTUSB_MODE_LIBUSB);
        // While the kernel-mode record holds the device, a libusb-mode open of the same module
        // answers aErrBusy.
        EXPECT_EQ(ztusb_open_zentrel_device(lib.d, "00001234"), aErrBusy);
    }
    // Unplugging hangs the file up: reads find nothing, writes fail.
    bus->unplug(id);
    uint8_t b;
    // After the unplug, a read finds nothing and returns aErrNotReady, while a write fails with
    // aErrIO.
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrNotReady);
    EXPECT_EQ(ztusb_write_to_device(r.d, data.data(), 10), aErrIO);
    EXPECT_FALSE(ztusb_is_kernel_driver_installed(0x1234));
    EXPECT_EQ(ztusb_close_zentrel_device(r.d), aErrNone);
    EXPECT_EQ(r.d->state.load(), ZTUSB_STATE_CLOSED);
    // Once closed, the kernel-mode record answers aErrConnection, just as a closed libusb record
    // does.
    EXPECT_EQ(ztusb_get_from_device(r.d, &b), aErrConnection);
}

}  // namespace
