// Loading a BIRD file: read, inflate, scan the blocks, find the serial offsets.
#include "BirdFile.h"

#include <zlib.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "aError.h"
#include "unix_file.h"

namespace {

constexpr size_t kHeaderSize = 6;
// The body buffer is 8x the compressed length and its size a 32-bit number,
// so the compressed part may be at most this long.
constexpr uint64_t kMaxCompressed = 0xFFFFFFFFu / 8;

// Big-endian: bytes 12 34 56 78 give 0x12345678.
uint32_t GetInt(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint16_t GetShort(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Smallest data length each block type needs to be usable.
uint32_t MinimumLength(uint8_t type)
{
    // Loader and firmware blocks need 4 bytes for the load address, and serial offsets need 8 for
    // two addresses. Info blocks need 64 for the four 16-character fields Scan logs. Other types
    // need 0, so they are always usable.
    switch (type) {
    case BirdFile::BLOCK_LOADER:
    case BirdFile::BLOCK_FIRMWARE:
    case BirdFile::BLOCK_LOADER_START:
        return 4;
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return 8;
    case BirdFile::BLOCK_INFO:
        return 64;
    default:
        return 0;
    }
}

}  // namespace

BirdFile::BirdFile() = default;

// Because a failed load throws, a BirdFile built from a path always holds parsed blocks.
BirdFile::BirdFile(const std::string& path) : path_(path)
{
    if (!Load())
        throw std::runtime_error("Failed to load bird data: " + path + ": " + loadError_);
}

BirdFile::BirdFile(BirdFile&& other) noexcept
{
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept
{
    if (this == &other)
        return *this;
    path_ = std::move(other.path_);
    loadError_ = std::move(other.loadError_);
    signature_ = other.signature_;
    formatVersion_ = other.formatVersion_;
    fileChecksum_ = other.fileChecksum_;
    blockCount_ = other.blockCount_;
    // The buffer itself does not move, so the blocks' data pointers stay valid.
    blocks_ = std::move(other.blocks_);
    hasSerialOffsets_ = other.hasSerialOffsets_;
    serialAddress_ = other.serialAddress_;
    descriptorAddress_ = other.descriptorAddress_;
    body_ = std::move(other.body_);
    bodySize_ = other.bodySize_;
    other.path_.clear();
    other.loadError_.clear();
    // Reset leaves the source with a null body and no blocks, so nothing in it points at the moved
    // buffer.
    other.Reset();
    return *this;
}

void BirdFile::Reset()
{
    signature_ = 0;
    formatVersion_ = 0;
    fileChecksum_ = 0;
    blockCount_ = 0;
    blocks_.clear();
    hasSerialOffsets_ = false;
    serialAddress_ = 0;
    descriptorAddress_ = 0;
    body_.reset();
    bodySize_ = 0;
}

bool BirdFile::Load()
{
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path_.c_str());
    Reset();
    loadError_.clear();
    // When aFile_Exists reports no file, stat picks the words: errno text when stat fails,
    // otherwise whether a directory or some other non-regular file is in the way.
    if (!aFile_Exists(path_.c_str())) {
        struct stat info;
        loadError_ = stat(path_.c_str(), &info) != 0 ? strerror(errno)
                     : S_ISDIR(info.st_mode)          ? "is a directory"
                                                      : "is not a regular file";
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path_.c_str());
        return false;
    }
    aFile* file = aFile_Open(path_.c_str(), aFileModeReadOnly);
    if (!file) {
        loadError_ = strerror(errno);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path_.c_str());
        return false;
    }
    uint64_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        loadError_ = "cannot get its size (" + std::string(aError_GetErrorText(err)) + ")";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err,
                 path_.c_str());
        aFile_Close(&file);
        return false;
    }
    bool result = false;
    // The size is checked before any buffer is allocated. A file over this limit could not have
    // its 8x body buffer sized in 32 bits.
    if (size > kMaxCompressed + kHeaderSize) {
        loadError_ = "is too large for a BIRD file (" + std::to_string(size) + " bytes)";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file too large: %s (%llu bytes)\n",
                 path_.c_str(), static_cast<unsigned long long>(size));
    } else {
        std::vector<uint8_t> bytes(static_cast<size_t>(size) + 1);
        uint64_t count = 0;
        err = aFile_Read(file, bytes.data(), static_cast<size_t>(size), &count);
        if (err != aErrNone) {
            loadError_ = "cannot be read (" + std::string(aError_GetErrorText(err)) + ")";
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path_.c_str());
        } else if (count < size) {
            loadError_ = "became shorter while it was read";
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                     path_.c_str(), static_cast<size_t>(count), static_cast<size_t>(size));
        } else {
            result = LoadBytes(bytes.data(), static_cast<size_t>(size));
        }
    }
    // Reached on every path after a successful open, so the file is always closed.
    aFile_Close(&file);
    return result;
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t size)
{
    Reset();
    loadError_.clear();
    // A file of exactly 6 bytes has a header but no zlib data. Null bytes or size 0 report "is
    // empty".
    if (!bytes || size <= kHeaderSize) {
        loadError_ = (bytes && size > 0) ? "is too short for a BIRD file (" + std::to_string(size) + " bytes)"
                                         : std::string("is empty");
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file too short: %s (%zu bytes)\n",
                 path_.c_str(), bytes ? size : 0);
        return false;
    }
    if (size - kHeaderSize > kMaxCompressed) {
        loadError_ = "is too large for a BIRD file (" + std::to_string(size) + " bytes)";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file too large: %s (%zu bytes)\n",
                 path_.c_str(), size);
        return false;
    }
    signature_ = GetInt(bytes);
    formatVersion_ = GetShort(bytes + 4);
    // The cast is exact because the length was just checked against kMaxCompressed. Scan runs only
    // after Inflate succeeds.
    if (!Inflate(bytes + kHeaderSize, static_cast<uint32_t>(size - kHeaderSize)) || !Scan()) {
        // A file that does not even begin like one is not a BIRD file at
        // all; one that does is broken.
        if (!VerifyBytes(bytes, size))
            loadError_ = "is not a BIRD file (it does not begin with \"bird\" and a format version)";
        // The header fields survive Reset, so a caller can still see what the failed file claimed
        // to be.
        uint32_t signature = signature_, version = formatVersion_;
        Reset();
        signature_ = signature;
        formatVersion_ = version;
        return false;
    }
    FindSerialOffsets();
    // Scan keeps a serial-offsets block only if it has at least 8 bytes, so finding one means both
    // addresses were readable.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialOffsets_ = true;
        FindSerialOffsets();
    }
    return true;
}

