// How to reach one module: the link specifier record and the transport kinds,
// and the enumeration of modules on USB and on the local networks.
// The record is also exchanged between processes as is, so its layout is
// fixed (128 bytes, host little-endian 32-bit fields).
// A spec handed to an enumeration callback lives only during the call; a
// spec returned by aDiscovery_Find* or aLinkSpec_* belongs to the caller, who
// frees it with aLinkSpec_Destroy. A network interface argument of 0 or
// 127.0.0.1 means this host; it matters only for link-sharing servers.
#ifndef ZT_DISCOVER_H
#define ZT_DISCOVER_H

#include <cstddef>
#include <cstdint>

#include "aError.h"

// USB vendor id of the module family. Modules are recognised by it together
// with a product id below 0x8000. This line is the one place the value lives:
// the build reads it from here for the stand-ins' virtual modules and the
// udev rule. 0x7B3C is listed for no vendor in usb.ids and lies far above the
// ids the USB-IF has handed out, so the rule opens no other maker's devices.
#define aMODULE_VENDOR_ID 0x7B3Cu

typedef enum : uint32_t {
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    ATELVO = 4,
} linkType;

typedef struct linkSpec {
    uint32_t type;                 // linkType of the transport
    uint32_t serial_number;
    uint32_t module_address;       // 0 when unset
    uint32_t router_address;       // 0 when unset
    uint32_t router_serial_number; // 0 when unset
    uint32_t model;                // model code
    union {                        // transport part, zero where unused
        struct {
            uint32_t usb_serial_number;
        };
        struct {
            uint32_t ip_address; // network byte order
            uint32_t ip_port;
        };
        struct {
            uint32_t baud_rate;
            char port_name[100];
        };
        uint8_t transport[104];
    };
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec is exchanged as 128 bytes");
static_assert(offsetof(linkSpec, type) == 0 && offsetof(linkSpec, serial_number) == 4 &&
                  offsetof(linkSpec, module_address) == 8 && offsetof(linkSpec, router_address) == 12 &&
                  offsetof(linkSpec, router_serial_number) == 16 && offsetof(linkSpec, model) == 20 &&
                  offsetof(linkSpec, usb_serial_number) == 24 && offsetof(linkSpec, ip_address) == 24 &&
                  offsetof(linkSpec, ip_port) == 28 && offsetof(linkSpec, baud_rate) == 24 &&
                  offsetof(linkSpec, port_name) == 28,
              "linkSpec field offsets are fixed");

// Called once per module found. *count is false before each call; set it to
// true to count the module. Return false to stop the enumeration.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* count, void* context);

linkSpec* aLinkSpec_Create(linkType type);
linkSpec* aLinkSpec_Copy(linkSpec spec);
aErr aLinkSpec_Destroy(linkSpec** spec);

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* context,
                                    uint32_t networkInterface);
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

int aDiscovery_GetIPv4Interfaces(uint32_t* list, int capacity);
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int size);

// The per-transport enumerations behind aDiscovery_EnumerateModules.
uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* context);
uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* context,
                                         uint32_t networkInterface);
// Link-sharing servers (discover_atelvo.h): multicast discovery on this host
// for an interface of 0 or 127.0.0.1, or when the host lists no IPv4
// interface; otherwise beacon discovery through that interface, and nothing
// for an address the host does not have.
uint8_t aDiscovery_Enumerate_aTelvoModules(aDiscoveryModuleFoundProc callback, void* context,
                                           uint32_t networkInterface);

#endif
