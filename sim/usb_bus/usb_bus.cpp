// The virtual USB bus: umockdev testbed, usbfs emulation per device, the
// kernel-driver device files, plug and unplug.
#include "usb_bus.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <umockdev.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ztsim {

namespace {

// This library name is put in LD_PRELOAD both when the program re-executes itself and in the
// environment handed to the command.
const char* kPreload = "libumockdev-preload.so.0";

// Every request comparison passes both sides through this function, so only the low 32 bits are
// compared.
uint32_t req32(gulong r) { return static_cast<uint32_t>(r); }

// Writes two lowercase digits per byte: {0x12, 0x01} gives "1201". This is the form of the
// record's H: descriptors line.
std::string hexBytes(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Stores the value low byte first, the order used by USB descriptor fields.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}

// Builds the 18-byte device descriptor with the configured vendor and product ids. String indexes
// 1, 2 and 3 point at the manufacturer, product and serial strings, which controlRequest answers.
std::vector<uint8_t> deviceDescriptor(const UsbDeviceConfig& c) {
    std::vector<uint8_t> d = {18, 1};
    put16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    put16(d, c.vendorId);
    put16(d, c.productId);
    put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

// The total length in bytes 2 and 3 is unknown until every endpoint is appended, so it is patched
// at the end. With two endpoints it is 9 + 9 + 2×7 = 32, so d[2]=32 and d[3]=0. Endpoints with
// attributes 0x03 get interval 1; the others get 0.
std::vector<uint8_t> configDescriptor(const UsbDeviceConfig& c) {
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    d.insert(d.end(), {9, 4, c.interfaceNumber, 0, static_cast<uint8_t>(c.endpoints.size()), c.interfaceClass,
                       c.interfaceSubClass, c.interfaceProtocol, 0});
    for (const auto& ep : c.endpoints) {
        d.insert(d.end(), {7, 5, ep.address, ep.attributes});
        put16(d, ep.maxPacketSize);
        d.push_back(ep.attributes == 0x03 ? 1 : 0);
    }
    d[2] = d.size() & 0xFF;
    d[3] = d.size() >> 8;
    return d;
}

// Widens each byte to a 16-bit little-endian unit: "AB" gives {6, 3, 'A', 0, 'B', 0}. The
// 126-character cap keeps the length within one byte, since 2 + 252 = 254.
std::vector<uint8_t> stringDescriptor(const std::string& s) {
    std::vector<uint8_t> d = {0, 3};
    for (unsigned char ch : s.substr(0, 126)) {
        d.push_back(ch);
        d.push_back(0);
    }
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// Consumes one unit of a fault count only if the count is above zero. The compare-exchange retries
// if another thread changed the counter in between. A count of 2 gives true, true, then false, and
// it never goes negative.
bool takeOne(std::atomic<int>& counter) {
    int v = counter.load();
    while (v > 0) {
        if (counter.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
}

}  // namespace

// One submitted URB, kept until the host reaps it.
struct Urb {
    // These references are dropped by UsbBusImpl::releaseUrb, which also deletes the Urb.
    UMockdevIoctlClient* client = nullptr;  // ref held
    UMockdevIoctlData* urb = nullptr;       // ref held; the client's struct usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;    // ref held; may be null for zero length
    // This is the host's own address for the URB. DISCARDURB compares its argument against it to
    // find the transfer.
    unsigned long clientAddr = 0;

    usbdevfs_urb* u() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    // Writes into the client's usbdevfs_urb, which is the copy the host reads when it reaps.
    void finish(int status, int actual) {
        u()->status = status;
        u()->actual_length = actual;
    }
};

// One of these exists per device id and lives for the bus's lifetime, across unplugs and replugs.
// Its address is given to the ioctl handlers and to the model's sink.
struct Device {
    int id = 0;
    // The hub port, used in the sysfs path 1-SLOT.
    int slot = 0;
    UsbDeviceConfig config;
    std::shared_ptr<UsbDeviceModel> model;
    // The fault counters are read without the lock, so a fault set from another thread affects the
    // next transfer.
    UsbFaults faults;

    mutable std::mutex lock;  // everything below
    UsbDeviceStats stats;
    bool plugged = false;
    int devnum = 0;
    std::string syspath;
    std::string devnodePath;  // /dev/bus/usb/001/NNN
    // Kept open across an unplug so that handles still open can reap. It is closed on replug or
    // when the bus is destroyed.
    int fifoFd = -1;          // the node's readiness byte (see updateReadiness)
    // Mirrors whether the readiness byte is currently in the FIFO, so that updateReadiness writes
    // or reads at most one byte.
    bool fifoHasByte = false;
    // IN transfers waiting for bytes from the model.
    std::deque<Urb*> pendingIn;
    std::deque<Urb*> pendingOut;  // NAKed OUT transfers
    // Transfers that have finished and wait for their own client to reap them.
    std::deque<Urb*> reapable;
    // Bytes the model sent that no IN transfer has taken yet.
    std::deque<uint8_t> inQueue;
    int clients = 0;
    // Interface number -> the open handle (one usbfs file, so one process)
    // that claimed it. As in the kernel, a claim by another handle is refused
    // with EBUSY until the holder releases it or closes the file.
    std::map<unsigned, UMockdevIoctlClient*> claims;
    // kernel-driver device file
    int ptyMaster = -1;
    // The open slave keeps the terminal from reporting a hangup while no program holds the device
    // file.
    int ptySlave = -1;
    std::string kernelLink;
    std::deque<uint8_t> ptyOut;  // bytes for the file's reader not yet accepted
};

// The device table, umockdev state and the terminal pump thread shared by every UsbBus method and
// ioctl callback.
struct UsbBusImpl {
    UMockdevTestbed* tb = nullptr;
    std::string root;
    mutable std::mutex lock;  // the device table
    std::map<int, std::unique_ptr<Device>> devices;
    // Handlers attached to the testbed, one per plug. They are released only in UsbBus's
    // destructor.
    std::vector<UMockdevIoctlBase*> handlers;
    // Device ids start at 1 and are never reused.
    int nextId = 1;
    int nextDevnum = 2;

    // kernel-driver file pump
    int wakeFd = -1;
    std::atomic<bool> stop{false};
    std::thread pump;

    // No entry is ever erased from devices, so the returned pointer stays valid after the table
    // lock is released.
    Device* find(int id) const {
        std::lock_guard<std::mutex> g(lock);
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : it->second.get();
    }

    static void releaseUrb(Urb* urb) {
        if (urb->buffer) g_object_unref(urb->buffer);
        if (urb->urb) g_object_unref(urb->urb);
        if (urb->client) g_object_unref(urb->client);
        delete urb;
    }

    // libusb waits for POLLOUT on the node and then reaps until EAGAIN. The
    // node is a FIFO of one page: one byte in it means "not writable". Keep the
    // byte in while nothing is reapable, so an idle host sleeps.
    //
    // Transfers are only ever finished on the ioctl worker thread (inside a
    // handler), never by a model or an unplug on another thread: umockdev
    // copies a transfer back to the host after the handler returns, and must
    // not find it changing. Other threads queue bytes or mark the device
    // gone, and make the node ready so the host comes to reap.
    static bool somethingToReap(const Device& d) {
        // A plugged device with pending IN transfers but no queued bytes has nothing to reap, so
        // the host sleeps. Once the device is unplugged, pending transfers count as reapable,
        // because the next reap fails them through failPending.
        if (!d.reapable.empty()) return true;
        if (!d.pendingIn.empty() && !d.inQueue.empty()) return true;
        return !d.plugged && (!d.pendingIn.empty() || !d.pendingOut.empty());
    }
    // The node must hold the byte exactly when nothing is reapable. With something to reap, the
    // byte is read out, the FIFO turns writable, and the host's poll for POLLOUT returns.
    static void updateReadiness(Device& d) {
        if (d.fifoFd < 0) return;
        bool want = !somethingToReap(d);
        if (want && !d.fifoHasByte) {
            uint8_t b = 0;
            if (write(d.fifoFd, &b, 1) == 1) d.fifoHasByte = true;
        } else if (!want && d.fifoHasByte) {
            uint8_t b;
            if (read(d.fifoFd, &b, 1) == 1) d.fifoHasByte = false;
        }
    }
    // Worker thread only: ends the transfers of a device that is gone.
    static void failPending(Device& d) {
        // Each pending IN or OUT transfer finishes with -ENODEV and zero length, in queue order.
        if (d.plugged) return;
        for (auto* queue : {&d.pendingIn, &d.pendingOut}) {
            for (Urb* urb : *queue) {
                urb->finish(-ENODEV, 0);
                d.reapable.push_back(urb);
            }
            queue->clear();
        }
    }

    // Moves queued IN bytes into pending IN transfers. Lock held.
    static void serveIn(Device& d) {
        // Fills transfers front to back. For example, a 64-byte IN transfer with 100 queued bytes
        // takes 64, and the remaining 36 go to the next pending transfer. A zero-length transfer
        // has no buffer and finishes with 0 bytes, leaving the queue as it is.
        while (!d.pendingIn.empty() && !d.inQueue.empty()) {
            Urb* urb = d.pendingIn.front();
            d.pendingIn.pop_front();
            size_t room = static_cast<size_t>(urb->u()->buffer_length);
            size_t n = std::min(room, d.inQueue.size());
            if (urb->buffer) {
                for (size_t i = 0; i < n; ++i) urb->buffer->data[i] = d.inQueue[i];
            } else {
                n = 0;
            }
            d.inQueue.erase(d.inQueue.begin(), d.inQueue.begin() + static_cast<long>(n));
            urb->finish(0, static_cast<int>(n));
            d.stats.inBytes += n;
            d.reapable.push_back(urb);
        }
    }

    // Forgets the claims of handles whose program has closed them or ended.
    // Lock held.
    static void pruneClaims(Device& d) {
        // Each dropped claim also drops the client reference that was taken when the claim was
        // made.
        for (auto it = d.claims.begin(); it != d.claims.end();) {
            if (!umockdev_ioctl_client_get_connected(it->second)) {
                g_object_unref(it->second);
                it = d.claims.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Adds one to the eventfd counter, which ends the pump's poll at once. The pump then rebuilds
    // its descriptor set.
    void wakePump() {
        uint64_t one = 1;
        if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user);
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);

    // Plugs, replugs and unplugs happen one at a time.
    std::mutex plugLock;

    // Like the kernel: the next free address after the last one given, 2..127
    // (1 is the root hub). One bus holds at most 126 devices. Takes the table
    // lock and then each device's: call it without a device lock held.
    int chooseDevnum(const Device& self) {
        // The device's own number is left out of the used set, so a replug may get its old number
        // back.
        std::set<int> used;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto& [id, other] : devices) {
                if (other.get() == &self) continue;
                std::lock_guard<std::mutex> og(other->lock);
                if (other->plugged) used.insert(other->devnum);
            }
        }
        for (int i = 0; i < 126; ++i) {
            // Counts on from nextDevnum and wraps within 2..127. With nextDevnum 128 and i 0, the
            // candidate is 2 + 126 % 126 = 2. If 5 is taken and nextDevnum is 5, the result is 6
            // and nextDevnum becomes 7.
            int candidate = 2 + (nextDevnum - 2 + i) % 126;
            if (!used.count(candidate)) {
                nextDevnum = candidate + 1;
                return candidate;
            }
        }
        // Reached only when all 126 numbers are held by plugged devices.
        throw std::runtime_error("usb bus: the bus is full (126 devices)");
    }

    // The device's own port when free (a replug), else the lowest free one.
    int chooseSlot(const Device& self) {
        std::set<int> used;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto& [id, other] : devices) {
                if (other.get() == &self) continue;
                std::lock_guard<std::mutex> og(other->lock);
                if (other->plugged) used.insert(other->slot);
            }
        }
        // With ports 1 and 2 taken and no earlier port, the device gets port 3. A device replugged
        // onto its free port 2 keeps port 2.
        if (self.slot > 0 && !used.count(self.slot)) return self.slot;
        int slot = 1;
        while (used.count(slot)) ++slot;
        return slot;
    }

    static void attachModel(Device& d);
    static void detachModel(Device& d);
    void plugLocked(Device& d, int devnum);
    void unplugDevice(Device& d);
    void pumpLoop();
};

// Defaulted out of line here.
UsbDeviceModel::~UsbDeviceModel() = default;

// Bytes go through the sink that attachModel installs. A model that is detached or unplugged, or a
// call with zero bytes, delivers nothing.
void UsbDeviceModel::send(const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> g(attachLock_);
    if (sink_ && len > 0) sink_(data, len);
}

// Calls the clear function that attachModel installs, which drops the device's queued IN and
// terminal bytes. It does nothing while the model is detached.
void UsbDeviceModel::clearIn() {
    std::lock_guard<std::mutex> g(attachLock_);
    if (clear_) clear_();
}

// --- usbfs emulation -------------------------------------------------------

namespace {

// Answers a control transfer from the device's descriptors. Returns the
// status: 0 with the data length in *actual, or -EPIPE for a stall.
int controlRequest(Device& d, uint8_t* buf, size_t len, int* actual) {
    *actual = 0;
    // The first 8 bytes are the setup packet and the data stage follows, so a shorter buffer
    // cannot be a control transfer.
    if (len < 8) return -EINVAL;
    uint8_t bmRequestType = buf[0], bRequest = buf[1];
    uint16_t wValue = buf[2] | (buf[3] << 8);
    uint16_t wLength = buf[6] | (buf[7] << 8);
    // The reply is limited both by the length the host asked for and by the room left in the
    // buffer. Asking for 8 bytes of the 18-byte device descriptor returns its first 8.
    size_t room = std::min<size_t>(wLength, len - 8);
    if ((bmRequestType & 0x80) == 0) return 0;  // SET_* requests: accepted
    if (bRequest != 6) return -EPIPE;           // only GET_DESCRIPTOR
    std::vector<uint8_t> reply;
    uint8_t type = wValue >> 8, index = wValue & 0xFF;
    if (type == 1) {
        reply = deviceDescriptor(d.config);
    } else if (type == 2) {
        reply = configDescriptor(d.config);
    } else if (type == 3) {
        if (index == 0) {
            // Index 0 answers with the table of language ids rather than a string.
            reply = {4, 3, 0x09, 0x04};
        } else if (index == 1) {
            reply = stringDescriptor(d.config.manufacturer);
        } else if (index == 2) {
            reply = stringDescriptor(d.config.product);
        } else if (index == 3) {
            // With this fault set, the serial string stalls while the other strings still answer.
            if (d.faults.serialUnreadable.load()) return -EPIPE;
            reply = stringDescriptor(d.config.serial);
        } else {
            return -EPIPE;
        }
    } else {
        return -EPIPE;
    }
    size_t n = std::min(room, reply.size());
    memcpy(buf + 8, reply.data(), n);
    *actual = static_cast<int>(n);
    return 0;
}

}  // namespace

// Runs on umockdev's ioctl worker thread. Every branch completes the client exactly once and
// returns TRUE, so the request is handled here. Submits queue or finish transfers under the device
// lock; reaps hand finished ones back.
gboolean UsbBusImpl::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Device& d = *static_cast<Device*>(user);
    uint32_t request = req32(umockdev_ioctl_client_get_request(client));
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* err = nullptr;

    // Bytes are copied out under the lock and given to the model only after the lock is released.
    std::vector<uint8_t> outBytes;  // delivered to the model after the lock
    std::unique_lock<std::mutex> g(d.lock);
    // The environment variable is read once, on the first ioctl.
    static const bool debug = getenv("ZT_USB_BUS_DEBUG") != nullptr;
    auto complete = [&](long res, int e) {
        if (debug) fprintf(stderr, "usb bus: device %d ioctl 0x%08x -> %ld errno %d\n", d.id, request, res, e);
        umockdev_ioctl_client_complete(client, res, e);
    };

    // Both reap forms are handled alike and never block: with nothing to hand back, they return
    // EAGAIN.
    bool reap = request == req32(USBDEVFS_REAPURB) || request == req32(USBDEVFS_REAPURBNDELAY);
    // An unplugged device still hands back the transfers that ended with it.
    if (!d.plugged && !reap) {
        g.unlock();
        complete(-1, ENODEV);
        return TRUE;
    }

    if (request == req32(USBDEVFS_GET_CAPABILITIES)) {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &err);
        // The capability word is resolved from the client's memory; a bad pointer gives EFAULT.
        if (!caps) {
            g_clear_error(&err);
            complete(-1, EFAULT);
            return TRUE;
        }
        uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                         USBDEVFS_CAP_ZERO_PACKET;
        memcpy(caps->data, &value, sizeof value);
        complete(0, 0);
        return TRUE;
    }
    if (request == req32(USBDEVFS_CLAIMINTERFACE) || request == req32(USBDEVFS_RELEASEINTERFACE)) {
        bool claim = request == req32(USBDEVFS_CLAIMINTERFACE);
        UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &err);
        if (!number) {
            g_clear_error(&err);
            complete(-1, EFAULT);
            return TRUE;
        }
        unsigned ifnum = 0;
        memcpy(&ifnum, number->data, sizeof ifnum);
        pruneClaims(d);
        auto held = d.claims.find(ifnum);
        if (claim) {
            d.stats.claims++;
            // The checks run in a fixed order. A busy fault or a kernel-driver file refuses every
            // claim without counting it as refused. A claim held by another handle is counted in
            // claimsRefused. The access-denied fault comes last.
            if (d.faults.busy.load() || d.config.kernelDriverFile) {
                complete(-1, EBUSY);
            } else if (held != d.claims.end() && held->second != client) {
                d.stats.claimsRefused++;
                complete(-1, EBUSY);
            } else if (d.faults.accessDenied.load()) {
                complete(-1, EACCES);
            } else {
                // Claiming again through the holding handle succeeds without taking a second
                // reference.
                if (held == d.claims.end()) d.claims[ifnum] = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
                complete(0, 0);
            }
        } else {
            d.stats.releases++;
            // A release of an interface that is unclaimed or held by another handle fails with
            // EINVAL.
            if (held == d.claims.end() || held->second != client) {
                complete(-1, EINVAL);  // not claimed through this handle
            } else {
                g_object_unref(held->second);
                d.claims.erase(held);
                complete(0, 0);
            }
        }
        return TRUE;
    }
    if (request == req32(USBDEVFS_GETDRIVER)) {
        // Reports, by ENODATA, that no driver is bound to the interface.
        complete(-1, ENODATA);
        return TRUE;
    }
    if (request == req32(USBDEVFS_CLEAR_HALT)) {
        d.stats.clearHalts++;
        if (d.faults.clearHaltFails.load())
            complete(-1, EIO);
        else
            complete(0, 0);
        return TRUE;
    }
    if (request == req32(USBDEVFS_SETINTERFACE) || request == req32(USBDEVFS_SETCONFIGURATION) ||
        request == req32(USBDEVFS_RESET)) {
        // Accepted and completed with success, with no effect on the emulated device.
        complete(0, 0);
        return TRUE;
    }
    if (request == req32(USBDEVFS_SUBMITURB)) {
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
        if (!urbData) {
            g_clear_error(&err);
            complete(-1, EFAULT);
            return TRUE;
        }
        auto* u = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        // A negative length is refused before anything is resolved or queued.
        if (u->buffer_length < 0) {
            complete(-1, EINVAL);
            return TRUE;
        }
        UMockdevIoctlData* buf = nullptr;
        if (u->buffer_length > 0) {
            // Resolves the data pointer inside the client's usbdevfs_urb, so the handler works on
            // the host's own buffer.
            buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                              static_cast<gsize>(u->buffer_length), &err);
            if (!buf) {
                g_clear_error(&err);
                complete(-1, EFAULT);
                return TRUE;
            }
        }
        // References are taken so that the URB and its buffer remain valid after this ioctl
        // returns, until the host reaps them.
        auto* urb = new Urb;
        urb->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        urb->urb = static_cast<UMockdevIoctlData*>(g_object_ref(urbData));
        urb->buffer = buf ? static_cast<UMockdevIoctlData*>(g_object_ref(buf)) : nullptr;
        urb->clientAddr = urbData->client_addr;

        bool in = (u->endpoint & 0x80) != 0;
        size_t len = static_cast<size_t>(u->buffer_length);
        // A control transfer is answered at once and is ready to reap on the next reap.
        if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
            int actual = 0;
            int status = controlRequest(d, buf ? buf->data : nullptr, len, &actual);
            urb->finish(status, actual);
            d.reapable.push_back(urb);
        } else if (u->type == USBDEVFS_URB_TYPE_BULK || u->type == USBDEVFS_URB_TYPE_INTERRUPT) {
            bool known = false;
            for (const auto& ep : d.config.endpoints) known = known || ep.address == u->endpoint;
            // A submission to an endpoint the configuration lacks fails with ENOENT and queues
            // nothing. For example, an OUT submission after --no-out-endpoint is refused here.
            if (!known) {
                releaseUrb(urb);
                complete(-1, ENOENT);
                return TRUE;
            }
            if (in) {
                // A stall is checked before an I/O error, and each consumes one unit of its own
                // count.
                if (takeOne(d.faults.stallIn)) {
                    urb->finish(-EPIPE, 0);
                    d.reapable.push_back(urb);
                } else if (takeOne(d.faults.ioErrorIn)) {
                    urb->finish(-EPROTO, 0);
                    d.reapable.push_back(urb);
                } else {
                    d.pendingIn.push_back(urb);
                    serveIn(d);
                }
            } else {
                if (takeOne(d.faults.stallOut)) {
                    urb->finish(-EPIPE, 0);
                    d.reapable.push_back(urb);
                } else if (takeOne(d.faults.ioErrorOut)) {
                    urb->finish(-EPROTO, 0);
                    d.reapable.push_back(urb);
                } else if (d.faults.nakOut.load()) {
                    // With the nakOut fault set, an OUT transfer waits until the host discards it
                    // or the device is unplugged.
                    d.pendingOut.push_back(urb);
                } else {
                    // An OUT transfer finishes with its whole length as soon as it is submitted.
                    if (buf) outBytes.assign(buf->data, buf->data + len);
                    d.stats.outTransfers.push_back(len);
                    d.stats.outBytes += len;
                    urb->finish(0, static_cast<int>(len));
                    d.reapable.push_back(urb);
                }
            }
        } else {
            releaseUrb(urb);
            complete(-1, EINVAL);
            return TRUE;
        }
        updateReadiness(d);
        auto model = d.model;
        // The model gets its bytes only after the device lock is released. A model that calls send
        // from onOut would otherwise take d.lock again through the sink.
        g.unlock();
        // The model sees the bytes before the host learns the transfer is done.
        if (!outBytes.empty() && model) model->onOut(outBytes.data(), outBytes.size());
        complete(0, 0);
        return TRUE;
    }
    if (reap) {
        // failPending first makes an unplugged device's transfers reapable, and serveIn then fills
        // IN transfers with bytes the model queued since the last ioctl.
        failPending(d);
        serveIn(d);
        Urb* urb = nullptr;
        // Only this handle's transfers are handed back, the oldest first.
        for (auto it = d.reapable.begin(); it != d.reapable.end(); ++it) {
            if ((*it)->client == client) {
                urb = *it;
                d.reapable.erase(it);
                break;
            }
        }
        if (!urb) {
            updateReadiness(d);
            // EAGAIN tells a host of a plugged device to wait for readiness again. ENODEV tells it
            // the device has gone.
            complete(-1, d.plugged ? EAGAIN : ENODEV);
            return TRUE;
        }
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &err);
        if (!out) {
            g_clear_error(&err);
            releaseUrb(urb);
            updateReadiness(d);
            complete(-1, EFAULT);
            return TRUE;
        }
        // Writes the address of the host's URB into the reap argument.
        umockdev_ioctl_data_set_ptr(out, 0, urb->urb);
        updateReadiness(d);
        g.unlock();
        // The completion runs before releaseUrb, so umockdev copies the URB back while the
        // references are still held.
        complete(0, 0);
        releaseUrb(urb);
        return TRUE;
    }
    if (request == req32(USBDEVFS_DISCARDURB)) {
        unsigned long addr = 0;
        // The argument holds the host's address of the URB. Only transfers still pending can be
        // discarded; a finished or unknown one gives EINVAL.
        memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
        for (auto* queue : {&d.pendingIn, &d.pendingOut}) {
            for (auto it = queue->begin(); it != queue->end(); ++it) {
                if ((*it)->client == client && (*it)->clientAddr == addr) {
                    Urb* urb = *it;
                    queue->erase(it);
                    // A discarded transfer is still reaped by the host, with status -ENOENT.
                    urb->finish(-ENOENT, 0);
                    d.reapable.push_back(urb);
                    updateReadiness(d);
                    g.unlock();
                    complete(0, 0);
                    return TRUE;
                }
            }
        }
        complete(-1, EINVAL);
        return TRUE;
    }
    complete(-1, ENOTTY);
    return TRUE;
}

