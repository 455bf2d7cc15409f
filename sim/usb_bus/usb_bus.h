// A virtual USB bus on umockdev: USB devices whose bytes come from device
// models in this process, seen by libusb (and by anything reading the
// kernel-driver device file "/dev/zentrel.<serial>") in any program that runs
// under the umockdev preload with this bus's UMOCKDEV_DIR.
//
// Typical use (a stand-in or a test):
//
//     ztsim::UsbBus::ensurePreloaded(argc, argv); // re-executes under the preload once
//     ztsim::UsbBus bus;
//     ztsim::UsbDeviceConfig cfg;                 // module defaults: the family's vendor id, ...
//     cfg.serial = "40F5849A";
//     auto echo = std::make_shared<ztsim::EchoModel>();
//     int id = bus.plug(cfg, echo);               // sends "add" to listening programs
//     ...                                         // run a program with bus.environment()
//     bus.unplug(id);                             // pending transfers fail with NO_DEVICE
//
// The model sees OUT bytes through onOut() (on the bus's worker thread: never
// block there) and answers with send() from any thread. Faults are switched
// per device through UsbBus::faults(id).
#ifndef ZT_SIM_USB_BUS_H
#define ZT_SIM_USB_BUS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace ztsim {

class UsbBus;

// One endpoint of the device's single interface.
struct UsbEndpoint {
    uint8_t address = 0;          // bit 7 set = IN
    uint8_t attributes = 0x02;    // 0x02 bulk, 0x03 interrupt
    uint16_t maxPacketSize = 512;
};

struct UsbDeviceConfig {
    uint16_t vendorId = ZT_MODULE_VENDOR_ID;  // the module family's vendor id (set by the build)
    uint16_t productId = 0x0013;  // low byte = model code
    std::string serial = "00000001";  // serial-number string, as is (no case change)
    std::string manufacturer = "Halvorn";
    std::string product = "Zentrel module";
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x88;
    uint8_t interfaceProtocol = 0x10;
    uint8_t interfaceNumber = 0;
    // Default: bulk IN 0x81 and bulk OUT 0x01, 512 bytes each (high speed).
    std::vector<UsbEndpoint> endpoints = {{0x81, 0x02, 512}, {0x01, 0x02, 512}};
    // Present the device on the USB bus (libusb sees it).
    bool onUsb = true;
    // Also (or only, with onUsb false) present it through the kernel-driver
    // device file /dev/zentrel.<serial>, a terminal-like character device.
    bool kernelDriverFile = false;
    // Device file mode of the usbfs node (0666 by default; 0600 owned by
    // another user cannot be made, so permission faults use Faults instead).
    unsigned nodeMode = 0666;
};

// Fault switches of one device. Counters count down: each faulted transfer
// uses one. All may be changed from any thread at any time.
struct UsbFaults {
    std::atomic<int> stallOut{0};       // next OUT transfers end with a STALL (EPIPE)
    std::atomic<int> stallIn{0};        // next IN transfers end with a STALL
    std::atomic<int> ioErrorOut{0};     // next OUT transfers end with a protocol error (EPROTO)
    std::atomic<int> ioErrorIn{0};      // next IN transfers end with a protocol error
    std::atomic<bool> nakOut{false};    // OUT transfers never complete (the host times out)
    std::atomic<bool> clearHaltFails{false};  // CLEAR_HALT answers EIO
    std::atomic<bool> busy{false};      // claiming the interface answers EBUSY
    std::atomic<bool> serialUnreadable{false};  // the serial-number string request is stalled
    std::atomic<bool> accessDenied{false};      // claiming answers EACCES (libusb: LIBUSB_ERROR_OTHER)
};

// What a device saw, for tests and benchmarks.
struct UsbDeviceStats {
    std::vector<size_t> outTransfers;  // length of every OUT transfer that completed
    uint64_t outBytes = 0;
    uint64_t inBytes = 0;
    int clearHalts = 0;
    int claims = 0;         // claim requests, granted or not
    int claimsRefused = 0;  // refused because another handle holds the interface
    int claimHolders = 0;   // interfaces claimed now
    int releases = 0;
    int opens = 0;
    size_t pendingIn = 0;   // IN transfers waiting for bytes now
    size_t pendingOut = 0;  // OUT transfers held (nak-out) now
};

// The behaviour of one device. A model may be plugged into one bus slot at a time.
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel();
    // Bytes the host sent on the OUT endpoint (or wrote to the device file).
    // Called on the bus's worker thread: queue work, never block.
    virtual void onOut(const uint8_t* data, size_t len) = 0;
    // The device was plugged in / unplugged (bus thread of the caller).
    virtual void onPlug() {}
    virtual void onUnplug() {}

    // Queue bytes for the host's IN transfers. A pending IN transfer takes as
    // many queued bytes as fit. Thread-safe; bytes queued while unplugged are dropped.
    void send(const uint8_t* data, size_t len);
    void send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
    // Drop bytes not yet taken by the host.
    void clearIn();

private:
    friend class UsbBus;
    friend struct UsbBusImpl;
    std::mutex attachLock_;
    std::function<void(const uint8_t*, size_t)> sink_;
    std::function<void()> clear_;
};

// Sends every OUT byte straight back on IN.
class EchoModel : public UsbDeviceModel {
public:
    void onOut(const uint8_t* data, size_t len) override { send(data, len); }
};

struct UsbBusImpl;

class UsbBus {
public:
    // Makes the testbed (a private /sys and /dev). The process must run under
    // the umockdev preload: call ensurePreloaded() first thing in main().
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Re-executes the running program once with the umockdev preload in
    // LD_PRELOAD (and ASAN_OPTIONS=verify_asan_link_order=0 appended) unless
    // it is already there. Returns only when the preload is active; exits
    // with status 127 and a message when re-execution fails.
    static void ensurePreloaded(int argc, char** argv);
    // Same, reading the arguments from /proc/self/cmdline (for use before
    // main(), e.g. from a static initialiser in a test program).
    static void ensurePreloadedFromProcess();
    static bool preloadActive();

    // Plugs a device in; returns its id (> 0). The device appears to
    // listening programs through a udev "add" event. Throws std::runtime_error
    // when the testbed refuses it.
    int plug(const UsbDeviceConfig& config, std::shared_ptr<UsbDeviceModel> model);
    // Unplugs: pending transfers end with NO_DEVICE, later calls fail with
    // ENODEV, the device file (if any) hangs up, and "remove" is sent.
    // Returns false for an unknown or already unplugged id.
    bool unplug(int id);
    // Plugs an unplugged device in again (new device number, same slot).
    bool replug(int id);
    bool plugged(int id) const;

    UsbFaults& faults(int id);
    UsbDeviceStats stats(int id) const;
    // Number of handles this process (a test, say) has open on the device's
    // usbfs node now.
    int openHandles(int id) const;
    // The bus address, e.g. "001/002", and the usbfs node path.
    std::string devnode(int id) const;

    // The testbed's root directory (UMOCKDEV_DIR).
    std::string rootDir() const;
    // The umockdev testbed itself, for devices of other kinds (hidraw, say)
    // that a stand-in describes on the same bus. Owned by the bus.
    UMockdevTestbed* testbed() const;
    // Environment entries a child program needs ("UMOCKDEV_DIR=...",
    // "LD_PRELOAD=...", "ASAN_OPTIONS=..."), to add to the current environment.
    std::vector<std::string> environment() const;

private:
    std::unique_ptr<UsbBusImpl> impl_;
};

}  // namespace ztsim

#endif
