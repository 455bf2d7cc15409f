// libFuzzer target: BIRD file loading and every query and patch on what loads.
// The first input byte picks the form of the rest: even = a whole file as it
// would be on disk; odd = an uncompressed body, which the target compresses
// and wraps so the block scanner sees well-formed zlib data.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BirdFile.h"
#include "Log.h"

namespace {

// Every block must lie inside the body: a pointer outside it is a bug even
// when the sanitizers happen not to see it.
void CheckBlocks(const BirdFile& file)
{
    const uint8_t* begin = file.Body();
    const uint8_t* end = begin + file.BodySize();
    if (file.Blocks().size() != file.BlockCount())
        __builtin_trap();
    for (const BirdBlock& block : file.Blocks()) {
        if (block.data < begin || block.data > end || block.length > static_cast<size_t>(end - block.data))
            __builtin_trap();
        if ((block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE) &&
            block.length < 4)
            __builtin_trap();
    }
}

std::vector<uint8_t> WrapBody(const uint8_t* body, size_t size)
{
    uLongf length = compressBound(size);
    std::vector<uint8_t> file(6 + length);
    memcpy(file.data(), "bird\x01\x01", 6);
    if (compress2(file.data() + 6, &length, body, size, 1) != Z_OK)
        return {};
    file.resize(6 + length);
    return file;
}

uint32_t Word(const uint8_t* data, size_t size, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value = (value << 8) | (at + i < size ? data[at + i] : 0);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The trace is formatted for real (its field reads are part of what is
    // tested) and thrown away, like the block dumps on standard output.
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_BirdFile);
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> wrapped;
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    if (data[0] & 1) {
        wrapped = WrapBody(bytes, length);
        bytes = wrapped.data();
        length = wrapped.size();
    }

    BirdFile file;
    bool loads = file.LoadBytes(bytes, length);
    // The piecewise check of a downloaded file comes to the same verdict.
    if (BirdFile::CheckBytes(bytes, length) != (loads && BirdFile::VerifyBytes(bytes, length)))
        __builtin_trap();
    if (!loads) {
        if (file.BlockCount() != 0 || !file.Blocks().empty())
            __builtin_trap();
        return 0;
    }
    CheckBlocks(file);

    for (uint8_t type = 0; type < 32; type++)
        if (file.FindBlocks(type).size() > file.BlockCount())
            __builtin_trap();
    file.GetSerialNumber();
    file.GetBuild();
    std::string version = file.GetVersion();
    if (version.size() > 15 || version.find(' ') != std::string::npos)
        __builtin_trap();
    file.ValidateModel("ZT-PM1");
    file.ValidateModel("");
    uint8_t pattern[4] = {data[0], 0, 0, 0};
    file.ValidateData(pattern, 1 + data[0] % 4);
    file.DumpBlocks(BirdFile::BLOCK_INFO);

    BirdFile moved(std::move(file));
    CheckBlocks(moved);
    moved.ReplaceSerialNumber(Word(data, size, 1));
    moved.DecodeFirmwareBlocks(Word(data, size, 5), Word(data, size, 9), 0, 0xFFFFFFFF);
    moved.ReplaceVectorChecksum();
    CheckBlocks(moved);
    return 0;
}
