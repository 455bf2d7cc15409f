/*
 * Maps flash addresses to sectors (sixteen 4 KiB sectors from 0, then 32 KiB sectors from 0x10000)
 * and turns an address range into a pointer into the flash vector or one RAM block. Span tries
 * flash, then local RAM, then AHB RAM, and gives null when no block holds the whole range.
 */
#include "memory_map.h"

uint32_t SectorStart(unsigned sector)
{
    // Example: sector 17 starts at 0x10000 + 1 * 0x8000 = 0x18000, and SectorOf(0x18000) gives 16
    // + 1 = 17.
    return sector < 16 ? sector * 0x1000u : 0x10000u + (sector - 16) * 0x8000u;
}

uint32_t SectorSize(unsigned sector) { return sector < 16 ? 0x1000u : 0x8000u; }

unsigned SectorOf(uint32_t address)
{
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

MemoryMap::MemoryMap() : flash_(kFlashSize, 0xFF), localRam_(kRamBlockSize, 0), ahbRam_(kRamBlockSize, 0) {}

namespace {

uint8_t* sWithin(std::vector<uint8_t>& block, uint32_t start, uint32_t address, uint32_t count)
{
    // Computed in 64 bits so a range ending past 0xFFFFFFFF cannot wrap round and pass the bounds
    // check.
    uint64_t end = static_cast<uint64_t>(address) + count;
    if (address < start || end > static_cast<uint64_t>(start) + block.size())
        return nullptr;
    return block.data() + (address - start);
}

}  // namespace

uint8_t* MemoryMap::FlashSpan(uint32_t address, uint32_t count) { return sWithin(flash_, 0, address, count); }

uint8_t* MemoryMap::RamSpan(uint32_t address, uint32_t count)
{
    uint8_t* p = sWithin(localRam_, kLocalRamStart, address, count);
    return p ? p : sWithin(ahbRam_, kAhbRamStart, address, count);
}

uint8_t* MemoryMap::Span(uint32_t address, uint32_t count)
{
    uint8_t* p = FlashSpan(address, count);
    return p ? p : RamSpan(address, count);
}