void UsbBusImpl::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user) {
    Device& d = *static_cast<Device*>(user);
    std::lock_guard<std::mutex> g(d.lock);
    d.clients++;
    d.stats.opens++;
}

void UsbBusImpl::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    // The client will never reap again, so its transfers are freed without being completed.
    Device& d = *static_cast<Device*>(user);
    std::lock_guard<std::mutex> g(d.lock);
    d.clients--;
    // Closing the file gives up its claims (also when its process ended).
    for (auto it = d.claims.begin(); it != d.claims.end();) {
        if (it->second == client) {
            g_object_unref(it->second);
            it = d.claims.erase(it);
        } else {
            ++it;
        }
    }
    for (auto* queue : {&d.pendingIn, &d.pendingOut, &d.reapable}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if ((*it)->client == client) {
                releaseUrb(*it);
                it = queue->erase(it);
            } else {
                ++it;
            }
        }
    }
    updateReadiness(d);
}

// --- plug and unplug -------------------------------------------------------

void UsbBusImpl::plugLocked(Device& d, int devnum) {
    // Called with plugLock and d.lock held. It creates the node, the ioctl handler, the testbed
    // device and the optional terminal, then marks the device plugged.
    const UsbDeviceConfig& c = d.config;
    d.devnum = devnum;
    char node[64];
    // Device number 5 gives /dev/bus/usb/001/005.
    snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", d.devnum);
    d.devnodePath = node;
    d.syspath.clear();
    // A new device: handles on the old one hold nothing here.
    for (auto& held : d.claims) g_object_unref(held.second);
    d.claims.clear();

    if (c.onUsb) {
        std::filesystem::create_directories(root + "/dev/bus/usb/001");
        std::string nodeFile = root + node;
        unlink(nodeFile.c_str());
        // The node is a FIFO, so the readiness byte can make poll report it writable or not.
        if (mkfifo(nodeFile.c_str(), c.nodeMode) != 0) throw std::runtime_error("usb bus: cannot make " + nodeFile);
        // chmod follows mkfifo because the umask may have narrowed the mode mkfifo applied.
        chmod(nodeFile.c_str(), c.nodeMode);
        // Opening the FIFO read-write does not wait for a second opener, and O_NONBLOCK keeps
        // updateReadiness from blocking.
        d.fifoFd = open(nodeFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (d.fifoFd < 0) throw std::runtime_error("usb bus: cannot open " + nodeFile);
        fcntl(d.fifoFd, F_SETPIPE_SZ, 4096);
        d.fifoHasByte = false;

        // Each callback receives &d. The Device lives in the table for the bus's lifetime, so that
        // pointer stays valid.
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), &d);
        g_signal_connect(handler, "client-connected", G_CALLBACK(onConnected), &d);
        g_signal_connect(handler, "client-vanished", G_CALLBACK(onVanished), &d);
        GError* err = nullptr;
        if (!umockdev_testbed_attach_ioctl(tb, node, handler, &err)) {
            std::string msg = err ? err->message : "?";
            g_clear_error(&err);
            g_object_unref(handler);
            throw std::runtime_error("usb bus: cannot attach to " + std::string(node) + ": " + msg);
        }
        handlers.push_back(handler);

        // The descriptors attribute holds the device descriptor followed by the configuration
        // descriptor.
        std::vector<uint8_t> desc = deviceDescriptor(c);
        std::vector<uint8_t> cfg = configDescriptor(c);
        desc.insert(desc.end(), cfg.begin(), cfg.end());
        char hex[16];
        std::ostringstream s;
        s << "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" << d.slot << "\n";
        s << "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
        s << "E: DEVNAME=" << node << "\n";
        snprintf(hex, sizeof hex, "%03d", d.devnum);
        // Device number 7 gives DEVNUM=007 here and devnum=7 below, and MINOR and dev use 6.
        s << "E: BUSNUM=001\nE: DEVNUM=" << hex << "\n";
        s << "E: MAJOR=189\nE: MINOR=" << (d.devnum - 1) << "\n";
        snprintf(hex, sizeof hex, "%04x", c.vendorId);
        s << "E: ID_VENDOR_ID=" << hex << "\n";
        s << "A: idVendor=" << hex << "\n";
        snprintf(hex, sizeof hex, "%04x", c.productId);
        s << "E: ID_MODEL_ID=" << hex << "\n";
        s << "A: idProduct=" << hex << "\n";
        s << "A: busnum=1\nA: devnum=" << d.devnum << "\nA: speed=480\nA: bConfigurationValue=1\n";
        s << "A: bNumConfigurations=1\nA: bDeviceClass=00\n";
        s << "A: dev=189:" << (d.devnum - 1) << "\n";
        s << "H: descriptors=" << hexBytes(desc) << "\n";
        if (!umockdev_testbed_add_from_string(tb, s.str().c_str(), &err)) {
            std::string msg = err ? err->message : "?";
            g_clear_error(&err);
            throw std::runtime_error("usb bus: cannot add device: " + msg);
        }
        // The syspath is set only after the device is added. unplugDevice skips testbed removal
        // when the syspath is empty.
        d.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(d.slot);
    }

    if (c.kernelDriverFile) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("usb bus: no pseudo-terminal for the device file");
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 10;  // a read with nothing to deliver returns after 1 s
        tcsetattr(slave, TCSANOW, &t);
        // The master is non-blocking, so the pump's reads and writes return at once.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        d.ptyMaster = master;
        d.ptySlave = slave;
        std::filesystem::create_directories(root + "/dev");
        d.kernelLink = root + "/dev/zentrel." + c.serial;
        unlink(d.kernelLink.c_str());
        // The device file is a link to the slave's terminal.
        if (symlink(ptsname(master), d.kernelLink.c_str()) != 0)
            throw std::runtime_error("usb bus: cannot make " + d.kernelLink);
    }
    // plugged is set last, so a throw above leaves the device unplugged.
    d.plugged = true;
    updateReadiness(d);
}

