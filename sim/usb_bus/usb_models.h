// Ready-made device models for the virtual USB bus.
#ifndef ZT_SIM_USB_MODELS_H
#define ZT_SIM_USB_MODELS_H

#include "usb_bus.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ztsim {

// Carries a device's bytes to and from a TCP peer on loopback (for example a
// module stand-in listening on TCP): OUT bytes are sent to the peer, what the
// peer sends comes back on IN. The connection is made when the device is
// plugged in and closed when it is unplugged.
class TcpBridgeModel : public UsbDeviceModel {
public:
    // host must be a loopback address (127.0.0.0/8 or "localhost").
    TcpBridgeModel(std::string host, uint16_t port);
    ~TcpBridgeModel() override;
    void onOut(const uint8_t* data, size_t len) override;
    void onPlug() override;
    void onUnplug() override;
    // Called (on the bridge's thread) when the peer closes the connection.
    void setOnPeerClosed(std::function<void()> f) { onPeerClosed_ = std::move(f); }
    bool connected() const { return fd_.load() >= 0; }

private:
    void run();
    void stopThread();
    std::string host_;
    uint16_t port_;
    std::atomic<int> fd_{-1};
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex outLock_;
    std::vector<uint8_t> out_;
    std::function<void()> onPeerClosed_;
};

// True for host names the bridge may connect to (loopback only).
bool isLoopbackHost(const std::string& host);

}  // namespace ztsim

#endif
