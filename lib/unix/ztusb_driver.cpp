// USB access to one module: libusb mode and kernel-driver mode.
#include "ztusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "discover.h"
#include "unix_file.h"

// Shared by every libusb-mode record in the process. Zentrel_libusb_context makes it lazily and
// Zentrel_libusb_exit ends it, both under _libusbContextLock.
static libusb_context* _libusbContext = nullptr;
static std::mutex _libusbContextLock;

libusb_context* Zentrel_libusb_context(void) {
    std::lock_guard<std::mutex> guard(_libusbContextLock);
    if (_libusbContext == nullptr) {
        libusb_context* context = nullptr;
        // A failed libusb_init leaves the pointer null, so this call returns null and the next
        // call tries again.
        if (libusb_init(&context) == LIBUSB_SUCCESS) _libusbContext = context;
    }
    return _libusbContext;
}

void Zentrel_libusb_init(void) { (void)Zentrel_libusb_context(); }

void Zentrel_libusb_exit(void) {
    std::lock_guard<std::mutex> guard(_libusbContextLock);
    if (_libusbContext != nullptr) {
        libusb_exit(_libusbContext);
        // Nulling the pointer lets the next Zentrel_libusb_context call initialise a fresh
        // context.
        _libusbContext = nullptr;
    }
}

bool ztusb_is_zentrel_descriptor(const libusb_device_descriptor* descriptor) {
    // Only the vendor id and the top bit of the product id are checked: product 0x0123 qualifies,
    // 0x8123 does not.
    return descriptor != nullptr && descriptor->idVendor == aMODULE_VENDOR_ID &&
           (descriptor->idProduct & 0x8000) == 0;
}

bool ztusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    // The serial is formatted as eight upper-case hex digits, the same form as aStream_CreateUSB's
    // serial string.
    snprintf(path, sizeof path, ZTUSB_KERNEL_DEVICE_FORMAT, serialNumber);
    return aFile_Exists(path);
}

ztusb_device* ztusb_create_usb(int32_t mode) {
    ztusb_device* device = new (std::nothrow) ztusb_device();
    if (device == nullptr) return nullptr;
    // Any mode value other than ZTUSB_MODE_LIBUSB selects the kernel-driver mode. Only the libusb
    // mode touches the shared context here, creating it if needed.
    device->mode = mode == ZTUSB_MODE_LIBUSB ? ZTUSB_MODE_LIBUSB : ZTUSB_MODE_KERNEL;
    device->fd = -1;  // no file: 0 would name standard input
    device->handle = nullptr;
    device->state = ZTUSB_STATE_CREATED;
    device->ioErrorCount = 0;
    if (device->mode == ZTUSB_MODE_LIBUSB) {
        Zentrel_libusb_init();
        device->readPosition = 0;
    }
    return device;
}

aErr ztusb_destroy(ztusb_device** device) {
    if (device == nullptr || *device == nullptr) return aErrParam;
    ztusb_device* d = *device;
    // Only the resource of the record's own mode is closed, and only while it is open, so
    // destroying an already-closed record just frees it.
    if (d->mode == ZTUSB_MODE_LIBUSB && d->handle != nullptr) ztusb_close_zentrel_USBlib_device(d);
    if (d->mode == ZTUSB_MODE_KERNEL && d->fd >= 0) ztusb_close_zentrel_kernel_device(d);
    delete d;
    *device = nullptr;
    return aErrNone;
}

aErr ztusb_open_zentrel_device(ztusb_device* device, const char* serial) {
    if (device == nullptr) return aErrParam;
    // This dispatcher and the three below route on mode alone. Each mode-specific function checks
    // the mode again and answers aErrMode on a mismatch.
    return device->mode == ZTUSB_MODE_LIBUSB ? ztusb_open_zentrel_USBlib_device(device, serial)
                                             : ztusb_open_zentrel_kernel_device(device, serial);
}

aErr ztusb_write_to_device(ztusb_device* device, const uint8_t* data, uint32_t length) {
    if (device == nullptr) return aErrParam;
    return device->mode == ZTUSB_MODE_LIBUSB ? ztusb_write_to_USBlib_device(device, data, length)
                                             : ztusb_write_to_kernel_device(device, data, length);
}

