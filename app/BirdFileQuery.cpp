// Questions about a loaded BIRD file: blocks by type, the information
// block's fields, data patterns, and a dump of the blocks.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BirdFile.h"
#include "Log.h"

namespace {

// Information block: four space-padded 16-character text fields.
constexpr size_t kFieldSize = 16;
constexpr size_t kBuildField = 0;
constexpr size_t kVersionField = 16;
constexpr size_t kSerialField = 32;
constexpr size_t kModelField = 48;

// The first `count` characters of a field as a terminated string.
std::string FieldText(const BirdBlock& info, size_t field, size_t count)
{
    char text[kFieldSize + 1] = {};
    memcpy(text, info.data + field, count);
    return std::string(text);  // stops at an embedded NUL, like the C string it is
}

}  // namespace

std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const
{
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks_) {
        if (block.type == type)
            found.push_back(block);
    }
    return found;
}

// Blocks shorter than a whole information block are never kept, so the
// 64 bytes of the four fields are always there.
const BirdBlock* BirdFile::InfoBlock() const
{
    for (const BirdBlock& block : blocks_) {
        if (block.type == BLOCK_INFO)
            return &block;
    }
    return nullptr;
}

uint32_t BirdFile::GetSerialNumber() const
{
    const BirdBlock* info = InfoBlock();
    if (!info)
        return 0;
    return static_cast<uint32_t>(strtoul(FieldText(*info, kSerialField, 8).c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const
{
    return GetSerialNumber() == serial;
}

std::string BirdFile::GetVersion() const
{
    const BirdBlock* info = InfoBlock();
    if (!info)
        return std::string();
    std::string text = FieldText(*info, kVersionField, 15);
    return text.substr(0, text.find(' '));
}

uint32_t BirdFile::GetBuild() const
{
    const BirdBlock* info = InfoBlock();
    if (!info)
        return 0;
    return static_cast<uint32_t>(strtoul(FieldText(*info, kBuildField, 15).c_str(), nullptr, 10));
}

bool BirdFile::ValidateModel(const char* model) const
{
    const BirdBlock* info = InfoBlock();
    if (!info || !model)
        return false;
    char field[kFieldSize + 1] = {};
    memcpy(field, info->data + kModelField, kFieldSize);
    for (size_t i = kFieldSize; i-- > 0 && field[i] == ' ';)
        field[i] = '\0';
    if (strncmp(field, model, strlen(model)) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model);
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t count) const
{
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path_.c_str());
    bool found = false;
    // An empty pattern says nothing about the data: it is never reported as found.
    if (pattern && count > 0) {
        for (const BirdBlock& block : blocks_) {
            if (block.type != BLOCK_FIRMWARE || count > block.length)
                continue;
            for (uint32_t i = 0; i <= block.length - count; i++) {
                if (memcmp(block.data + i, pattern, count) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(uint8_t type) const
{
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path_.c_str());
    std::string column;
    for (const BirdBlock& block : blocks_) {
        if (block.type != type)
            continue;
        for (uint32_t i = 0; i < block.length; i++) {
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", column.c_str(), static_cast<int>(i));
                column.clear();
            }
            uint8_t byte = block.data[i];
            column += isprint(byte) ? static_cast<char>(byte) : ' ';
            printf("%02X ", byte);
        }
        printf(" %s\n", column.c_str());
        column.clear();
    }
    printf("\n");
    return true;
}
