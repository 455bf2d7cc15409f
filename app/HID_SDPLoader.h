// USB HID transport to the i.MX boot ROM (hidapi). hidapi is started by the
// first init in the process and shut down only when the process ends, so a
// loader that goes away never shuts it down under other code using it.
#ifndef ZT_HID_SDPLOADER_H
#define ZT_HID_SDPLOADER_H

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(std::vector<uint8_t> packet) override;
    ssize_t readData(std::vector<uint8_t>& reply, unsigned timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word) override;

    // Appends one input report of n bytes (report id first) to a reply the
    // way readData collects it; returns the number of bytes kept.
    static size_t appendReport(std::vector<uint8_t>& reply, const uint8_t* report, size_t n);

private:
    struct hid_device_* m_handle = nullptr;
    uint16_t m_vid;
    uint16_t m_pid;
};

#endif
