// USB access to one module, found by its serial number.
//
// Two modes: the libusb mode finds the module among all USB devices (vendor
// aMODULE_VENDOR_ID, product id below 0x8000), claims its vendor-specific
// interface (class 0xFF, subclass 0x88, protocol 0x10) and moves bytes with
// bulk transfers; the kernel-driver mode reads and writes the device file
// "/dev/zentrel.%08X" a kernel driver made for the module.
//
// One record is used by two threads at once: a reader (ztusb_get_from_device)
// and a writer (ztusb_write_to_device). The read path touches only the read
// buffer and the IN endpoint, the write path only the OUT endpoint; both share
// the consecutive I/O error count and the state.
#ifndef ZT_ZTUSB_DRIVER_H
#define ZT_ZTUSB_DRIVER_H

#include <atomic>
#include <cstdint>

#include <libusb.h>

#include "aError.h"

#define ZTUSB_MODE_KERNEL 0
#define ZTUSB_MODE_LIBUSB 1

#define ZTUSB_SERIAL_SIZE 256
#define ZTUSB_READ_BUFFER_SIZE 1024
#define ZTUSB_READ_TIMEOUT_MS 1000
#define ZTUSB_WRITE_TIMEOUT_MS 50
#define ZTUSB_WRITE_MAX_FAILURES 10
#define ZTUSB_FORGIVEN_IO_ERRORS 4
#define ZTUSB_KERNEL_WRITE_MAX_CALLS 1000

#define ZTUSB_INTERFACE_CLASS 0xFF
#define ZTUSB_INTERFACE_SUBCLASS 0x88
#define ZTUSB_INTERFACE_PROTOCOL 0x10

// Device file a kernel driver makes for a module ("%08X" serial number).
#define ZTUSB_KERNEL_DEVICE_FORMAT "/dev/zentrel.%08X"

// States of the libusb mode.
typedef enum : int32_t {
    ZTUSB_STATE_CREATED = 1,  // reads and writes: aErrNotReady
    ZTUSB_STATE_CLOSED = 2,   // closed, or the open failed after the module was found: aErrConnection
    ZTUSB_STATE_OPENED = 3,   // interface not yet claimed: aErrNotReady
    ZTUSB_STATE_READY = 4,    // interface claimed: transfers
    ZTUSB_STATE_FAILED = 5,   // five consecutive I/O errors: aErrIO for good
} ztusb_state;

typedef struct ztusb_device {
    int32_t mode;                              // ZTUSB_MODE_LIBUSB or ZTUSB_MODE_KERNEL
    char serial[ZTUSB_SERIAL_SIZE];            // serial-number string of the open module
    int32_t fd;                                // kernel-driver file descriptor, -1 when closed
    libusb_device_handle* handle;
    std::atomic<int32_t> state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    uint8_t readBuffer[ZTUSB_READ_BUFFER_SIZE];
    uint32_t readAvailable;                    // bytes still available in the read buffer
    uint32_t readPosition;                     // index of the next byte to deliver
    std::atomic<uint8_t> ioErrorCount;         // consecutive I/O errors
    uint16_t inMaxPacketSize;
    uint16_t outMaxPacketSize;
} ztusb_device;

// The process-wide libusb context, made on first use under its lock.
libusb_context* Zentrel_libusb_context(void);
void Zentrel_libusb_init(void);
// Ends the shared context; the next use makes a new one (which scans the bus afresh).
void Zentrel_libusb_exit(void);

// True when the kernel driver's device file for the serial number exists.
bool ztusb_is_kernel_driver_installed(uint32_t serialNumber);

// A new record in state 1 (null when memory is short); mode 1 = libusb.
ztusb_device* ztusb_create_usb(int32_t mode);
aErr ztusb_destroy(ztusb_device** device);

aErr ztusb_open_zentrel_device(ztusb_device* device, const char* serial);
aErr ztusb_write_to_device(ztusb_device* device, const uint8_t* data, uint32_t length);
aErr ztusb_get_from_device(ztusb_device* device, uint8_t* byte);
aErr ztusb_close_zentrel_device(ztusb_device* device);

aErr ztusb_open_zentrel_USBlib_device(ztusb_device* device, const char* serial);
aErr ztusb_open_zentrel_kernel_device(ztusb_device* device, const char* serial);
aErr ztusb_write_to_USBlib_device(ztusb_device* device, const uint8_t* data, uint32_t length);
aErr ztusb_write_to_kernel_device(ztusb_device* device, const uint8_t* data, uint32_t length);
aErr ztusb_get_from_USBlib_device(ztusb_device* device, uint8_t* byte);
aErr ztusb_get_from_kernel_device(ztusb_device* device, uint8_t* byte);
aErr ztusb_close_zentrel_USBlib_device(ztusb_device* device);
aErr ztusb_close_zentrel_kernel_device(ztusb_device* device);

// Waits for input without spinning, for the reader thread. aErrNone when bytes
// are buffered or may come: in the libusb mode a ready record answers at once,
// because its read itself waits (up to the read time-out) inside the bulk
// transfer; in the kernel-driver mode when the file is readable. aErrTimeout
// when the file stayed silent for msTimeout (or, after waiting msTimeout, for
// a libusb record not yet open). A record that cannot deliver
// again answers as its reads would: aErrConnection when closed, aErrIO when
// failed or when the device file has hung up.
aErr ztusb_wait_readable(ztusb_device* device, uint32_t msTimeout);

// A module's device descriptor says it belongs to the family.
bool ztusb_is_zentrel_descriptor(const libusb_device_descriptor* descriptor);

#endif