void UsbBusImpl::unplugDevice(Device& d) {
    std::string syspath;
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (!d.plugged) return;
        // Queued bytes are dropped, so nothing sent before the unplug reaches a host after a
        // replug.
        d.plugged = false;  // the host's next reap ends its pending transfers
        d.inQueue.clear();
        d.ptyOut.clear();
        // Pending transfers now count as reapable, so the byte leaves the node and a waiting host
        // wakes up to collect ENODEV.
        updateReadiness(d);
        syspath = d.syspath;
        if (d.ptyMaster >= 0) {
            unlink(d.kernelLink.c_str());
            close(d.ptyMaster);
            close(d.ptySlave);
            d.ptyMaster = d.ptySlave = -1;
        }
    }
    // Wakes the pump so it stops polling the closed terminal.
    wakePump();
    if (!syspath.empty()) {
        umockdev_testbed_uevent(tb, syspath.c_str(), "remove");
        // Removing the device would also take its node and ioctl channel away
        // from handles still open on it (they would hang); keep those, as the
        // kernel does for an open usbfs file of a vanished device.
        umockdev_testbed_set_property(tb, syspath.c_str(), "DEVNAME", "/dev/zt-usb-bus-unplugged");
        umockdev_testbed_remove_device(tb, syspath.c_str());
    }
}

