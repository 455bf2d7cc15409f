// The i.MX boot-ROM stand-in run as a child for the i.MX tests: started with
// its options, its port path read from its first line, its log kept in a
// scratch directory, stopped by its PID. Also a transport that records the
// packets, a test image, and a read of one word through a transport.
#ifndef ZT_TESTS_IMX_ROM_PROCESS_H
#define ZT_TESTS_IMX_ROM_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SDPLoader.h"
#include "platform_scratch.h"

class ImxRomProcess {
public:
    ImxRomProcess() = default;
    ~ImxRomProcess();
    ImxRomProcess(const ImxRomProcess&) = delete;
    ImxRomProcess& operator=(const ImxRomProcess&) = delete;

    // Starts zt-imx-sdp with the options; false (with the reason in error) when it did not come up.
    bool start(const std::vector<std::string>& options, std::string* error);

    const std::string& port() const { return port_; }

    // The stand-in's log: one line per command, file and jump.
    std::vector<std::string> log() const;

private:
    ScratchDir scratch_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string port_;
};

// Passes everything to a real transport and records the packets handed to it
// and what the transport answered.
class RecordingTransport : public SDPLoader_Interface {
public:
    explicit RecordingTransport(SDPLoader_Interface* inner) : inner_(inner) {}
    ~RecordingTransport() override { delete inner_; }
    bool init() override { return inner_->init(); }
    ssize_t writeData(std::vector<uint8_t> packet) override
    {
        ssize_t r = inner_->writeData(packet);
        packets.push_back(packet);
        results.push_back(r);
        return r;
    }
    ssize_t readData(std::vector<uint8_t>& reply, unsigned timeoutMs) override
    {
        return inner_->readData(reply, timeoutMs);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word) override
    {
        return inner_->getDataFromBuffer(reply, offset, word);
    }
    SDPLoader_Interface* inner() { return inner_; }

    std::vector<std::vector<uint8_t>> packets;
    std::vector<ssize_t> results;

private:
    SDPLoader_Interface* inner_;
};

// Reads one 32-bit word from the ROM through the transport (a failed read
// is a test failure).
uint32_t ReadWord(SDPLoader_Interface& transport, uint32_t address);

inline std::vector<uint8_t> TestImage(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 8));
    return v;
}

#endif