aErr ztusb_get_from_device(ztusb_device* device, uint8_t* byte) {
    if (device == nullptr) return aErrParam;
    return device->mode == ZTUSB_MODE_LIBUSB ? ztusb_get_from_USBlib_device(device, byte)
                                             : ztusb_get_from_kernel_device(device, byte);
}

aErr ztusb_close_zentrel_device(ztusb_device* device) {
    if (device == nullptr) return aErrParam;
    return device->mode == ZTUSB_MODE_LIBUSB ? ztusb_close_zentrel_USBlib_device(device)
                                             : ztusb_close_zentrel_kernel_device(device);
}

// --- libusb mode -----------------------------------------------------------

// Consecutive I/O errors: the first four are forgiven, the fifth fails the
// record for good. Any other result starts the count again.
static aErr _handleErrorTolerance(ztusb_device* device, aErr result, bool writing) {
    if (result != aErrIO) {
        device->ioErrorCount = 0;
        return result;
    }
    // Worked count: errors 1 to 4 find count 0 to 3 and are forgiven; the fifth finds 4 and fails
    // the record. On a lost race compare_exchange_weak reloads count, so count ends as the value
    // this call replaced.
    uint8_t count = device->ioErrorCount.load();
    // Saturate, so the count never wraps round to forgiving again.
    while (count < 255 && !device->ioErrorCount.compare_exchange_weak(count, static_cast<uint8_t>(count + 1))) {
    }
    // A forgiven write reports success although its bytes may not have gone. A forgiven read
    // reports aErrNotReady, so the reader simply tries again.
    if (count < ZTUSB_FORGIVEN_IO_ERRORS) return writing ? aErrNone : aErrNotReady;
    // Once the record is FAILED, sStateResult gives aErrIO on every later call, which comes back
    // here, so the record never recovers.
    device->state = ZTUSB_STATE_FAILED;
    return aErrIO;
}

// Maps a libusb-mode state to the result a read or write gives before it touches the device;
// CREATED and OPENED both give aErrNotReady.
static aErr sStateResult(int32_t state) {
    switch (state) {
    case ZTUSB_STATE_READY:
        return aErrNone;
    case ZTUSB_STATE_CLOSED:
        return aErrConnection;
    case ZTUSB_STATE_FAILED:
        return aErrIO;
    default:
        return aErrNotReady;
    }
}

static uint16_t sMaxPacketSize(libusb_device* dev, const libusb_endpoint_descriptor* ep) {
    int size = libusb_get_max_packet_size(dev, ep->bEndpointAddress);
    // The fallback takes bits 0 to 10 of the descriptor's field, the packet size proper; for
    // example 0x0200 gives 512.
    if (size <= 0) size = ep->wMaxPacketSize & 0x7FF;
    return static_cast<uint16_t>(size);
}

// Records the interface and the last qualifying IN and OUT endpoints.
static aErr find_usb_endpoints(ztusb_device* device) {
    libusb_device* dev = libusb_get_device(device->handle);
    libusb_device_descriptor descriptor;
    if (dev == nullptr || libusb_get_device_descriptor(dev, &descriptor) != LIBUSB_SUCCESS)
        return aErrConfiguration;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS || config == nullptr)
        return aErrConfiguration;
    // These are cleared first, so a module with no matching interface or endpoints is left with
    // zeros and fails the check below.
    device->inEndpoint = device->outEndpoint = 0;
    device->inMaxPacketSize = device->outMaxPacketSize = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            if (alt.bInterfaceClass != ZTUSB_INTERFACE_CLASS || alt.bInterfaceSubClass != ZTUSB_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != ZTUSB_INTERFACE_PROTOCOL)
                continue;
            // If several alternate settings match, the last one's interface number and endpoints
            // win.
            device->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor* ep = &alt.endpoint[e];
                if ((ep->bmAttributes & 0x02) == 0) continue;  // bulk or interrupt only
                if (ep->bEndpointAddress & 0x80) {
                    device->inEndpoint = ep->bEndpointAddress;
                    device->inMaxPacketSize = sMaxPacketSize(dev, ep);
                } else {
                    device->outEndpoint = ep->bEndpointAddress;
                    device->outMaxPacketSize = sMaxPacketSize(dev, ep);
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    // A zero packet size would make the write loop send nothing forever.
    if (device->inEndpoint == 0 || device->outEndpoint == 0 || device->outMaxPacketSize == 0)
        return aErrConfiguration;
    return aErrNone;
}