// Carries bytes between the device files' terminals and the models.
void UsbBusImpl::pumpLoop() {
    // The poll set is rebuilt every round because terminals appear and disappear with plugs. The
    // 500 ms timeout bounds how long the loop takes to see stop.
    while (!stop.load()) {
        std::vector<pollfd> fds;
        std::vector<Device*> owners;
        fds.push_back({wakeFd, POLLIN, 0});
        owners.push_back(nullptr);
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto& [id, dev] : devices) {
                std::lock_guard<std::mutex> dg(dev->lock);
                if (dev->ptyMaster < 0) continue;
                short ev = POLLIN;
                // POLLOUT is requested only while bytes wait, so an idle terminal does not keep
                // poll busy.
                if (!dev->ptyOut.empty()) ev |= POLLOUT;
                fds.push_back({dev->ptyMaster, ev, 0});
                owners.push_back(dev.get());
            }
        }
        if (poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!read(wakeFd, &v, sizeof v);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            Device& d = *owners[i];
            if (!fds[i].revents) continue;
            std::vector<uint8_t> got;
            std::shared_ptr<UsbDeviceModel> model;
            {
                std::lock_guard<std::mutex> g(d.lock);
                // The terminal may have been closed by an unplug, and its descriptor number
                // reused, between poll and this lock. A mismatch skips the entry.
                if (d.ptyMaster != fds[i].fd) continue;
                if (fds[i].revents & POLLIN) {
                    uint8_t buf[4096];
                    ssize_t n = read(d.ptyMaster, buf, sizeof buf);
                    if (n > 0) {
                        got.assign(buf, buf + n);
                        // Bytes read from the terminal count as OUT transfers in the stats, the
                        // same way usbfs OUT transfers do.
                        d.stats.outTransfers.push_back(static_cast<size_t>(n));
                        d.stats.outBytes += static_cast<uint64_t>(n);
                    }
                }
                if (!d.ptyOut.empty()) {
                    std::vector<uint8_t> chunk(d.ptyOut.begin(), d.ptyOut.end());
                    // A partial write keeps the rest in ptyOut for a later round.
                    ssize_t n = write(d.ptyMaster, chunk.data(), chunk.size());
                    if (n > 0) {
                        d.ptyOut.erase(d.ptyOut.begin(), d.ptyOut.begin() + n);
                        d.stats.inBytes += static_cast<uint64_t>(n);
                    }
                }
                model = d.model;
            }
            // The model is called after the device lock is released, as in onIoctl.
            if (!got.empty() && model) model->onOut(got.data(), got.size());
        }
    }
}

