// Virtual modules on the virtual USB bus: each module is a USB device of the
// module family (the module vendor id, product id = model code, serial-number string
// "%08X") whose OUT bytes feed the module and whose answers come back on IN.
// When a module's link drops (reboot, loader start, an injected disconnect)
// its device is unplugged, and plugged in again once the module is back.
#ifndef ZT_SIM_MODULE_USB_H
#define ZT_SIM_MODULE_USB_H

#include <memory>
#include <string>
#include <vector>

#include "module_transport.h"
#include "usb_bus.h"

namespace ztmod {

struct UsbHostOptions {
    // The bus to plug the modules into, the caller's (it must outlive the
    // host); none: Start makes one of the host's own.
    ztsim::UsbBus* bus = nullptr;
    std::string product = "Zentrel virtual module";  // the devices' product string
    bool notes = true;  // "usb: ..." notes (plugged, unplugged) in the modules' logs
};

class UsbModuleHost {
public:
    // The modules stay owned by the caller and must outlive the host.
    explicit UsbModuleHost(std::vector<VirtualModule*> modules, UsbHostOptions options = {});
    ~UsbModuleHost();
    UsbModuleHost(const UsbModuleHost&) = delete;
    UsbModuleHost& operator=(const UsbModuleHost&) = delete;

    // Makes the bus (unless it is the caller's) and plugs every module in;
    // returns an error text, empty when fine. The process must run under the
    // umockdev preload (ztsim::UsbBus::ensurePreloaded).
    std::string Start();
    // Whether the host could make its event descriptor.
    bool Ready() const { return wake_fd_ >= 0; }
    // Plugs every module in on the bus there is; throws std::exception when
    // the bus refuses a device.
    void Plug();
    // Environment entries a program needs to see the devices.
    std::vector<std::string> Environment() const;
    // Serves the modules until stop_fd becomes readable.
    void Run(int stop_fd);

private:
    struct Slot;
    void Note(VirtualModule& vm, Clock::time_point now, const std::string& text);

    UsbHostOptions options_;
    std::unique_ptr<ztsim::UsbBus> own_bus_;
    ztsim::UsbBus* bus_ = nullptr;
    std::vector<std::unique_ptr<Slot>> slots_;
    int wake_fd_ = -1;
};

}  // namespace ztmod

#endif
