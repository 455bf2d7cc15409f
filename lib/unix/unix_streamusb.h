// The USB stream's transport record. aStream_CreateUSB (aStream.h) makes it:
// a stream to one module over the USB driver layer, in the kernel-driver mode
// when the module's device file exists, else in the libusb mode.
#ifndef ZT_UNIX_STREAMUSB_H
#define ZT_UNIX_STREAMUSB_H

#include <cstdint>

#include "aStream.h"
#include "ztusb_driver.h"

typedef struct aUSBStream {
    uint32_t serialNumber;
    ztusb_device* device;
    uint16_t check;  // aUSB_STREAM_CHECK while the record is valid
} aUSBStream;

inline bool aVALIDUSBSTREAM(const aUSBStream* s) { return s != nullptr && s->check == aUSB_STREAM_CHECK; }

#endif
