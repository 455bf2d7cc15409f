// Packets for the packet and FIFO tests: owned packets that free themselves,
// and packets tagged with a producer number and a serial number.
#ifndef ZT_TESTS_PACKET_TEST_HELPERS_H
#define ZT_TESTS_PACKET_TEST_HELPERS_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "aPacket.h"

struct OwnedPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
typedef std::unique_ptr<aPacket, OwnedPacketDeleter> OwnedPacket;

// A complete packet with the given address and data bytes.
OwnedPacket MakePacket(uint8_t address, std::initializer_list<uint8_t> data);

// A packet carrying (producer, serial) in its data bytes.
OwnedPacket MakeTaggedPacket(uint8_t producer, uint32_t serial);
struct PacketTag {
    uint8_t producer;
    uint32_t serial;
};
// The tag of a packet made by MakeTaggedPacket.
PacketTag ReadTag(const aPacket* packet);

// Tagged packets of one producer with serials first, first + 1, ..., and the
// pointers a put of many takes.
struct TaggedRun {
    TaggedRun(uint8_t producer, uint32_t first, uint32_t count)
    {
        for (uint32_t serial = first; serial < first + count; serial++) {
            owned.push_back(MakeTaggedPacket(producer, serial));
            pointers.push_back(owned.back().get());
        }
    }
    std::vector<OwnedPacket> owned;
    std::vector<const aPacket*> pointers;
};

#endif
