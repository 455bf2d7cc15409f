// Shared by the USB area's tests: every test program runs under the umockdev
// preload (re-executed once before main), and each test gets a fresh virtual
// USB bus and a fresh shared libusb context.
#ifndef ZT_TESTS_USB_TEST_BUS_H
#define ZT_TESTS_USB_TEST_BUS_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "usb_bus.h"
#include "ztusb_driver.h"

namespace usbtest {

inline const bool kPreloaded = (ztsim::UsbBus::ensurePreloadedFromProcess(), true);

inline ztsim::UsbDeviceConfig moduleConfig(const std::string& serial, uint16_t productId = 0x0013) {
    ztsim::UsbDeviceConfig c;
    c.serial = serial;
    c.productId = productId;
    return c;
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ztsim::UsbBus::preloadActive());
        bus = std::make_unique<ztsim::UsbBus>();
    }
    void TearDown() override {
        Zentrel_libusb_exit();
        bus.reset();
    }
    int plugEcho(const ztsim::UsbDeviceConfig& c) { return bus->plug(c, std::make_shared<ztsim::EchoModel>()); }

    // Waits until cond holds (polling), at most timeoutMs.
    static bool eventually(const std::function<bool()>& cond, int timeoutMs = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }

    std::unique_ptr<ztsim::UsbBus> bus;
};

// A driver record destroyed at the end of the scope.
struct Record {
    explicit Record(int32_t mode) : d(ztusb_create_usb(mode)) {}
    ~Record() {
        if (d) ztusb_destroy(&d);
    }
    ztusb_device* d;
};

}  // namespace usbtest

#endif
