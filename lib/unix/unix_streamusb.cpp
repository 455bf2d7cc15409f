// The USB stream: a byte stream to one module over the USB driver layer.
#include "unix_streamusb.h"

#include <cstdio>
#include <new>

namespace {

aErr sUSBGet(uint8_t* byte, void* ref) {
    aUSBStream* s = static_cast<aUSBStream*>(ref);
    // Reads one byte through the driver layer, whose mode decides how the read waits and what an
    // empty read returns.
    if (!aVALIDUSBSTREAM(s) || byte == nullptr) return aErrParam;
    return ztusb_get_from_device(s->device, byte);
}

aErr sUSBWrite(const uint8_t* bytes, size_t length, void* ref) {
    aUSBStream* s = static_cast<aUSBStream*>(ref);
    if (!aVALIDUSBSTREAM(s) || (bytes == nullptr && length > 0)) return aErrParam;
    // The driver takes 32-bit lengths.
    while (length > 0) {
        // Lengths are cut into 1 GiB pieces: 3 GiB plus 5 bytes go as three 1 GiB pieces and then
        // 5. The first failing piece ends the write, and the pieces before it have already been
        // sent.
        uint32_t piece = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
        aErr e = ztusb_write_to_device(s->device, bytes, piece);
        if (e != aErrNone) return e;
        bytes += piece;
        length -= piece;
    }
    return aErrNone;
}

aErr sUSBPut(uint8_t byte, void* ref) { return sUSBWrite(&byte, 1, ref); }

aErr sUSBWait(void* ref, uint32_t msTimeout) {
    aUSBStream* s = static_cast<aUSBStream*>(ref);
    if (!aVALIDUSBSTREAM(s)) return aErrParam;
    return ztusb_wait_readable(s->device, msTimeout);
}

// Closes the driver and releases the record. A failing close is reported, but
// the record goes all the same: nothing could use it afterwards.
aErr sUSBDelete(void* ref) {
    aUSBStream* s = static_cast<aUSBStream*>(ref);
    if (!aVALIDUSBSTREAM(s)) return aErrParam;
    aErr result = ztusb_close_zentrel_device(s->device);
    ztusb_destroy(&s->device);
    s->check = 0;
    delete s;
    return result;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    // A serial number of 0 is refused before anything is allocated.
    if (serialNumber == 0 || stream == nullptr) return aErrParam;
    aUSBStream* s = new (std::nothrow) aUSBStream();
    if (s == nullptr) return aErrMemory;
    s->serialNumber = serialNumber;
    s->check = aUSB_STREAM_CHECK;

    // The kernel-driver mode is taken whenever the module's device file exists; otherwise the
    // libusb mode is used.
    int32_t mode = ztusb_is_kernel_driver_installed(serialNumber) ? ZTUSB_MODE_KERNEL : ZTUSB_MODE_LIBUSB;
    s->device = ztusb_create_usb(mode);
    if (s->device == nullptr) {
        delete s;
        return aErrResource;
    }
    char serial[16];
    // The serial becomes eight upper-case hex digits, e.g. 0x1A2B gives "00001A2B". Both modes
    // match the module against this form.
    snprintf(serial, sizeof serial, "%08X", serialNumber);
    aErr e = ztusb_open_zentrel_device(s->device, serial);
    if (e != aErrNone) {
        ztusb_destroy(&s->device);
        delete s;
        return e;
    }
    // If this fails, the opened device is closed and destroyed before the record goes, because no
    // stream owns it yet.
    aStream* created = aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, s);
    if (created == nullptr) {
        ztusb_close_zentrel_device(s->device);
        ztusb_destroy(&s->device);
        delete s;
        return aErrMemory;
    }
    aStream_SetWaitProc(created, sUSBWait);
    *stream = created;
    return aErrNone;
}
