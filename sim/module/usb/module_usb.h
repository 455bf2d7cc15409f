// Virtual modules on the virtual USB bus: each module is a USB device of the
// module family (vendor 0x2E8A, product id = model code, serial-number string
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

class UsbModuleHost {
public:
    // The modules stay owned by the caller and must outlive the host.
    explicit UsbModuleHost(std::vector<VirtualModule*> modules);
    ~UsbModuleHost();
    UsbModuleHost(const UsbModuleHost&) = delete;
    UsbModuleHost& operator=(const UsbModuleHost&) = delete;

    // Makes the bus and plugs every module in; returns an error text, empty
    // when fine. The process must run under the umockdev preload
    // (ztsim::UsbBus::ensurePreloaded).
    std::string Start();
    // Environment entries a program needs to see the devices.
    std::vector<std::string> Environment() const;
    // Serves the modules until stop_fd becomes readable.
    void Run(int stop_fd);

private:
    struct Slot;
    std::unique_ptr<ztsim::UsbBus> bus_;
    std::vector<std::unique_ptr<Slot>> slots_;
    int wake_fd_ = -1;
};

}  // namespace ztmod

#endif
