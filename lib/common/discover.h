// How to reach one module: the link specifier record and the transport kinds.
// The record is also exchanged between processes as is, so its layout is
// fixed (128 bytes, host little-endian 32-bit fields).
#ifndef ZT_DISCOVER_H
#define ZT_DISCOVER_H

#include <cstdint>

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

#endif
