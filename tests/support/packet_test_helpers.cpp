/*
 * Makes packets for tests as OwnedPacket handles, and packs or unpacks a producer and serial tag
 * in the first five data bytes.
 */
#include "packet_test_helpers.h"

#include <vector>

OwnedPacket MakePacket(uint8_t address, std::initializer_list<uint8_t> data)
{
    std::vector<uint8_t> bytes(data);
    // With no data a pointer to this zero byte is passed, so aPacket_CreateWithData never gets a
    // null data pointer.
    static const uint8_t none = 0;
    return OwnedPacket(aPacket_CreateWithData(address, static_cast<uint8_t>(bytes.size()),
                                              bytes.empty() ? &none : bytes.data()));
}

OwnedPacket MakeTaggedPacket(uint8_t producer, uint32_t serial)
{
    // Address 4; the serial goes big-endian after the producer: serial 0x01020304 gives data bytes
    // producer, 01, 02, 03, 04.
    return MakePacket(0x04, {producer, static_cast<uint8_t>(serial >> 24),
                             static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 8),
                             static_cast<uint8_t>(serial)});
}

PacketTag ReadTag(const aPacket* packet)
{
    // Assumes at least five data bytes, as MakeTaggedPacket writes.
    return PacketTag{packet->data[0],
                     (uint32_t(packet->data[1]) << 24) | (uint32_t(packet->data[2]) << 16) |
                         (uint32_t(packet->data[3]) << 8) | uint32_t(packet->data[4])};
}
