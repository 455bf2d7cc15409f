#include "bird_store_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "update_server_data.h"

std::string ReadText(const std::string& path)
{
    std::optional<std::string> text = UpdateServerData::ReadWholeFile(path);
    if (!text)
        throw std::runtime_error("cannot read " + path);
    return *text;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    if (!BirdWriter_WriteFile(path, bytes))
        throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> DirectoryNames(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

BirdContent SampleBirdContent()
{
    BirdContent content;
    content.model = "ZT-PM1";
    content.serial = 0x40F5849A;
    content.build = 120;
    content.version = "2.11.3";
    content.loaders.push_back({0x10000000, std::vector<uint8_t>(40, 0xA5), 1});
    std::vector<uint8_t> code(64);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = static_cast<uint8_t>(i);
    content.firmware.push_back({0x00004000, code, 2});
    content.serialOffsets = BirdSerialOffsets{0x00004010, 0x00004020};
    return content;
}

BirdFile LoadedBody(const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> bytes = BirdWriter_Wrap(body);
    BirdFile file;
    EXPECT_TRUE(file.LoadBytes(bytes.data(), bytes.size()));
    return file;
}
