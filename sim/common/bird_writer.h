// Makes BIRD firmware files for tests and stand-ins (the program itself never
// writes them). Typical use:
//
//   BirdContent content;
//   content.model = "ZT-PM1"; content.serial = 0x40F5849A; content.build = 120;
//   content.version = "2.11.3";
//   content.loaders.push_back({0x10000000, loaderCode});
//   content.firmware.push_back({0x00000000, firmwareCode});
//   content.serialOffsets = BirdSerialOffsets{0x00000100, 0x00000200};
//   BirdWriter_WriteFile("/tmp/120.bird", content);   // or BirdWriter_Make(content)
//
// BirdBodyBuilder and BirdWriter_Wrap make hand-built (also malformed) bodies.
#ifndef ZT_SIM_BIRD_WRITER_H
#define ZT_SIM_BIRD_WRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A loader or firmware image: code to place at a device address.
struct BirdImage {
    uint32_t address = 0;
    std::vector<uint8_t> code;
    uint8_t flags = 0;  // 0-7, stored in bits 5-7 of the block's type byte
};

struct BirdSerialOffsets {
    uint32_t serialAddress = 0;      // device address of the serial number word, 0 for none
    uint32_t descriptorAddress = 0;  // device address of the descriptor characters, 0 for none
};

struct BirdContent {
    std::string model;    // model name of the information block
    uint32_t serial = 0;  // written "%08X"
    uint32_t build = 0;   // written in decimal
    std::string version;  // e.g. "2.11.3"
    bool info = true;     // false leaves the information block out
    std::vector<BirdImage> loaders;
    std::vector<BirdImage> firmware;
    std::optional<BirdSerialOffsets> serialOffsets;
    std::optional<uint32_t> loaderStart;
    // When set, the firmware code is stored scrambled for the chip with this
    // fingerprint (what BirdFile::DecodeFirmwareBlocks undoes).
    std::optional<std::array<uint32_t, 4>> scrambleKey;
};

// Block records in order; Body() adds the count field and the checksum.
class BirdBodyBuilder {
public:
    BirdBodyBuilder& Block(uint8_t type, const std::vector<uint8_t>& data, uint8_t flags = 0);
    // A loader (type 0) or firmware (type 1) block: 4 address bytes, then the code.
    BirdBodyBuilder& Image(uint8_t type, uint32_t address, const std::vector<uint8_t>& code,
                           uint8_t flags = 0);
    // Four fields, each cut or padded with spaces to 16 characters.
    BirdBodyBuilder& Info(const std::string& build, const std::string& version,
                          const std::string& serial, const std::string& model);
    BirdBodyBuilder& SerialOffsets(uint32_t serialAddress, uint32_t descriptorAddress);
    BirdBodyBuilder& LoaderStart(uint32_t address);
    // Overrides the count field (default: the number of blocks added).
    BirdBodyBuilder& Count(uint32_t count);

    std::vector<uint8_t> Body() const;

private:
    std::vector<uint8_t> records_;
    uint32_t blocks_ = 0;
    std::optional<uint32_t> count_;
};

// The checksum the writer stores: the body's bytes before it, summed (32-bit).
uint32_t BirdWriter_Checksum(const uint8_t* body, size_t length);
// Scrambles code for one chip: the inverse of BirdFile::DecodeFirmwareBlocks.
std::vector<uint8_t> BirdWriter_Scramble(const std::vector<uint8_t>& code,
                                         const std::array<uint32_t, 4>& key);
// The body of a file with this content.
std::vector<uint8_t> BirdWriter_Body(const BirdContent& content);
// "bird", the format version and the zlib-compressed body (level 0-9).
std::vector<uint8_t> BirdWriter_Wrap(const std::vector<uint8_t>& body, uint16_t formatVersion = 0x0101,
                                     int level = 9);
// Pseudo-random bytes that do not compress, the same for the same seed: code
// for large files (the top byte of each step of a linear congruential
// sequence that starts at the seed).
std::vector<uint8_t> BirdWriter_NoiseBytes(size_t length, uint32_t seed);
// The whole file, ready to save or serve.
std::vector<uint8_t> BirdWriter_Make(const BirdContent& content);
bool BirdWriter_WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool BirdWriter_WriteFile(const std::string& path, const BirdContent& content);

#endif
