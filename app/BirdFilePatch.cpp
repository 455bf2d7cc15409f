// In-memory patches of a loaded BIRD file's firmware code: the module's
// serial number, chip-specific descrambling and the vector checksum.
// The file on disk is never changed.
#include <cstdio>

#include "BirdFile.h"
#include "Log.h"

namespace {

// Firmware code is little-endian: words are read and written low byte first.
uint32_t GetCodeWord(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutCodeWord(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// True when `size` bytes at device address `at` lie wholly inside the code of a
// block loaded at `start` holding `codeLength` bytes (64-bit, so nothing wraps).
bool CodeHolds(uint32_t start, uint32_t codeLength, uint32_t at, uint32_t size)
{
    return start <= at && uint64_t{at} + size <= uint64_t{start} + codeLength;
}

constexpr uint32_t kAddressSize = 4;
constexpr uint32_t kDescriptorUnits = 8;

}  // namespace

bool BirdFile::ReplaceSerialNumber(uint32_t serial)
{
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    bool result = false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE)
            continue;
        uint8_t* code = block.data + kAddressSize;
        uint32_t codeLength = block.length - kAddressSize;
        if (serialAddress_ != 0) {
            if (CodeHolds(block.address, codeLength, serialAddress_, 4)) {
                uint8_t* word = code + (serialAddress_ - block.address);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         GetCodeWord(word), serial);
                PutCodeWord(word, serial);
            }
            result = true;
        }
        if (descriptorAddress_ != 0 &&
            CodeHolds(block.address, codeLength, descriptorAddress_, 2 * kDescriptorUnits)) {
            // UTF-16 code units: only the low byte of each is the character.
            uint8_t* units = code + (descriptorAddress_ - block.address);
            for (uint32_t i = 0; i < kDescriptorUnits; i++)
                units[2 * i] = static_cast<uint8_t>(text[i]);
            result = true;
        }
    }
    return result;
}

bool BirdFile::DecodeFirmwareBlocks(uint32_t key0, uint32_t key1, uint32_t key2, uint32_t key3)
{
    const uint32_t words[4] = {key0, key1, key2, key3};
    uint8_t key[16];
    for (int w = 0; w < 4; w++) {
        key[4 * w] = static_cast<uint8_t>(words[w] >> 24);
        key[4 * w + 1] = static_cast<uint8_t>(words[w] >> 16);
        key[4 * w + 2] = static_cast<uint8_t>(words[w] >> 8);
        key[4 * w + 3] = static_cast<uint8_t>(words[w]);
    }
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE)
            continue;
        uint8_t* code = block.data + kAddressSize;
        uint8_t previous = 0;
        for (uint32_t i = 0; i < block.length - kAddressSize; i++) {
            uint8_t out = code[i] ^ key[i % 16] ^ previous;
            code[i] = out;
            previous = out;
        }
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum()
{
    constexpr uint32_t kVectorWords = 8;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE || block.address != 0)
            continue;
        // Code too short to hold the vector table has no checksum to fix.
        if (block.length - kAddressSize < 4 * kVectorWords)
            continue;
        uint8_t* code = block.data + kAddressSize;
        uint32_t sum = 0;
        for (uint32_t w = 0; w < 7; w++) {
            if (w != 5)
                sum += GetCodeWord(code + 4 * w);
        }
        uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 GetCodeWord(code + 28), value);
        PutCodeWord(code + 28, value);
    }
    return true;
}