bool BirdFile::Inflate(const uint8_t* compressed, uint32_t length)
{
    // At most 8x expansion is allowed. At the limit, 536870911 * 8 = 4294967288 still fits in 32
    // bits. Example: 1000 packed bytes get an 8000-byte buffer.
    uint32_t capacity = 8 * length;
    body_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    uLongf inflated = capacity;
    uLong consumed = length;
    // uncompress2 sets inflated to the bytes produced and consumed to the bytes read. The error
    // messages below rely on both.
    int z = uncompress2(body_.get(), &inflated, compressed, &consumed);
    if (z != Z_OK) {
        // zlib reports a stream that ends early as a data error, after
        // taking in every byte it was given.
        if (z == Z_BUF_ERROR && inflated == capacity)
            loadError_ = "is damaged: its firmware data unpacks to more than 8 times its packed size";
        else if (consumed == length)
            loadError_ = "is truncated: its firmware data ends early";
        else
            loadError_ = "is damaged: its firmware data cannot be unpacked (zlib error " + std::to_string(z) + ")";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        bodySize_ = 0;
        return false;
    }
    // Only the first bodySize_ bytes of the buffer are written. make_unique_for_overwrite leaves
    // the rest uninitialised.
    bodySize_ = static_cast<uint32_t>(inflated);
    return true;
}

