/*
 * Turns packets into wire bytes and back, and renders them as hex text for logs. EncodePacket
 * writes the address, the length and the data in that order. WireParser is a three-state machine
 * (address, length, data) that keeps a half-built packet between Feed calls, so a packet split
 * over several reads still comes out whole; Reset throws that partial packet away.
 */
#include "module_wire.h"

#include <cstdio>

namespace ztmod {

std::vector<uint8_t> EncodePacket(const Packet& packet)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(packet.data.size() + 2);
    bytes.push_back(packet.address);
    bytes.push_back(uint8_t(packet.data.size()));
    bytes.insert(bytes.end(), packet.data.begin(), packet.data.end());
    return bytes;
}

std::string HexBytes(const uint8_t* bytes, size_t count)
{
    std::string text;
    char cell[4];
    for (size_t i = 0; i < count; ++i) {
        // The first cell has no leading space, so bytes 03 49 20 give "03 49 20"; four chars hold
        // a space, two digits and the terminator.
        snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
        text += cell;
    }
    return text;
}

std::string HexPacket(const Packet& packet)
{
    char head[16];
    snprintf(head, sizeof head, "%02X [%zu]", packet.address, packet.data.size());
    std::string text = head;
    if (!packet.data.empty()) {
        text += ' ';
        text += HexBytes(packet.data.data(), packet.data.size());
    }
    return text;
}

void WireParser::Reset()
{
    state_ = kAddress;
    current_ = Packet{};
    want_ = 0;
}

size_t WireParser::Feed(const uint8_t* bytes, size_t count, std::vector<Packet>& out)
{
    size_t errors = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        switch (state_) {
        case kAddress:
            // A zero stays in kAddress, so a run of three zeros counts three errors.
            if (b == 0) {
                ++errors;
                break;
            }
            current_ = Packet{};
            current_.address = b;
            state_ = kLength;
            break;
        case kLength:
            // The address byte before the bad length is lost with it, and the next byte is read as
            // an address.
            if (b > kMaxData) {
                ++errors;
                state_ = kAddress;
                break;
            }
            want_ = b;
            // A zero length completes the packet here, never entering kData.
            if (want_ == 0) {
                out.push_back(std::move(current_));
                state_ = kAddress;
            } else {
                current_.data.reserve(want_);
                state_ = kData;
            }
            break;
        case kData:
            current_.data.push_back(b);
            if (current_.data.size() == want_) {
                out.push_back(std::move(current_));
                state_ = kAddress;
            }
            break;
        }
    }
    return errors;
}

}  // namespace ztmod
