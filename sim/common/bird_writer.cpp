/*
 * Builds BIRD firmware files in memory. BirdBodyBuilder appends block records, each a
 * type-and-flags byte, a 4-byte big-endian length and the data. Body() frames those records with a
 * leading count and a trailing 32-bit byte-sum checksum. BirdWriter_Body turns a BirdContent into
 * builder calls in a fixed order: information, serial offsets, loaders, loader start, then
 * firmware, scrambling each firmware image first when a key is set. BirdWriter_Wrap puts the magic
 * text and format version before the zlib-compressed body, and the WriteFile overloads save the
 * result.
 */
#include "bird_writer.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>

namespace {

// Appends the value most significant byte first, so 0x12345678 becomes the bytes 12 34 56 78.
void PutInt(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Always exactly 16 bytes: longer text is cut at 16 characters, and shorter text is padded with
// spaces, so "2.11.3" is followed by ten spaces.
void PutField(std::vector<uint8_t>& out, const std::string& text)
{
    for (size_t i = 0; i < 16; i++)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
}

}  // namespace

BirdBodyBuilder& BirdBodyBuilder::Block(uint8_t type, const std::vector<uint8_t>& data, uint8_t flags)
{
    // The type goes in the low five bits and the flags in the top three, so type 1 with flags 2
    // gives 0x01 | 0x40 = 0x41; higher bits of either argument are dropped.
    records_.push_back(static_cast<uint8_t>((type & 0x1F) | ((flags & 0x07) << 5)));
    PutInt(records_, static_cast<uint32_t>(data.size()));
    records_.insert(records_.end(), data.begin(), data.end());
    // Counted so that Body() can write the real number of blocks when Count() was not called.
    blocks_++;
    return *this;
}

BirdBodyBuilder& BirdBodyBuilder::Image(uint8_t type, uint32_t address, const std::vector<uint8_t>& code,
                                        uint8_t flags)
{
    // The block data is the 4-byte address followed by the code, so the record's length field is
    // the code size plus 4.
    std::vector<uint8_t> data;
    PutInt(data, address);
    data.insert(data.end(), code.begin(), code.end());
    return Block(type, data, flags);
}

BirdBodyBuilder& BirdBodyBuilder::Info(const std::string& build, const std::string& version,
                                       const std::string& serial, const std::string& model)
{
    std::vector<uint8_t> data;
    PutField(data, build);
    PutField(data, version);
    PutField(data, serial);
    PutField(data, model);
    // The data is always 64 bytes: four 16-byte fields in the order build, version, serial, model.
    return Block(4, data);
}

BirdBodyBuilder& BirdBodyBuilder::SerialOffsets(uint32_t serialAddress, uint32_t descriptorAddress)
{
    std::vector<uint8_t> data;
    PutInt(data, serialAddress);
    PutInt(data, descriptorAddress);
    return Block(2, data);
}

BirdBodyBuilder& BirdBodyBuilder::LoaderStart(uint32_t address)
{
    std::vector<uint8_t> data;
    PutInt(data, address);
    return Block(5, data);
}

BirdBodyBuilder& BirdBodyBuilder::Count(uint32_t count)
{
    // Only stored here, so it may disagree with the blocks actually added; Body() writes it in
    // place of blocks_.
    count_ = count;
    return *this;
}

std::vector<uint8_t> BirdBodyBuilder::Body() const
{
    std::vector<uint8_t> body;
    // The layout is count, records, checksum; the checksum covers the count and the records but
    // not itself.
    PutInt(body, count_.value_or(blocks_));
    body.insert(body.end(), records_.begin(), records_.end());
    PutInt(body, BirdWriter_Checksum(body.data(), body.size()));
    return body;
}

uint32_t BirdWriter_Checksum(const uint8_t* body, size_t length)
{
    // The sum wraps modulo 2^32.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i++)
        sum += body[i];
    return sum;
}

std::vector<uint8_t> BirdWriter_Scramble(const std::vector<uint8_t>& code,
                                         const std::array<uint32_t, 4>& key)
{
    // The key words are spread big-endian into 16 bytes, so the top byte of key[0] becomes
    // bytes[0].
    uint8_t bytes[16];
    for (int w = 0; w < 4; w++)
        for (int b = 0; b < 4; b++)
            bytes[4 * w + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
    std::vector<uint8_t> out(code.size());
    uint8_t previous = 0;
    for (size_t i = 0; i < code.size(); i++) {
        // Each output byte also folds in the previous plain byte (zero for the first), so undoing
        // it must decode the bytes in order from the start.
        out[i] = code[i] ^ bytes[i % 16] ^ previous;
        previous = code[i];
    }
    return out;
}

std::vector<uint8_t> BirdWriter_Body(const BirdContent& content)
{
    BirdBodyBuilder builder;
    if (content.info) {
        // Eight hex digits plus the terminator fit in 16 bytes.
        char serial[16];
        snprintf(serial, sizeof(serial), "%08X", content.serial);
        builder.Info(std::to_string(content.build), content.version, serial, content.model);
    }
    if (content.serialOffsets)
        builder.SerialOffsets(content.serialOffsets->serialAddress,
                              content.serialOffsets->descriptorAddress);
    for (const BirdImage& image : content.loaders)
        builder.Image(0, image.address, image.code, image.flags);
    if (content.loaderStart)
        builder.LoaderStart(*content.loaderStart);
    // Firmware blocks come after all the others, and only firmware code is scrambled, never loader
    // code.
    for (const BirdImage& image : content.firmware) {
        builder.Image(1, image.address,
                      content.scrambleKey ? BirdWriter_Scramble(image.code, *content.scrambleKey)
                                          : image.code,
                      image.flags);
    }
    return builder.Body();
}

std::vector<uint8_t> BirdWriter_Wrap(const std::vector<uint8_t>& body, uint16_t formatVersion, int level)
{
    // compressBound gives the largest possible compressed size; compress2 updates length to the
    // real size and the vector is then shrunk to it.
    uLongf length = compressBound(body.size());
    std::vector<uint8_t> file(6 + length);
    file[0] = 'b';
    file[1] = 'i';
    file[2] = 'r';
    file[3] = 'd';
    // The version is stored big-endian, so the default 0x0101 gives the bytes 01 01.
    file[4] = static_cast<uint8_t>(formatVersion >> 8);
    file[5] = static_cast<uint8_t>(formatVersion);
    if (compress2(file.data() + 6, &length, body.data(), body.size(), level) != Z_OK)
        return {};
    file.resize(6 + length);
    return file;
}

std::vector<uint8_t> BirdWriter_NoiseBytes(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    uint32_t state = seed;
    for (uint8_t& byte : bytes) {
        // Each step multiplies and adds modulo 2^32, and only the top byte of the new state is
        // kept.
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::vector<uint8_t> BirdWriter_Make(const BirdContent& content)
{
    return BirdWriter_Wrap(BirdWriter_Body(content));
}

bool BirdWriter_WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Returns true only when opening, writing and flushing all left the stream good.
    return static_cast<bool>(out.flush());
}

bool BirdWriter_WriteFile(const std::string& path, const BirdContent& content)
{
    std::vector<uint8_t> bytes = BirdWriter_Make(content);
    // An empty result means wrapping failed, so nothing is written in that case.
    return !bytes.empty() && BirdWriter_WriteFile(path, bytes);
}
