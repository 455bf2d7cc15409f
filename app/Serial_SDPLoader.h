// Serial-port transport to the i.MX boot ROM (POSIX terminal I/O).
#ifndef ZT_SERIAL_SDPLOADER_H
#define ZT_SERIAL_SDPLOADER_H

#include <memory>

#include "SDPLoader.h"

class PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // The port path is not copied: the caller keeps it alive as long as the transport.
    explicit Serial_SDPLoader(const char* portPath);
    ~Serial_SDPLoader() override;

    bool init() override;
    // Sends the packet without its report id. Returns the bytes sent, or -1
    // when the port fails or keeps accepting nothing.
    ssize_t writeData(std::vector<uint8_t> packet) override;
    ssize_t readData(std::vector<uint8_t>& reply, unsigned timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word) override;

    // Waits after opening the port before the line is used (1 s for real
    // adapters). Tests shorten it.
    static unsigned s_settleMs;
    // How long a write may go on accepting nothing before it fails.
    static unsigned s_stallLimitMs;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> d;
};

#endif
