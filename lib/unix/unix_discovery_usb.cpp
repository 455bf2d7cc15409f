// Enumeration of the modules on USB.
#include <libusb.h>

#include <cstring>

#include "discover.h"
#include "unix_discovery_usb.h"
#include "ztusb_driver.h"

namespace {

}  // namespace

bool aDiscovery_ParseUSBSerial(const unsigned char* text, int length, uint32_t* serial) {
    // A negative length, which is how libusb's string read reports failure, is refused like any
    // length other than 8.
    if (text == nullptr || serial == nullptr || length != 8) return false;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        // Each digit adds four bits, so eight digits fill exactly 32 bits and cannot overflow:
        // "0000001A" gives 26.
        value = value << 4 | digit;
    }
    *serial = value;
    return true;
}

namespace {

// The spec comes from aLinkSpec_Create and the caller must destroy it; model keeps only the low
// byte of the product ID, so 0x0123 gives 0x23.
linkSpec* sCopyToUSBLinkspec(uint32_t serial, uint16_t productId) {
    linkSpec* spec = aLinkSpec_Create(USB);
    if (spec == nullptr) return nullptr;
    spec->serial_number = serial;
    spec->usb_serial_number = serial;
    spec->module_address = 0;
    spec->router_address = 0;
    spec->router_serial_number = 0;
    spec->model = productId & 0xFF;
    return spec;
}

bool is_zentrel_device(libusb_device* device) {
    libusb_device_descriptor descriptor;
    return libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
           ztusb_is_zentrel_descriptor(&descriptor);
}

}  // namespace

// Each device that is_zentrel_device accepts is opened only to read its serial string; a device
// that cannot be opened, or whose serial does not parse, is passed over with no report.
uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* context) {
    if (callback == nullptr) return 0;
    libusb_context* usb = Zentrel_libusb_context();
    if (usb == nullptr) return 0;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(usb, &list);
    if (count < 0) return 0;

    uint8_t counted = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; ++i) {
        if (!is_zentrel_device(list[i])) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) continue;
        libusb_device_descriptor descriptor;
        unsigned char text[32];
        uint32_t serial = 0;
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS && descriptor.iSerialNumber != 0) {
            int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
            if (aDiscovery_ParseUSBSerial(text, n, &serial)) {
                linkSpec* spec = sCopyToUSBLinkspec(serial, descriptor.idProduct);
                if (spec != nullptr) {
                    bool countIt = false;
                    // The spec is destroyed right after the callback, so the callback must copy
                    // what it keeps; the count rises only when it sets countIt, and returning
                    // false ends the scan.
                    goOn = callback(spec, &countIt, context);
                    if (countIt) ++counted;
                    aLinkSpec_Destroy(&spec);
                }
            }
        }
        libusb_close(handle);
    }
    // The 1 also drops the list's reference on each device; every handle opened above is already
    // closed.
    libusb_free_device_list(list, 1);
    return counted;
}
