/*
 * Puts a BootRom behind a simulated hidraw device in a umockdev testbed. attach opens a
 * pseudo-terminal, makes its slave path the testbed's /dev/hidraw0, adds sysfs records for the HID
 * device and its hidraw child, and attaches a handler whose write, read and ioctl signals reach
 * onWrite, onRead and the report-descriptor queries. onWrite feeds output reports 1 and 2 to the
 * ROM and queues its replies as input reports 3 and 4, writing one marker byte to the pty master
 * per queued report. onRead hands out one report and consumes one marker through a second slave
 * descriptor. Every handler and accessor holds lock_.
 */
#include "hid_rom.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/hidraw.h>
#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace {

// Vendor page; output reports 1 (16 bytes) and 2 (1024), input 3 (4) and 4 (64).
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                      //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x10, 0x91, 0x02,                                                        //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x96, 0x00, 0x04, 0x91, 0x02,                                                  //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x04, 0x81, 0x02,                                                        //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x40, 0x81, 0x02,                                                        //
    0xC0,
};

constexpr size_t kReport4Payload = 64;

// Two lowercase hex digits per byte; this text becomes the report_descriptor attribute in the
// sysfs record.
std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// When onWrite returns false, which happens only once the ROM has vanished, the write fails with
// ENODEV. Otherwise the whole buffer is reported as written.
gboolean onWriteSignal(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (static_cast<HidRom*>(user)->onWrite(arg->data, size_t(arg->data_len)))
        umockdev_ioctl_client_complete(client, arg->data_len, 0);
    else
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

gboolean onReadSignal(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    int err = 0;
    // onRead's count or -1, with its errno, is passed straight through as the read's result.
    long n = static_cast<HidRom*>(user)->onRead(arg->data, size_t(arg->data_len), &err);
    umockdev_ioctl_client_complete(client, n, err);
    return TRUE;
}

gboolean onIoctlSignal(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer)
{
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    int err = 0;
    long res = -1;
    // Only the two report-descriptor requests are served; any other ioctl completes with -1 and
    // ENOTTY.
    uint32_t r = uint32_t(request);
    if (r == uint32_t(HIDIOCGRDESCSIZE)) {
        // If the caller's pointer argument cannot be resolved, the request fails with EFAULT.
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
        if (out != nullptr) {
            int size = int(sizeof kReportDescriptor);
            memcpy(out->data, &size, sizeof size);
            res = 0;
        } else {
            err = EFAULT;
        }
    } else if (r == uint32_t(HIDIOCGRDESC)) {
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
        if (out != nullptr) {
            auto* d = reinterpret_cast<hidraw_report_descriptor*>(out->data);
            // Fills the caller's hidraw_report_descriptor with the size and bytes of
            // kReportDescriptor.
            d->size = sizeof kReportDescriptor;
            memcpy(d->value, kReportDescriptor, sizeof kReportDescriptor);
            res = 0;
        } else {
            err = EFAULT;
        }
    } else {
        err = ENOTTY;
    }
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, res, err);
    return TRUE;
}

}  // namespace

HidRom::HidRom(const RomConfig& config) : rom_(config) {}

HidRom::~HidRom()
{
    if (peer_ >= 0) close(peer_);
    PtyPort_Close(&pty_);
}

