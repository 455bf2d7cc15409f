// zt-usb-bus run as a person would: an unmodified program (this test program
// again, in a child role) under it sees the virtual modules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <thread>

#include "aLink.h"
#include "aStream.h"
#include "child_process.h"
#include "discover.h"
#include "usb_test_bus.h"

namespace {

// --- the child roles, run before main when ZT_USB_TEST_CHILD is set ---------

int childList() {
    // Without ZT_USB_TEST_EXPECT the target is 0, so the first enumeration is printed.
    int expect = atoi(getenv("ZT_USB_TEST_EXPECT") ? getenv("ZT_USB_TEST_EXPECT") : "0");
    struct Found {
        std::string text;
        int n = 0;
    } found;
    // Each module adds a line of 8 hex serial digits, a space, 2 hex model digits and a newline,
    // 12 characters in all, and is marked as counted.
    auto cb = [](const linkSpec* spec, bool* count, void* ctx) {
        auto* f = static_cast<Found*>(ctx);
        char line[32];
        snprintf(line, sizeof line, "%08X %02X\n", spec->serial_number, spec->model);
        f->text += line;
        *count = true;
        return true;
    };
    // 150 passes of 20 ms make the 3 s; found is reset each pass so only the last enumeration is
    // printed.
    for (int i = 0; i < 150; ++i) {  // up to 3 s for modules plugged in later
        found = {};
        found.n = aDiscovery_EnumerateModules(USB, cb, &found, 0);
        if (found.n >= expect) break;
        usleep(20000);
    }
    fputs(found.text.c_str(), stdout);
    return 0;
}

int childEcho() {
    // The serial comes from the environment as hex; the first line printed tells whether the
    // kernel driver or libusb path is in use.
    uint32_t serial = static_cast<uint32_t>(strtoul(getenv("ZT_USB_TEST_SERIAL"), nullptr, 16));
    printf("%s\n", ztusb_is_kernel_driver_installed(serial) ? "kernel" : "libusb");
    aStream* s = nullptr;
    aErr e = aStream_CreateUSB(serial, &s);
    if (e != aErrNone) {
        printf("open failed %d\n", e);
        return 1;
    }
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    aStream_Write(s, hello, 5);
    uint8_t back[6] = {0};
    // Reads are retried up to ten times while not ready; back has one byte more than the echo and
    // starts zeroed, so printf sees a terminated string.
    for (int i = 0; i < 10 && (e = aStream_Read(s, back, 5)) == aErrNotReady; ++i) {
    }
    printf("%s %d\n", reinterpret_cast<char*>(back), e);
    fflush(stdout);
    if (const char* ready = getenv("ZT_USB_TEST_READY")) {
        // Creating the ready file is the signal to unplug; the reads that follow are expected to
        // end in an error, which the parent checks as 6.
        close(open(ready, O_CREAT | O_WRONLY, 0600));  // tells the test to unplug now
        uint8_t b;
        for (int i = 0; i < 100 && (e = aStream_Read(s, &b, 1)) == aErrNotReady; ++i) {
        }
        printf("after unplug %d\n", e);
    }
    aStream_Destroy(&s);
    return 0;
}

// CPU time used by the whole process, in seconds.
double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A link engine link over the USB stream to the module: synced, then idle.
int childLink() {
    uint32_t serial = static_cast<uint32_t>(strtoul(getenv("ZT_USB_TEST_SERIAL"), nullptr, 16));
    aLinkRef link = aLink_CreateUSB(serial);
    if (link == 0) {
        printf("no link\n");
        return 1;
    }
    printf("status %u\n", aLink_GetStatus(link));
    fflush(stdout);
    double c0 = processCpuSeconds();
    usleep(2000000);
    // CPU seconds over the 2 s sleep as a percentage: 0.04 s gives 2 %, the highest value still
    // reported low. Only the verdict goes to stdout so the parent can compare it exactly; the
    // figure goes to stderr.
    double cpu = (processCpuSeconds() - c0) / 2.0 * 100.0;
    printf("idle cpu %s\n", cpu <= 2.0 ? "low" : "HIGH");
    fprintf(stderr, "idle link cpu %.2f %%\n", cpu);
    aLink_Destroy(&link);
    return 0;
}

// This static initialiser runs before main, so a child started with ZT_USB_TEST_CHILD never
// reaches the test runner; any role other than list or link runs echo, and _exit ends it without
// running static destructors.
const int kChildRole = [] {
    const char* role = getenv("ZT_USB_TEST_CHILD");
    if (!role) return 0;
    std::string r = role;
    int status = r == "list" ? childList() : r == "link" ? childLink() : childEcho();
    fflush(stdout);
    _exit(status);
    return 0;
}();

// --- the tests --------------------------------------------------------------

std::string self() {
    // readlink does not terminate the path, so one byte is kept for the terminator; on failure the
    // result is an empty string.
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    return path;
}

// Runs the bus program from ZT_BIN_DIR with args and extra environment, collecting stdout, stderr
// and exit status for up to seconds; a failed pipe gives an empty result.
ProcessResult runBus(std::vector<std::string> args, std::vector<std::string> env = {}, int seconds = 20) {
    ChildCommand c;
    c.argv = {std::string(ZT_BIN_DIR) + "/zt-usb-bus"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.extra_env = env;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    c.out = ChildStream::Fd(out[1]);
    c.err = ChildStream::Fd(err[1]);
    std::string error;
    pid_t pid = ChildProcess_Start(c, &error);
    if (pid < 0) {
        ADD_FAILURE() << error;
        return {};
    }
    return ChildProcess_Collect(pid, out[0], err[0], ChildClock::now() + std::chrono::seconds(seconds));
}

TEST(UsbBusProgram, HelpAndBadCommandLines) {
    auto help = runBus({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("usage: zt-usb-bus"), std::string::npos);
    EXPECT_NE(help.out.find("--kernel-driver"), std::string::npos);
    // Each of these must exit with status 2 and print a message prefixed with the program name.
    const std::vector<std::vector<std::string>> bad = {
        {"--pid", "7fff"},                       // no device before it
        {"--echo", "1", "--pid", "xyz"},         // not hex
        {"--echo", "1", "--pid", "10000"},       // too wide
        {"--tcp", "1=10.0.0.1:80"},              // not loopback
        {"--tcp", "1=127.0.0.1:0"},              // no port
        {"--echo", "1", "--unplug-after", "2:100"},  // no device 2
        {"--echo", "1", "--frobnicate", "1"},
        {"--echo"},
    };
    for (const auto& args : bad) {
        auto r = runBus(args);
        EXPECT_EQ(r.exit_status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_NE(r.err.find("zt-usb-bus: "), std::string::npos);
    }
}

TEST(UsbBusProgram, AProgramUnderTheBusSeesItsModules) {
    // --pid 7fff applies to the device before it, so 00001234 reports model FF and 40F5849A model
    // 13; 24 bytes is exactly two 12-byte lines, so nothing else may be listed.
    auto r = runBus({"--echo", "40F5849A", "--echo", "00001234", "--pid", "7fff", "--echo", "1234567", "--", self()},
                    {"ZT_USB_TEST_CHILD=list", "ZT_USB_TEST_EXPECT=2"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("40F5849A 13\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("00001234 FF\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.size(), 24u) << r.out;
}

TEST(UsbBusProgram, ExitStatusIsTheProgramsOwn) {
    // The program's exit status passes through unchanged; a program that cannot be run gives 127.
    auto r = runBus({"--echo", "40F5849A", "--", "sh", "-c", "exit 7"});
    EXPECT_EQ(r.exit_status, 7);
    r = runBus({"--", "/nonexistent/program"});
    EXPECT_EQ(r.exit_status, 127);
}

TEST(UsbBusProgram, ADeviceCanBePluggedInAfterTheProgramStarted) {
    // Device 1 is plugged 400 ms after start; the list child keeps enumerating for up to 3 s, so
    // it still sees it.
    auto r = runBus({"--echo", "0000CAFE", "--plug-after", "1:400", "--", self()},
                    {"ZT_USB_TEST_CHILD=list", "ZT_USB_TEST_EXPECT=1"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "0000CAFE 13\n");
}

TEST(UsbBusProgram, EchoThroughLibusbAndThroughTheKernelDriverFile) {
    auto r = runBus({"--echo", "0000BEEF", "--", self()}, {"ZT_USB_TEST_CHILD=echo", "ZT_USB_TEST_SERIAL=0000BEEF"});
    // The same echo through both device paths; only the first line, naming the path, may differ.
    EXPECT_EQ(r.out, "libusb\nhello 0\n") << r.err;
    r = runBus({"--echo", "0000BEEF", "--kernel-driver", "--", self()},
               {"ZT_USB_TEST_CHILD=echo", "ZT_USB_TEST_SERIAL=0000BEEF"});
    EXPECT_EQ(r.out, "kernel\nhello 0\n") << r.err;
}

TEST(UsbBusProgram, UnplugThroughTheControlFifo) {
    // The FIFO and ready file carry the pid so that concurrent runs do not share them.
    std::string fifo = "/tmp/zt-usb-bus-test-" + std::to_string(getpid());
    std::string ready = fifo + ".ready";
    unlink(ready.c_str());
    std::thread control([&] {
        // Wait for the child's echo, then unplug.
        for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            (void)!write(fd, "unplug 1\n", 9);
            close(fd);
        }
    });
    auto r = runBus({"-v", "--echo", "0000BEEF", "--control", fifo, "--", self()},
                    {"ZT_USB_TEST_CHILD=echo", "ZT_USB_TEST_SERIAL=0000BEEF", "ZT_USB_TEST_READY=" + ready});
    control.join();
    unlink(ready.c_str());
    EXPECT_EQ(r.out, "libusb\nhello 0\nafter unplug 6\n") << r.err;
    EXPECT_NE(r.err.find("unplugged device 1"), std::string::npos) << r.err;
    // The bus program removes its control FIFO on exit.
    EXPECT_NE(access(fifo.c_str(), F_OK), 0) << "the FIFO is removed at the end";
}

TEST(UsbBusProgram, ALinkToTheModuleStandInOverUsbSyncsAndIdlesQuietly) {
    std::string module = std::string(ZT_BIN_DIR) + "/zt-module";
    // Skips when the module program is not built; otherwise that program runs the child under it
    // over USB.
    if (access(module.c_str(), X_OK) != 0) GTEST_SKIP() << "no module stand-in in this build";
    ChildCommand c;
    c.argv = {module, "--usb", "--serial", "40F5849A", "--", self()};
    c.extra_env = {"ZT_USB_TEST_CHILD=link", "ZT_USB_TEST_SERIAL=40F5849A"};
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    c.out = ChildStream::Fd(out[1]);
    c.err = ChildStream::Fd(err[1]);
    std::string error;
    pid_t pid = ChildProcess_Start(c, &error);
    ASSERT_GT(pid, 0) << error;
    auto r = ChildProcess_Collect(pid, out[0], err[0], ChildClock::now() + std::chrono::seconds(30));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // A synced link reports status 2, and two idle seconds must stay at 2 % CPU or below.
    EXPECT_EQ(r.out, "status 2\nidle cpu low\n") << r.err;
}

// A peer on loopback TCP that echoes one message and then closes.
class OneShotEchoPeer {
public:
    OneShotEchoPeer() {
        // Binding to port 0 on loopback lets the system pick a free port, which getsockname then
        // reads back.
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listen_, 1);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            char buf[64];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n > 0) send(c, buf, static_cast<size_t>(n), 0);
            // Keeps the connection open for 300 ms after echoing so the echo reaches the child
            // before the drop is seen.
            usleep(300000);
            close(c);
        });
    }
    ~OneShotEchoPeer() {
        // Shutting down the listening socket wakes an accept that never got a connection, so the
        // join cannot hang.
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    uint16_t port = 0;

private:
    int listen_ = -1;
    std::thread thread_;
};

TEST(UsbBusProgram, ATcpPeerBehindAUsbDeviceAndItsDropUnplugsTheDevice) {
    OneShotEchoPeer peer;
    std::string ready = "/tmp/zt-usb-bus-tcp-" + std::to_string(getpid()) + ".ready";
    // With --unplug-on-close the peer's close unplugs the device, so the child sees the same error
    // 6 as after an explicit unplug; nothing waits for the ready file here, it is only removed
    // afterwards.
    auto r = runBus({"-v", "--tcp", "0000BEEF=127.0.0.1:" + std::to_string(peer.port), "--unplug-on-close", "--",
                     self()},
                    {"ZT_USB_TEST_CHILD=echo", "ZT_USB_TEST_SERIAL=0000BEEF", "ZT_USB_TEST_READY=" + ready});
    unlink(ready.c_str());
    EXPECT_EQ(r.out, "libusb\nhello 0\nafter unplug 6\n") << r.err;
    EXPECT_NE(r.err.find("unplugged device 1"), std::string::npos) << r.err;
}

}  // namespace