// --- the bus ---------------------------------------------------------------

bool UsbBus::preloadActive() {
    const char* p = getenv("LD_PRELOAD");
    return p && strstr(p, "libumockdev-preload") != nullptr;
}

void UsbBus::ensurePreloaded(int argc, char** argv) {
    // Returns at once when the preload is already in place, so the re-executed program continues
    // normally.
    if (preloadActive()) return;
    // The marker set before the exec stops a second exec. If the preload is still missing after
    // one exec, the program exits with 127.
    if (getenv("ZT_USB_BUS_REEXEC")) {
        fprintf(stderr, "usb bus: the umockdev preload did not take effect\n");
        _exit(127);
    }
    std::string preload = kPreload;
    // The preload goes first, ahead of any preload already listed.
    if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos)
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("ZT_USB_BUS_REEXEC", "1", 1);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    char self[4096];
    // The program runs itself again through /proc/self/exe with the same arguments. If readlink or
    // execv fails, the program reports the error and exits with 127.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        execv(self, args.data());
    }
    fprintf(stderr, "usb bus: cannot re-execute %s: %s\n", argc > 0 ? argv[0] : "?", strerror(errno));
    _exit(127);
}

void UsbBus::ensurePreloadedFromProcess() {
    if (preloadActive()) return;
    // Rebuilds argv from the NUL-separated /proc/self/cmdline. The storage is static, so the
    // pointers stay valid for execv.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static std::vector<std::string> parts;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        parts.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    static std::vector<char*> argv;
    for (auto& p : parts) argv.push_back(p.data());
    ensurePreloaded(static_cast<int>(argv.size()), argv.data());
}

