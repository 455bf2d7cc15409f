// The memory of an LPC1768: 512 KiB of flash in 30 sectors (16 of 4 KiB,
// then 14 of 32 KiB) and two 32 KiB blocks of SRAM.
#ifndef ZT_SIM_LPC_MEMORY_MAP_H
#define ZT_SIM_LPC_MEMORY_MAP_H

#include <cstdint>
#include <vector>

constexpr uint32_t kFlashSize = 0x80000;
constexpr unsigned kSectorCount = 30;
constexpr uint32_t kLocalRamStart = 0x10000000;
constexpr uint32_t kAhbRamStart = 0x2007C000;
constexpr uint32_t kRamBlockSize = 0x8000;

uint32_t SectorStart(unsigned sector);
uint32_t SectorSize(unsigned sector);
// Sector holding the flash address (address < kFlashSize).
unsigned SectorOf(uint32_t address);

class MemoryMap {
public:
    MemoryMap();
    // The bytes [address, address + count) when they lie wholly in flash or
    // wholly in one RAM block; null otherwise.
    uint8_t* Span(uint32_t address, uint32_t count);
    uint8_t* FlashSpan(uint32_t address, uint32_t count);
    uint8_t* RamSpan(uint32_t address, uint32_t count);
    std::vector<uint8_t>& Flash() { return flash_; }

private:
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> localRam_;
    std::vector<uint8_t> ahbRam_;
};

#endif