namespace {
const char kSysHid[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0/0003:1FC9:0130.0001";
}

// Sends remove uevents for the hidraw child and then its parent, then removes both from the
// testbed. The pty stays open until the destructor.
void HidRom::detach(UMockdevTestbed* tb)
{
    const std::string hidraw = std::string(kSysHid) + "/hidraw/hidraw0";
    umockdev_testbed_uevent(tb, hidraw.c_str(), "remove");
    umockdev_testbed_uevent(tb, kSysHid, "remove");
    umockdev_testbed_remove_device(tb, hidraw.c_str());
    umockdev_testbed_remove_device(tb, kSysHid);
}

std::vector<uint8_t> HidRom::loaded()
{
    std::lock_guard<std::mutex> g(lock_);
    return rom_.loaded();
}

bool HidRom::jumped()
{
    std::lock_guard<std::mutex> g(lock_);
    return rom_.jumped();
}

uint32_t HidRom::jump_address()
{
    std::lock_guard<std::mutex> g(lock_);
    return rom_.jump_address();
}

// Each reply becomes a report 3 carrying the four security bytes, if present, followed by the
// payload in 65-byte report 4s padded with zeros. Eight payload bytes give one report 4 ending in
// 56 zeros; a reply with no words gives only the report 3.
void HidRom::queueReplies(const std::vector<RomReply>& replies)
{
    for (const RomReply& r : replies) {
        if (r.has_security) {
            std::vector<uint8_t> rep3 = {3};
            for (int i = 0; i < 4; ++i) rep3.push_back(uint8_t(r.security >> (8 * i)));
            reports_.push_back(rep3);
        }
        // The words after the security word, 64 bytes to a report 4.
        for (size_t off = 0; off < r.payload.size(); off += kReport4Payload) {
            std::vector<uint8_t> rep4(1 + kReport4Payload, 0);
            rep4[0] = 4;
            size_t n = std::min(kReport4Payload, r.payload.size() - off);
            memcpy(rep4.data() + 1, r.payload.data() + off, n);
            reports_.push_back(rep4);
        }
    }
}

bool HidRom::onWrite(const uint8_t* data, size_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    // Once the ROM has vanished every write fails, so the host sees the device disappear.
    if (rom_.gone()) return false;
    if (n == 0) return true;
    std::vector<RomReply> replies;
    size_t before = reports_.size();
    // Report 1 must carry the full 16-byte command after its ID byte; a shorter report 1 falls
    // through to the bad-report log.
    if (data[0] == 1 && n >= 17) {
        rom_.command(data + 1, &replies);
    } else if (data[0] == 2) {
        rom_.log_line("data report %zu bytes", n);
        // A data report that arrives outside a data phase is logged and otherwise ignored.
        if (rom_.expecting_data()) rom_.data(data + 1, n - 1, &replies);
    } else {
        rom_.log_line("bad report %u, %zu bytes", data[0], n);
    }
    queueReplies(replies);
    // One marker byte per newly queued report keeps the bytes waiting on the slave side equal in
    // number to the reports in reports_.
    for (size_t i = before; i < reports_.size(); ++i) {
        uint8_t b = 0;
        if (write(pty_.master, &b, 1) != 1) break;
    }
    return true;
}

long HidRom::onRead(uint8_t* buf, size_t n, int* err)
{
    std::lock_guard<std::mutex> g(lock_);
    if (rom_.gone()) {
        *err = ENODEV;
        return -1;
    }
    if (reports_.empty()) {
        *err = EAGAIN;
        return -1;
    }
    // Reports leave in queue order. A read buffer shorter than the report gets its first n bytes,
    // and the rest is dropped.
    std::vector<uint8_t> rep = std::move(reports_.front());
    reports_.pop_front();
    uint8_t b;
    if (read(peer_, &b, 1) != 1) { /* nothing was marked: still deliver the report */
    }
    size_t k = std::min(n, rep.size());
    memcpy(buf, rep.data(), k);
    return long(k);
}

void HidRom::attach(UMockdevTestbed* tb, const std::string& rootDir)
{
    PtyOptions options;
    options.nonblocking_master = false;
    switch (PtyPort_Open(options, &pty_)) {
    case PtyFailure::kNone: break;
    case PtyFailure::kCreate: throw std::runtime_error("imx hid: no pseudo-terminal");
    default: throw std::runtime_error("imx hid: cannot open " + pty_.path);
    }
    const std::string& slave = pty_.path;
    // A second slave descriptor, opened non-blocking, through which onRead consumes marker bytes
    // without blocking when none is waiting.
    peer_ = ioctl(pty_.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer_ < 0) throw std::runtime_error("imx hid: no second slave descriptor");
    struct stat st {};
    // The slave's device numbers go into MAJOR, MINOR and the /sys/dev/char link, so a lookup by
    // number from the node reaches the hidraw0 record.
    fstat(pty_.slave, &st);
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);

    // Drops the leading "/sys" to give the device path the testbed records use.
    const std::string devpath = std::string(kSysHid).substr(4);  // without "/sys"
    std::ostringstream s;
    // Two records separated by a blank line: P is the device path, N the node name, E a property,
    // H a binary attribute in hex, A an attribute, and L a symlink.
    s << "P: " << devpath << "\n"
      << "E: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n"
      << "E: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=NXP SEMICONDUCTOR INC. SE Blank RT Family\n"
      << "E: HID_PHYS=usb-0000:00:14.0-9/input0\nE: HID_UNIQ=\nE: MODALIAS=hid:b0003g0001v00001FC9p00000130\n"
      << "H: report_descriptor=" << hex(kReportDescriptor, sizeof kReportDescriptor) << "\n\n"
      << "P: " << devpath << "/hidraw/hidraw0\n"
      << "N: hidraw0\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\n"
      << "E: MAJOR=" << maj << "\nE: MINOR=" << min << "\n"
      << "A: dev=" << maj << ":" << min << "\n"
      << "L: device=../../../0003:1FC9:0130.0001\n";

    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctlSignal), this);
    g_signal_connect(handler, "handle-read", G_CALLBACK(onReadSignal), this);
    g_signal_connect(handler, "handle-write", G_CALLBACK(onWriteSignal), this);

    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(tb, s.str().c_str(), &err)) {
        std::string msg = err ? err->message : "?";
        g_clear_error(&err);
        throw std::runtime_error("imx hid: cannot add the device: " + msg);
    }
    // The node is the pty; hidapi finds its sysfs entry from the pty's numbers.
    std::string node = rootDir + "/dev/hidraw0";
    // Any node or link left from an earlier attach is removed first, because symlink fails when
    // the name already exists.
    unlink(node.c_str());
    if (symlink(slave.c_str(), node.c_str()) != 0) throw std::runtime_error("imx hid: cannot make " + node);
    std::filesystem::create_directories(rootDir + "/sys/dev/char");
    std::string devLink = rootDir + "/sys/dev/char/" + std::to_string(maj) + ":" + std::to_string(min);
    unlink(devLink.c_str());
    if (symlink(("../.." + devpath + "/hidraw/hidraw0").c_str(), devLink.c_str()) != 0)
        throw std::runtime_error("imx hid: cannot link " + devLink);
    // The handler is attached last, after the node and the /sys/dev/char link exist.
    if (!umockdev_testbed_attach_ioctl(tb, "/dev/hidraw0", handler, &err)) {
        std::string msg = err ? err->message : "?";
        g_clear_error(&err);
        throw std::runtime_error("imx hid: cannot attach to /dev/hidraw0: " + msg);
    }
}