UsbBus::UsbBus() : impl_(std::make_unique<UsbBusImpl>()) {
    impl_->tb = umockdev_testbed_new();
    if (!impl_->tb) throw std::runtime_error("usb bus: cannot make the umockdev testbed");
    // umockdev returns an allocated string, which is copied and then freed.
    gchar* root = umockdev_testbed_get_root_dir(impl_->tb);
    impl_->root = root;
    g_free(root);
    // The eventfd is non-blocking, so the pump's drain read and wakePump's write do not block.
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->pump = std::thread([this] { impl_->pumpLoop(); });
}

UsbBus::~UsbBus() {
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto& [id, dev] : impl_->devices) ids.push_back(id);
    }
    // Each device is unplugged first, so models are detached and told of the unplug before the
    // pump stops.
    for (int id : ids) unplug(id);
    impl_->stop = true;
    impl_->wakePump();
    // The pump thread is joined before the device state it polls is freed.
    impl_->pump.join();
    // The handlers are released before the remaining URBs, claims and FIFOs are freed.
    for (auto* h : impl_->handlers) g_object_unref(h);
    for (auto& [id, dev] : impl_->devices) {
        std::lock_guard<std::mutex> g(dev->lock);
        for (auto* queue : {&dev->pendingIn, &dev->pendingOut, &dev->reapable}) {
            for (Urb* urb : *queue) UsbBusImpl::releaseUrb(urb);
            queue->clear();
        }
        for (auto& held : dev->claims) g_object_unref(held.second);
        dev->claims.clear();
        if (dev->fifoFd >= 0) close(dev->fifoFd);
    }
    g_object_unref(impl_->tb);
    close(impl_->wakeFd);
    std::error_code ec;
    // Removing the testbed root deletes the nodes and links created under it; errors are ignored.
    std::filesystem::remove_all(impl_->root, ec);
}

