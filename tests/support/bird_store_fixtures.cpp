#include "bird_store_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Log.h"

TraceCapture::TraceCapture(uint32_t packages)
    : out_(tmpfile()), savedOut_(Log::fh), savedMask_(Log::package_bitmask)
{
    if (!out_)
        throw std::runtime_error("tmpfile failed");
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::ActivatePackage(packages);
    Log::SetOutput(out_);
}

TraceCapture::~TraceCapture()
{
    Log::SetOutput(savedOut_);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::ActivatePackage(savedMask_);
    fclose(out_);
}

std::string TraceCapture::Text() const
{
    fflush(out_);
    long end = ftell(out_);
    std::string text(static_cast<size_t>(end), '\0');
    rewind(out_);
    size_t got = fread(text.data(), 1, text.size(), out_);
    text.resize(got);
    fseek(out_, 0, SEEK_END);
    return text;
}

std::string ReadText(const std::string& path)
{
    FILE* in = fopen(path.c_str(), "rb");
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::string text;
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), in)) > 0)
        text.append(buffer, got);
    fclose(in);
    return text;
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