// Parses the block records. Mismatches between the count field, the records
// and the checksum are logged and tolerated; a record that cannot be read
// within the body fails the load, a record too short to carry what its type
// needs is skipped.
bool BirdFile::Scan()
{
    blockCount_ = 0;
    blocks_.clear();
    // Eight bytes is the 4-byte block count plus a 4-byte checksum with no records.
    if (bodySize_ < 8) {
        loadError_ = "is damaged: its firmware data is too short to hold a block";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird data too short (%u bytes).\n", bodySize_);
        return false;
    }
    const uint8_t* body = body_.get();
    uint32_t reported = GetInt(body);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    uint32_t offset = 4;
    uint32_t remaining = bodySize_ - 4;
    uint32_t record = 0;
    // More than 4 bytes left means a 5-byte record header follows; exactly 4 left is the checksum.
    // Example: a 16-byte body holds count 4, header 5, data 3, then 4 remain for the checksum.
    while (remaining > 4) {
        BirdBlock block;
        // The low 5 bits are the type and the top 3 the flags. Byte 0xA1 gives type 1 and flags 5.
        block.type = body[offset] & BIRD_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((body[offset] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(body + offset + 1);
        offset += 5;
        remaining -= 5;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        // The data must fit in what is left, so block.data and the records after it stay inside
        // the body.
        if (block.length > remaining) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Error - block %u of type %02X claims %u bytes, only %u left.\n",
                     record, block.type, block.length, remaining);
            loadError_ = "is damaged: block " + std::to_string(record) + " runs past the end of its data";
            return false;
        }
        block.data = body_.get() + offset;
        uint32_t needed = MinimumLength(block.type);
        bool usable = block.length >= needed;
        // A loader or firmware block too short for its address fails the whole load. Other short
        // blocks are only skipped below.
        if (!usable && (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE)) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Error - block %u of type %02X has no room for its load address (%u "
                     "bytes).\n",
                     record, block.type, block.length);
            loadError_ = "is damaged: block " + std::to_string(record) + " is too short for its load address";
            return false;
        }
        if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE)
            block.address = GetInt(block.data);
        if (block.type == BLOCK_INFO && usable) {
            for (int field = 0; field < 4; field++)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(block.data) + 16 * field);
        }
        // The offset moves past a skipped block too, so the next record is still found. record
        // counts every record, blockCount_ only kept ones.
        offset += block.length;
        remaining -= block.length;
        record++;
        if (!usable) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Ignoring block %u of type %02X: %u bytes is too short.\n",
                     record - 1, block.type, block.length);
            continue;
        }
        blockCount_++;
        blocks_.push_back(block);
    }

    // With fewer than 4 bytes left, the checksum is recorded as 0.
    fileChecksum_ = remaining >= 4 ? GetInt(body + offset) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum_);
    remaining -= 4;
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
    }
    // reported is compared with kept blocks only, so skipped short blocks also show up as a
    // mismatch here.
    if (blockCount_ != reported) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount_), static_cast<int>(reported));
    }
    return true;
}

bool BirdFile::FindSerialOffsets()
{
    // The first serial-offsets block wins. Scan guaranteed it at least 8 data bytes.
    if (blockCount_ == 0)
        return false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_SERIAL_OFFSETS)
            continue;
        // The first 4 bytes hold the serial number address, the next 4 the descriptor address.
        serialAddress_ = GetInt(block.data);
        descriptorAddress_ = GetInt(block.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 static_cast<int>(serialAddress_), static_cast<int>(descriptorAddress_));
        return true;
    }
    return false;
}

bool BirdFile::VerifyFile(const std::string& path)
{
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    // With a file shorter than 6 bytes, count stays below kHeaderSize and VerifyBytes returns
    // false.
    uint8_t header[kHeaderSize] = {};
    uint64_t count = 0;
    aErr err = aFile_Read(file, header, sizeof(header), &count);
    aFile_Close(&file);
    return err == aErrNone && VerifyBytes(header, static_cast<size_t>(count));
}

bool BirdFile::VerifyBytes(const uint8_t* bytes, size_t size)
{
    // Only the 4 signature bytes are compared, without the terminator. Each version byte must be
    // non-zero but the value is not checked: 0x0101 passes, 0x0100 fails.
    return bytes && size >= kHeaderSize && memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 && bytes[4] != 0 &&
           bytes[5] != 0;
}