void UsbBusImpl::attachModel(Device& d) {
    std::lock_guard<std::mutex> g(d.model->attachLock_);
    Device* dp = &d;
    // Routes the model's bytes to ptyOut when the device has a kernel-driver file, and to inQueue
    // otherwise. Bytes sent while unplugged are dropped.
    d.model->sink_ = [dp](const uint8_t* data, size_t len) {
        std::lock_guard<std::mutex> dg(dp->lock);
        if (!dp->plugged) return;
        if (dp->ptyMaster >= 0) {
            dp->ptyOut.insert(dp->ptyOut.end(), data, data + len);
            return;  // the pump writes them out
        }
        dp->inQueue.insert(dp->inQueue.end(), data, data + len);
        UsbBusImpl::updateReadiness(*dp);  // the host's next reap takes them
    };
    d.model->clear_ = [dp] {
        std::lock_guard<std::mutex> dg(dp->lock);
        dp->inQueue.clear();
        dp->ptyOut.clear();
    };
}

void UsbBusImpl::detachModel(Device& d) {
    // The model's attachLock_ is held while the sink is cleared, so a concurrent send either
    // finishes first or finds no sink.
    std::lock_guard<std::mutex> g(d.model->attachLock_);
    d.model->sink_ = nullptr;
    d.model->clear_ = nullptr;
}

