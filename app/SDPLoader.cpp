/*
 * Speaks to the boot ROM through a transport that this object owns and deletes. Each command is a
 * 17-byte packet: report id 1, a 16-bit type, a 32-bit address, a format byte and a 32-bit count,
 * all big-endian, then zero padding. Replies are judged only through the transport's
 * getDataFromBuffer. writeLoader and getFingerprint first probe with the error-status command,
 * then do their work.
 */
#include "SDPLoader.h"

#include <algorithm>

#include "Log.h"

namespace {

constexpr uint16_t kCmdReadRegister = 0x0101;
constexpr uint16_t kCmdWriteFile = 0x0404;
constexpr uint16_t kCmdErrorStatus = 0x0505;
constexpr uint16_t kCmdJump = 0x0B0B;
constexpr uint8_t kFormat32 = 0x20;
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr int kLivenessAttempts = 5;
constexpr unsigned kReplyTimeoutMs = 100;

void put16(std::vector<uint8_t>& p, uint16_t v)
{
    p.push_back(uint8_t(v >> 8));
    p.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t>& p, uint32_t v)
{
    p.push_back(uint8_t(v >> 24));
    p.push_back(uint8_t(v >> 16));
    p.push_back(uint8_t(v >> 8));
    p.push_back(uint8_t(v));
}

std::vector<uint8_t> command(uint16_t type, uint32_t address, uint8_t format, uint32_t count)
{
    std::vector<uint8_t> p;
    p.reserve(SDPLoader::kPacketSize);
    p.push_back(kCommandReport);
    put16(p, type);
    put32(p, address);
    p.push_back(format);
    put32(p, count);
    // Twelve bytes have been pushed (1+2+4+1+4); this pads five zero bytes to reach 17. For
    // example, address 0x20000400 appears in the packet as 20 00 04 00.
    p.resize(SDPLoader::kPacketSize, 0);  // data word and reserved byte
    return p;
}

}  // namespace

SDPLoader::~SDPLoader()
{
    delete m_loader;
    m_loader = nullptr;
}

bool SDPLoader::setLoader(SDPLoader_Interface* transport)
{
    // The transport can be set only once, because the destructor deletes it.
    if (transport == nullptr || m_loader != nullptr) return false;
    m_loader = transport;
    return true;
}

int SDPLoader::init()
{
    if (m_loader == nullptr) return kNoTransport;
    return m_loader->init() ? kOK : kInitFailed;
}

std::vector<uint8_t> SDPLoader::_createStatusPacket()
{
    return command(kCmdErrorStatus, 0, 0, 0);
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t length)
{
    return command(kCmdWriteFile, address, kFormat32, length);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address)
{
    return command(kCmdJump, address, 0, 0);
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address)
{
    return command(kCmdReadRegister, address, kFormat32, 4);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer)
{
    if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) return;
    for (uint8_t b : buffer) Log::log(DEBUG_iMXSerial, "%X ", b);
    Log::log(DEBUG_iMXSerial, "\n");
}

std::vector<uint8_t> SDPLoader::_readReply()
{
    std::vector<uint8_t> reply;
    ssize_t got = m_loader->readData(reply, kReplyTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(reply);
    return reply;
}

bool SDPLoader::_isConnectionAlive()
{
    const std::vector<uint8_t> status = _createStatusPacket();
    // Any complete reply, whatever its word, counts as alive. The status command is resent up to
    // five times.
    for (int attempt = 0; attempt < kLivenessAttempts; ++attempt) {
        ssize_t written = m_loader->writeData(status);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
        _printBuffer(status);
        const std::vector<uint8_t> reply = _readReply();
        uint32_t word = 0;
        if (m_loader->getDataFromBuffer(reply, 0, word)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address)
{
    if (m_loader == nullptr) return kNoTransport;
    if (!_isConnectionAlive()) return kNoAnswer;

    const std::vector<uint8_t> writeFile = _createWriteFilePacket(address, uint32_t(image.size()));
    ssize_t res = m_loader->writeData(writeFile);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    _printBuffer(writeFile);

    int total = 0;
    size_t taken = 0;
    // The end test comes before any chunk is sent. An empty image therefore sends a write-file
    // command with length 0 and goes straight to reading the completion word.
    for (int loop = 0;; ++loop) {
        if (taken >= image.size()) {
            Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
            std::vector<uint8_t> reply;
            ssize_t got = m_loader->readData(reply, kReplyTimeoutMs);
            Log::log(DEBUG_iMXSerial, "Data Read: \n");
            (void)got;
            _printBuffer(reply);
            uint32_t word = 0;
            // The transfer succeeds only when the final reply word equals kWriteFileComplete; a
            // missing or incomplete reply gives kNotCompleted.
            if (m_loader->getDataFromBuffer(reply, 0, word) && word == kWriteFileComplete) {
                Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
                return kOK;
            }
            Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
            return kNotCompleted;
        }

        std::vector<uint8_t> unsolicited;
        // This polls with a zero timeout before each chunk. Any byte arriving in mid-transfer
        // means the ROM has answered early, so sending stops.
        if (m_loader->readData(unsolicited, 0) > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return kUnsolicitedData;
        }

        // Data goes in 1024-byte reports behind report id 2. For example, a 2500-byte image goes
        // as 1024, 1024 and 452 bytes, each packet one byte longer. The write counts are only
        // summed for the log.
        const size_t n = std::min(kDataChunk, image.size() - taken);
        std::vector<uint8_t> packet;
        packet.reserve(n + 1);
        packet.push_back(kDataReport);
        packet.insert(packet.end(), image.begin() + ptrdiff_t(taken), image.begin() + ptrdiff_t(taken + n));
        taken += n;

        res = m_loader->writeData(packet);
        total += int(res);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", res, total,
                 loop, long(taken), ssize_t(packet.size()));
    }
}

void SDPLoader::startLoader(uint32_t address)
{
    if (m_loader == nullptr) return;
    const std::vector<uint8_t> jump = _createJumpPacket(address);
    ssize_t res = m_loader->writeData(jump);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    _printBuffer(jump);
    // The reply to the jump command is read and logged but not checked, and no result is returned.
    _readReply();
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& word)
{
    const std::vector<uint8_t> read = _create4ByteReadRegisterPacket(address);
    ssize_t written = m_loader->writeData(read);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
    _printBuffer(read);
    const std::vector<uint8_t> reply = _readReply();
    // The word is cleared first because getDataFromBuffer ORs into it.
    word = 0;
    return m_loader->getDataFromBuffer(reply, 0, word);
}

int SDPLoader::getFingerprint(uint64_t& out)
{
    if (m_loader == nullptr) return kNoTransport;
    if (!_isConnectionAlive()) return kNoAnswer;
    uint32_t word = 0;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, word)) return kNoRegisterReply;
    // The result is ORed into out rather than assigned, so the caller passes out zeroed. CFG0
    // fills the low 32 bits and CFG1 the high 32. If the second read fails, out keeps the low
    // word.
    out |= word;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, word)) return kNoRegisterReply;
    out |= uint64_t(word) << 32;
    return kOK;
}
