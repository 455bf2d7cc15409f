// Two processes on one virtual USB bus: while one holds a module's interface,
// a claim from another process is refused busy (LIBUSB_ERROR_BUSY, which the
// driver layer reports as aErrBusy), as the kernel refuses it; the claim is
// given up when the holder releases it, closes the device, or dies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "discover_holder.h"
#include "usb_test_bus.h"

namespace {

// --- the holder, this program again in a child role -------------------------
// Opens the module (claiming its interface), prints "held", and keeps it until
// its standard input ends; then closes the device ("close") or only releases
// the interface and keeps the device open ("release"), prints "done" and
// waits for standard input's end once more... or simply gets killed.
int childHold() {
    const char* serial = getenv("ZT_USB_CLAIM_SERIAL");
    const std::string how = getenv("ZT_USB_CLAIM_HOW") ? getenv("ZT_USB_CLAIM_HOW") : "close";
    ztusb_device* d = ztusb_create_usb(ZTUSB_MODE_LIBUSB);
    aErr e = ztusb_open_zentrel_device(d, serial);
    printf("%s\n", e == aErrNone ? "held" : "refused");
    fflush(stdout);
    if (e != aErrNone) return 1;
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    if (how == "release") {
        libusb_release_interface(d->handle, d->interfaceNumber);
        printf("released\n");
        fflush(stdout);
        pause();  // the device stays open until the test kills this process
    }
    ztusb_destroy(&d);
    return 0;
}

const int kChildRole = [] {
    const char* role = getenv("ZT_USB_CLAIM_CHILD");
    if (!role) return 0;
    int status = childHold();
    _exit(status);
    return 0;
}();

std::string self() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    return path;
}

// A holder process with a pipe on its standard input and one on its output.
struct Holder {
    pid_t pid = -1;
    int in = -1;   // write end of its standard input
    int out = -1;  // read end of its standard output

    Holder(const std::string& serial, const std::string& how) {
        int i[2], o[2];
        if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
        ChildCommand c;
        c.argv = {self()};
        c.extra_env = {"ZT_USB_CLAIM_CHILD=1", "ZT_USB_CLAIM_SERIAL=" + serial, "ZT_USB_CLAIM_HOW=" + how};
        c.in = ChildStream::Fd(i[0]);
        c.out = ChildStream::Fd(o[1]);
        std::string error;
        pid = ChildProcess_Start(c, &error);
        in = i[1];
        out = o[0];
    }
    ~Holder() {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGKILL);
            ChildProcess_Wait(pid, ChildClock::now() + std::chrono::seconds(5));
        }
        if (out >= 0) close(out);
    }
    std::string line() { return ChildProcess_ReadLine(out, ChildClock::now() + std::chrono::seconds(10)); }
    void endInput() {
        close(in);
        in = -1;
    }
    int wait() {
        int status = ChildProcess_Wait(pid, ChildClock::now() + std::chrono::seconds(10));
        pid = -1;
        return status;
    }
};

using usbtest::BusTest;
using usbtest::Record;

// How the holder gives the module up, and what the test does to make it.
struct GiveUp {
    const char* name;
    const char* how;
    void (*act)(Holder&);
};

TEST_F(BusTest, ASecondProcessIsRefusedBusyUntilTheHolderGivesTheInterfaceUp) {
    const GiveUp cases[] = {
        {"closes the device", "close",
         [](Holder& h) {
             h.endInput();
             EXPECT_EQ(h.wait(), 0);
         }},
        {"releases the interface, device still open", "release",
         [](Holder& h) {
             h.endInput();
             EXPECT_EQ(h.line(), "released\n");
         }},
        {"is killed without releasing", "close",
         [](Holder& h) {
             kill(h.pid, SIGKILL);
             h.wait();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int id = plugEcho(usbtest::moduleConfig("0000C1A1"));
        Holder holder("0000C1A1", c.how);
        ASSERT_GT(holder.pid, 0);
        ASSERT_EQ(holder.line(), "held\n");
        {
            Record r(ZTUSB_MODE_LIBUSB);
            EXPECT_EQ(ztusb_open_zentrel_device(r.d, "0000C1A1"), aErrBusy);
            EXPECT_EQ(r.d->state.load(), ZTUSB_STATE_CLOSED);
        }
        EXPECT_EQ(bus->stats(id).claimsRefused, 1);
        EXPECT_EQ(bus->stats(id).claimHolders, 1);

        c.act(holder);
        EXPECT_TRUE(eventually([&] { return bus->stats(id).claimHolders == 0; }));
        Record r(ZTUSB_MODE_LIBUSB);
        ASSERT_EQ(ztusb_open_zentrel_device(r.d, "0000C1A1"), aErrNone);
        const uint8_t hello[3] = {1, 2, 3};
        EXPECT_EQ(ztusb_write_to_device(r.d, hello, 3), aErrNone) << "the second process drives the module";
        uint8_t b = 0;
        aErr e = aErrNotReady;
        for (int i = 0; i < 5 && e == aErrNotReady; ++i) e = ztusb_get_from_device(r.d, &b);
        EXPECT_EQ(e, aErrNone);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(ztusb_close_zentrel_device(r.d), aErrNone);
        bus->unplug(id);
    }
}

TEST_F(BusTest, OneProcessMayClaimAgainAndAReplugForgetsOldClaims) {
    int id = plugEcho(usbtest::moduleConfig("0000C1A2"));
    Holder holder("0000C1A2", "close");
    ASSERT_EQ(holder.line(), "held\n");
    // Unplugged and plugged in again: a new device, which nobody has claimed,
    // though the holder still has the old one's file open.
    ASSERT_TRUE(bus->unplug(id));
    ASSERT_TRUE(bus->replug(id));
    EXPECT_EQ(bus->stats(id).claimHolders, 0);
    Record r(ZTUSB_MODE_LIBUSB);
    ASSERT_TRUE(eventually([&] {
        if (ztusb_open_zentrel_device(r.d, "0000C1A2") == aErrNone) return true;
        ztusb_destroy(&r.d);
        r.d = ztusb_create_usb(ZTUSB_MODE_LIBUSB);
        return false;
    }));
    EXPECT_EQ(libusb_claim_interface(r.d->handle, r.d->interfaceNumber), 0) << "a second claim on one handle";
    EXPECT_EQ(bus->stats(id).claimHolders, 1);
}


// The lookup the updater and zentrel-share make when a module cannot be
// opened: free, absent, or held (the server search is left out here: it
// multicasts, and runs in the end-to-end tests inside a private network).
TEST_F(BusTest, AHolderLookupTellsAFreeModuleFromAnAbsentAndAHeldOne)
{
    int id = plugEcho(usbtest::moduleConfig("0000C1A3"));
    EXPECT_EQ(aDiscovery_FindUSBHolder(0xC1A3, nullptr), aErrNone);
    EXPECT_EQ(bus->stats(id).claimHolders, 0) << "the lookup gives the module up again";
    EXPECT_EQ(aDiscovery_FindUSBHolder(0xC1A4, nullptr), aErrNotFound);
    Holder holder("0000C1A3", "close");
    ASSERT_EQ(holder.line(), "held\n");
    EXPECT_EQ(aDiscovery_FindUSBHolder(0xC1A3, nullptr), aErrBusy);
}

}  // namespace
