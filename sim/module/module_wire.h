// Bytes on the wire as a module sees them: a packet is an address byte, a
// length byte (0-28) and that many data bytes, nothing else. The host also
// sends two link-level addresses (0xAD identify, 0xAF force route) that a
// module answers or obeys itself.
#ifndef ZT_SIM_MODULE_WIRE_H
#define ZT_SIM_MODULE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ztmod {

constexpr uint8_t kIdentifyAddress = 0xAD;
constexpr uint8_t kForceRouteAddress = 0xAF;
constexpr size_t kMaxData = 28;

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;

    size_t size() const { return data.size(); }
    uint8_t at(size_t i) const { return i < data.size() ? data[i] : 0; }
};

// Address, length, data.
std::vector<uint8_t> EncodePacket(const Packet& packet);
// "02 [3] 03 49 20"
std::string HexPacket(const Packet& packet);
std::string HexBytes(const uint8_t* bytes, size_t count);

// Assembles packets from received bytes. A length above 28 or an address of
// 0 is a framing error: the byte is dropped and assembly starts again with
// the next one, the way a module finds its feet after line noise.
class WireParser {
public:
    // Feeds bytes; complete packets are appended to out. Returns the number
    // of framing errors met.
    size_t Feed(const uint8_t* bytes, size_t count, std::vector<Packet>& out);
    void Reset();
    bool Idle() const { return state_ == kAddress; }

private:
    enum State { kAddress, kLength, kData };
    State state_ = kAddress;
    Packet current_;
    size_t want_ = 0;
};

// Big-endian helpers.
inline void PutU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline uint32_t GetU32(const std::vector<uint8_t>& d, size_t at)
{
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | uint32_t(d[at + 3]);
}
inline uint16_t GetU16(const std::vector<uint8_t>& d, size_t at) { return uint16_t(d[at] << 8 | d[at + 1]); }

}  // namespace ztmod

#endif