int UsbBus::plug(const UsbDeviceConfig& config, std::shared_ptr<UsbDeviceModel> model) {
    // A null model is refused before anything is added to the table.
    if (!model) throw std::invalid_argument("usb bus: a device needs a model");
    auto dev = std::make_unique<Device>();
    dev->config = config;
    dev->model = std::move(model);
    Device* d = dev.get();
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        d->id = impl_->nextId++;
        // The device enters the table before it is plugged, so its id exists even if plugging
        // throws.
        impl_->devices[d->id] = std::move(dev);
    }
    {
        std::lock_guard<std::mutex> pg(impl_->plugLock);
        // The slot and devnum are chosen before d.lock is taken, because both functions lock every
        // other device.
        int slot = impl_->chooseSlot(*d);
        int devnum = impl_->chooseDevnum(*d);
        std::lock_guard<std::mutex> g(d->lock);
        d->slot = slot;
        impl_->plugLocked(*d, devnum);
    }
    UsbBusImpl::attachModel(*d);
    // onPlug runs after the node exists and the sink is attached, so the model can send at once.
    d->model->onPlug();
    impl_->wakePump();
    return d->id;
}

bool UsbBus::unplug(int id) {
    Device* d = impl_->find(id);
    if (!d) return false;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (!d->plugged) return false;
    }
    {
        std::lock_guard<std::mutex> pg(impl_->plugLock);
        // The model is detached first, so it cannot queue bytes into a device being torn down.
        UsbBusImpl::detachModel(*d);
        impl_->unplugDevice(*d);
    }
    // onUnplug runs after plugLock is released.
    d->model->onUnplug();
    return true;
}

bool UsbBus::replug(int id) {
    Device* d = impl_->find(id);
    if (!d) return false;
    {
        std::lock_guard<std::mutex> pg(impl_->plugLock);
        {
            std::lock_guard<std::mutex> g(d->lock);
            // A device that is still plugged is not replugged; the call returns false.
            if (d->plugged) return false;
        }
        int slot = impl_->chooseSlot(*d);
        int devnum = impl_->chooseDevnum(*d);
        std::lock_guard<std::mutex> g(d->lock);
        // The old FIFO is closed here because plugLocked opens a new one on the new node.
        if (d->fifoFd >= 0) close(d->fifoFd);
        d->fifoFd = -1;
        d->slot = slot;
        impl_->plugLocked(*d, devnum);
    }
    UsbBusImpl::attachModel(*d);
    d->model->onPlug();
    impl_->wakePump();
    return true;
}

bool UsbBus::plugged(int id) const {
    Device* d = impl_->find(id);
    if (!d) return false;
    std::lock_guard<std::mutex> g(d->lock);
    return d->plugged;
}

// Returns a reference into the Device, which stays valid for the bus's lifetime.
UsbFaults& UsbBus::faults(int id) {
    Device* d = impl_->find(id);
    if (!d) throw std::out_of_range("usb bus: no device " + std::to_string(id));
    return d->faults;
}

UsbDeviceStats UsbBus::stats(int id) const {
    Device* d = impl_->find(id);
    if (!d) throw std::out_of_range("usb bus: no device " + std::to_string(id));
    std::lock_guard<std::mutex> g(d->lock);
    UsbDeviceStats s = d->stats;
    s.pendingIn = d->pendingIn.size();
    s.pendingOut = d->pendingOut.size();
    // Claims of handles already closed are pruned first, so they are not counted as holders.
    UsbBusImpl::pruneClaims(*d);
    s.claimHolders = static_cast<int>(d->claims.size());
    return s;
}

int UsbBus::openHandles(int id) const {
    Device* d = impl_->find(id);
    if (!d) return 0;
    std::string node;
    {
        std::lock_guard<std::mutex> g(d->lock);
        node = impl_->root + d->devnodePath;
    }
    // Descriptors of this process on the node, but for the bus's own.
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        char target[4096];
        ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (node == target) ++count;
    }
    return count > 0 ? count - 1 : 0;
}

std::string UsbBus::devnode(int id) const {
    Device* d = impl_->find(id);
    // An unknown id gives an empty path. The path returned excludes the testbed root.
    if (!d) return {};
    std::lock_guard<std::mutex> g(d->lock);
    return d->devnodePath;
}

std::string UsbBus::rootDir() const { return impl_->root; }

UMockdevTestbed* UsbBus::testbed() const { return impl_->tb; }

std::vector<std::string> UsbBus::environment() const {
    std::vector<std::string> env;
    env.push_back("UMOCKDEV_DIR=" + impl_->root);
    std::string preload = kPreload;
    const char* old = getenv("LD_PRELOAD");
    // An LD_PRELOAD that is already set is passed on as it is; otherwise the preload alone is
    // used.
    env.push_back("LD_PRELOAD=" + (old && *old ? std::string(old) : preload));
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos)
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    env.push_back("ASAN_OPTIONS=" + asan);
    return env;
}

}  // namespace ztsim
