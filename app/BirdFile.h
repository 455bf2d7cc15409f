// BIRD firmware files: one build for one module (loader code, firmware code,
// where the serial number lives in that code, and a text information block),
// read into memory, parsed into blocks, queried and patched in memory.
//
// File layout (all integers big-endian):
//   0  4  "bird"
//   4  2  format version (0x0101), both bytes non-zero
//   6  .. zlib stream (RFC 1950) of the body
// Body: block count (4), block records, file checksum (4).
// Block record: type/flags byte (bits 0-4 type, 5-7 flags), length L (4), L data bytes.
#ifndef ZT_BIRDFILE_H
#define ZT_BIRDFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr char BIRD_FILE_SIGNATURE[] = "bird";
constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;

// One block record. `data` points into the owning BirdFile's body buffer and
// is valid only while that BirdFile exists; for loader and firmware blocks
// it starts with the 4 load-address bytes.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;      // 0-7, passed to the module unchanged
    uint32_t length = 0;    // L, the number of data bytes
    uint32_t address = 0;   // load address for loader/firmware blocks, else 0
    uint8_t* data = nullptr;
};

class BirdFile {
public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_INFO = 4,
        BLOCK_LOADER_START = 5,
    };

    BirdFile();
    // Loads the file; when that fails throws std::runtime_error with
    // "Failed to load bird data: " followed by the path and LoadError().
    explicit BirdFile(const std::string& path);
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    ~BirdFile() = default;

    // Reads and parses the file at Path(). Every failure is logged and gives
    // false, leaving the object without blocks and LoadError() saying why.
    bool Load();
    // Parses a BIRD file image already in memory (Path() is used in messages only).
    bool LoadBytes(const uint8_t* bytes, size_t size);

    // True when the file starts with "bird" followed by two non-zero bytes.
    static bool VerifyFile(const std::string& path);
    // The same test on a file image in memory.
    static bool VerifyBytes(const uint8_t* bytes, size_t size);
    // True exactly when VerifyFile and Load would both succeed on the file,
    // found out by reading it piece by piece: it never holds the file or its
    // body, whatever their size. Nothing is logged.
    static bool CheckFile(const std::string& path);
    // The same for a file image in memory: VerifyBytes and LoadBytes.
    static bool CheckBytes(const uint8_t* bytes, size_t size);

    std::vector<BirdBlock> FindBlocks(uint8_t type) const;

    // From the first information block; 0 / "" / false without one.
    uint32_t GetSerialNumber() const;
    bool ValidateSerialNumber(uint32_t serial) const;
    std::string GetVersion() const;
    uint32_t GetBuild() const;
    // Prefix rule: true when the model field (trailing spaces removed) starts with `model`.
    bool ValidateModel(const char* model) const;

    // Writes the serial number into the firmware code at the addresses of the
    // serial-offsets block; false when no address is known or no firmware block exists.
    bool ReplaceSerialNumber(uint32_t serial);
    // Restores firmware code scrambled for one chip (the key is its fingerprint).
    bool DecodeFirmwareBlocks(uint32_t key0, uint32_t key1, uint32_t key2, uint32_t key3);
    // Rewrites vector word 7 of firmware loaded at address 0 so that words 0-4, 6, 7 sum to 0.
    bool ReplaceVectorChecksum();
    // True when the pattern occurs in the data of a firmware block.
    bool ValidateData(const uint8_t* pattern, uint32_t count) const;
    // Hex and character dump of the blocks of one type on standard output.
    bool DumpBlocks(uint8_t type) const;

    const std::string& Path() const { return path_; }
    // Why the last Load or LoadBytes failed, in words for the user ("No such
    // file or directory", "is a directory", "is empty", "is not a BIRD file
    // ...", "is truncated ...", "is damaged ..."); empty after a success.
    const std::string& LoadError() const { return loadError_; }
    uint32_t Signature() const { return signature_; }
    uint32_t FormatVersion() const { return formatVersion_; }
    uint32_t FileChecksum() const { return fileChecksum_; }
    uint32_t BlockCount() const { return blockCount_; }
    const std::vector<BirdBlock>& Blocks() const { return blocks_; }
    bool HasSerialOffsets() const { return hasSerialOffsets_; }
    uint32_t SerialNumberAddress() const { return serialAddress_; }
    uint32_t DescriptorAddress() const { return descriptorAddress_; }
    const uint8_t* Body() const { return body_.get(); }
    uint32_t BodySize() const { return bodySize_; }

private:
    void Reset();
    bool Inflate(const uint8_t* compressed, uint32_t length);
    bool Scan();
    bool FindSerialOffsets();
    const BirdBlock* InfoBlock() const;

    std::string path_;
    std::string loadError_;
    uint32_t signature_ = 0;
    uint32_t formatVersion_ = 0;
    uint32_t fileChecksum_ = 0;
    uint32_t blockCount_ = 0;
    std::vector<BirdBlock> blocks_;
    bool hasSerialOffsets_ = false;
    uint32_t serialAddress_ = 0;
    uint32_t descriptorAddress_ = 0;
    std::unique_ptr<uint8_t[]> body_;
    uint32_t bodySize_ = 0;
};

#endif
