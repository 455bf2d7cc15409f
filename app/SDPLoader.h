// Host side of the serial download protocol of the i.MX RT1050 boot ROM:
// writes a RAM-resident image into the processor, starts it, and reads the
// processor's unique id from its fuse registers. The bytes travel through a
// transport (USB HID or a serial port) behind SDPLoader_Interface.
#ifndef ZT_SDPLOADER_H
#define ZT_SDPLOADER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/types.h>

namespace IMX1050 {
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

// One transport to the boot ROM. Packets handed to writeData start with the
// HID report id; transports without report ids drop that first byte.
class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool init() = 0;
    virtual ssize_t writeData(std::vector<uint8_t> packet) = 0;
    // Appends what arrives to reply; returns the number of bytes appended.
    virtual ssize_t readData(std::vector<uint8_t>& reply, unsigned timeoutMs) = 0;
    // ORs the reply word of a collected reply into word; false when the
    // reply is not a complete one or offset is above 15.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word) = 0;
};

class SDPLoader {
public:
    // Results of init, writeLoader and getFingerprint.
    enum : int {
        kOK = 0,
        kNoTransport = 1,
        kNoAnswer = 2,
        kUnsolicitedData = 3,
        kNotCompleted = 4,
        kInitFailed = 6,
        kNoRegisterReply = 7,
    };

    static constexpr uint32_t kWriteFileComplete = 0x88888888;
    static constexpr size_t kPacketSize = 17;
    static constexpr size_t kDataChunk = 1024;

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    bool setLoader(SDPLoader_Interface* transport);
    int init();
    int writeLoader(std::vector<uint8_t> image, uint32_t address);
    void startLoader(uint32_t address);
    int getFingerprint(uint64_t& out);

    // Command packets: report id 1 followed by the 16 command bytes.
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t length);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);
    static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);

private:
    bool _isConnectionAlive();
    bool _readRegister(uint32_t address, uint32_t& word);
    // What the ROM sends within the reply time-out, logged.
    std::vector<uint8_t> _readReply();
    static void _printBuffer(const std::vector<uint8_t>& buffer);

    SDPLoader_Interface* m_loader = nullptr;
};

#endif
