// A device model whose OUT bytes are queued for a loop on another thread:
// onOut runs on the bus's worker thread, so it only appends and wakes the
// loop through an eventfd; the loop takes what has come with Take().
#ifndef ZT_SIM_USB_BUS_QUEUED_MODEL_H
#define ZT_SIM_USB_BUS_QUEUED_MODEL_H

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "usb_bus.h"

namespace ztsim {

class QueuedDeviceModel : public UsbDeviceModel {
public:
    explicit QueuedDeviceModel(int wake_fd) : wake_fd_(wake_fd) {}
    void onOut(const uint8_t* data, size_t len) override
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            inbox_.insert(inbox_.end(), data, data + len);
        }
        uint64_t one = 1;
        ssize_t n = write(wake_fd_, &one, sizeof one);
        (void)n;
    }
    std::vector<uint8_t> Take()
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<uint8_t> bytes;
        bytes.swap(inbox_);
        return bytes;
    }

private:
    int wake_fd_;
    std::mutex lock_;
    std::vector<uint8_t> inbox_;
};

}  // namespace ztsim

#endif