static aErr sClaimResult(int r) {
    switch (r) {
    case LIBUSB_SUCCESS:
        return aErrNone;
    case LIBUSB_ERROR_BUSY:
    // A device that has gone away is reported as aErrBusy, the same as an interface held
    // elsewhere.
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

aErr ztusb_open_zentrel_USBlib_device(ztusb_device* device, const char* serial) {
    if (device == nullptr || serial == nullptr) return aErrParam;
    if (device->mode != ZTUSB_MODE_LIBUSB) return aErrMode;
    if (device->state == 0) return aErrResource;
    if (device->handle != nullptr) return aErrBusy;  // already open: a second handle would leak
    libusb_context* context = Zentrel_libusb_context();
    if (context == nullptr) return aErrResource;

    aErr result = aErrNotFound;
    libusb_device** list = nullptr;
    // A negative count means the listing failed: the loop is skipped, the result stays
    // aErrNotFound and no list is freed.
    ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        if (!ztusb_is_zentrel_descriptor(&descriptor)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) continue;
        unsigned char text[ZTUSB_SERIAL_SIZE];
        // A module without a serial-string index is skipped. The read is limited to sizeof text -
        // 1, so text[n] below always has room for the terminator.
        int n = descriptor.iSerialNumber == 0
                    ? -1
                    : libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
        if (n < 0) {
            libusb_close(handle);
            continue;
        }
        text[n] = 0;
        // The match is exact: a module reporting lower-case digits or a different width does not
        // match aStream_CreateUSB's eight upper-case digits.
        if (strcmp(reinterpret_cast<char*>(text), serial) != 0) {
            libusb_close(handle);
            continue;
        }

        snprintf(device->serial, sizeof device->serial, "%s", reinterpret_cast<char*>(text));
        device->handle = handle;
        // OPENED covers the time between opening the handle and claiming the interface; reads and
        // writes during it answer aErrNotReady.
        device->state = ZTUSB_STATE_OPENED;
        result = find_usb_endpoints(device);
        if (result == aErrNone) {
            result = sClaimResult(libusb_claim_interface(handle, device->interfaceNumber));
            if (result == aErrNone) {
                device->state = ZTUSB_STATE_READY;
                device->ioErrorCount = 0;
                device->readAvailable = 0;
                device->readPosition = 0;
            }
        }
        // Any failure after the serial has matched closes the handle and leaves the record CLOSED.
        // The break below means no later device in the list is tried.
        if (result != aErrNone) {
            device->state = ZTUSB_STATE_CLOSED;
            libusb_close(handle);
            device->handle = nullptr;
        }
        break;
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return result;
}

aErr ztusb_write_to_USBlib_device(ztusb_device* device, const uint8_t* data, uint32_t length) {
    if (device == nullptr || (data == nullptr && length > 0)) return aErrParam;
    if (device->mode != ZTUSB_MODE_LIBUSB) return aErrMode;
    aErr result = sStateResult(device->state);
    // A record that is not READY also goes through the error count: CREATED or OPENED give
    // aErrNotReady and reset it, while FAILED gives aErrIO and stays failed.
    if (result != aErrNone) return _handleErrorTolerance(device, result, true);

    uint32_t sent = 0;
    int failures = 0;
    // Ten failed transfers end the loop even if bytes remain; successful transfers do not count
    // toward that limit.
    while (sent < length && failures < ZTUSB_WRITE_MAX_FAILURES) {
        uint32_t chunk = length - sent;
        // Each transfer carries at most one packet: with 64-byte packets, 150 bytes go as 64, 64
        // and 22.
        if (chunk > device->outMaxPacketSize) chunk = device->outMaxPacketSize;
        // A 512-byte chunk is cut to 511, so no transfer is exactly 512 bytes long; with 512-byte
        // packets, 1000 bytes go as 511 and then 489.
        if (chunk == 512) chunk = 511;
        int transferred = 0;
        int r = libusb_bulk_transfer(device->handle, device->outEndpoint, const_cast<uint8_t*>(data + sent),
                                     static_cast<int>(chunk), &transferred, ZTUSB_WRITE_TIMEOUT_MS);
        if (r == LIBUSB_SUCCESS && transferred > 0) {
            sent += static_cast<uint32_t>(transferred);
            continue;
        }
        // A failed transfer (or one that moved nothing) counts as one failure;
        // its bytes are not counted as sent.
        ++failures;
        // A stalled endpoint is cleared and the loop retries. If clearing fails, result becomes
        // aErrIO, which stands only if every byte still gets through.
        if (r == LIBUSB_ERROR_PIPE && libusb_clear_halt(device->handle, device->outEndpoint) != LIBUSB_SUCCESS)
            result = aErrIO;
    }
    // An incomplete write gives aErrWrite. The error count treats it as a non-I/O result and
    // resets on it.
    if (sent < length) result = aErrWrite;
    return _handleErrorTolerance(device, result, true);
}

aErr ztusb_get_from_USBlib_device(ztusb_device* device, uint8_t* byte) {
    if (device == nullptr || byte == nullptr) return aErrParam;
    if (device->mode != ZTUSB_MODE_LIBUSB) return aErrMode;
    if (device->readAvailable > 0) {
        *byte = device->readBuffer[device->readPosition++];
        device->readAvailable--;
        return aErrNone;
    }
    aErr result = sStateResult(device->state);
    if (result == aErrNone) {
        int transferred = 0;
        // One transfer asks for a full buffer and blocks for up to ZTUSB_READ_TIMEOUT_MS. The
        // buffer is refilled only once it is empty, so readPosition restarts at 0.
        int r = libusb_bulk_transfer(device->handle, device->inEndpoint, device->readBuffer,
                                     ZTUSB_READ_BUFFER_SIZE, &transferred, ZTUSB_READ_TIMEOUT_MS);
        if (r == LIBUSB_ERROR_PIPE) {
            // A stall is cleared and reported as aErrNotReady, which resets the error count rather
            // than adding to it.
            libusb_clear_halt(device->handle, device->inEndpoint);
            result = aErrNotReady;
        } else if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT) {
            // A time-out that still moved bytes counts as data; one that moved none gives
            // aErrNotReady.
            if (transferred > 0) {
                device->readAvailable = static_cast<uint32_t>(transferred);
                device->readPosition = 0;
            } else {
                result = aErrNotReady;
            }
        } else {
            result = aErrIO;
        }
    }
    result = _handleErrorTolerance(device, result, false);
    if (result == aErrNone) {
        if (device->readAvailable == 0) return aErrNotReady;
        *byte = device->readBuffer[device->readPosition++];
        device->readAvailable--;
    }
    return result;
}

aErr ztusb_close_zentrel_USBlib_device(ztusb_device* device) {
    if (device == nullptr) return aErrParam;
    if (device->mode != ZTUSB_MODE_LIBUSB) return aErrMode;
    // A second close answers aErrMode, because the handle is already gone.
    if (device->handle == nullptr) return aErrMode;
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    device->handle = nullptr;
    device->state = ZTUSB_STATE_CLOSED;
    device->interfaceNumber = 0;
    device->inEndpoint = device->outEndpoint = 0;
    // Emptying the read buffer keeps stale bytes from surviving into a later open.
    device->readAvailable = 0;
    device->readPosition = 0;
    return aErrNone;
}

// --- kernel-driver mode ----------------------------------------------------

aErr ztusb_open_zentrel_kernel_device(ztusb_device* device, const char* serial) {
    if (device == nullptr || serial == nullptr) return aErrParam;
    if (device->mode != ZTUSB_MODE_KERNEL) return aErrMode;
    // A record that is already open answers aErrBusy rather than opening a second descriptor.
    if (device->fd >= 0) return aErrBusy;
    snprintf(device->serial, sizeof device->serial, "%s", serial);
    char path[ZTUSB_SERIAL_SIZE + 16];
    // The file name uses the serial string as given; aStream_CreateUSB passes "%08X", which
    // matches ZTUSB_KERNEL_DEVICE_FORMAT.
    snprintf(path, sizeof path, "/dev/zentrel.%s", device->serial);
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // EBUSY maps to aErrBusy; every other open failure, a missing file included, gives aErrIO.
    if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
    device->fd = fd;
    return aErrNone;
}

aErr ztusb_write_to_kernel_device(ztusb_device* device, const uint8_t* data, uint32_t length) {
    if (device == nullptr || (data == nullptr && length > 0)) return aErrParam;
    if (device->mode != ZTUSB_MODE_KERNEL) return aErrMode;
    if (device->fd < 0) return aErrConnection;
    uint32_t sent = 0;
    // Short writes advance sent and go round again, up to ZTUSB_KERNEL_WRITE_MAX_CALLS calls. An
    // EINTR also uses up one call, because continue still runs ++calls.
    for (int calls = 0; sent < length && calls < ZTUSB_KERNEL_WRITE_MAX_CALLS; ++calls) {
        ssize_t n = write(device->fd, data + sent, length - sent);
        if (n < 0) {
            if (errno == EINTR) continue;
            return aErrIO;
        }
        sent += static_cast<uint32_t>(n);
    }
    // Running out of calls with bytes left, for example when every write returns 0, gives aErrIO.
    return sent < length ? aErrIO : aErrNone;
}

aErr ztusb_get_from_kernel_device(ztusb_device* device, uint8_t* byte) {
    if (device == nullptr || byte == nullptr) return aErrParam;
    if (device->mode != ZTUSB_MODE_KERNEL) return aErrMode;
    if (device->fd < 0) return aErrConnection;
    // There is one read system call per byte. End of file (0) is treated as no data yet, not as a
    // closed device.
    ssize_t n = read(device->fd, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0) return aErrNotReady;
    // Interrupted, would-block and EFAULT results give aErrNotReady so the reader retries; every
    // other error gives aErrIO.
    return (errno == EFAULT || errno == EINTR || errno == EAGAIN) ? aErrNotReady : aErrIO;
}

aErr ztusb_close_zentrel_kernel_device(ztusb_device* device) {
    if (device == nullptr) return aErrParam;
    if (device->mode != ZTUSB_MODE_KERNEL) return aErrMode;
    aErr result = aErrNone;
    if (device->fd >= 0) {
        // fd is reset even when close fails, so the descriptor is never closed twice; that failure
        // is reported as aErrCancel.
        if (close(device->fd) != 0) result = aErrCancel;
        device->fd = -1;
    }
    // The state is set in the kernel mode too, although this mode's calls test fd, not state.
    device->state = ZTUSB_STATE_CLOSED;
    return result;
}

aErr ztusb_wait_readable(ztusb_device* device, uint32_t msTimeout) {
    if (device == nullptr) return aErrParam;
    if (device->mode == ZTUSB_MODE_LIBUSB) {
        // Buffered bytes are ready at once, whatever the state.
        if (device->readAvailable > 0) return aErrNone;
        int32_t state = device->state;
        if (state == ZTUSB_STATE_CLOSED) return aErrConnection;
        if (state == ZTUSB_STATE_FAILED) return aErrIO;
        if (state == ZTUSB_STATE_READY) return aErrNone;
        // Not open yet: its reads would answer at once, so the wait waits.
        struct timespec pause = {static_cast<time_t>(msTimeout / 1000), static_cast<long>(msTimeout % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        return aErrTimeout;
    }
    if (device->fd < 0) return aErrConnection;
    pollfd p = {device->fd, POLLIN, 0};
    // poll takes an int, so time-outs above 0x7FFFFFFF ms are clamped instead of turning negative,
    // which poll reads as waiting forever.
    int timeout = msTimeout > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(msTimeout);
    int r = poll(&p, 1, timeout);
    if (r == 0) return aErrTimeout;
    // An interrupted poll answers aErrNone, which sends the caller on to read.
    if (r < 0) return errno == EINTR ? aErrNone : aErrIO;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return aErrIO;  // hung up or failed
    return aErrNone;
}
