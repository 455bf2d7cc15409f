/*
 * Reads and writes an update server's data directory. Each device has a directory named by its
 * eight-hex-digit serial, holding a device file (key = value lines), a builds file (build;version
 * lines) and BUILD.bird files. A shared recovery file holds whitespace-separated lines, and a
 * faults file holds free text. Writers create missing directories and throw std::runtime_error on
 * failure. Readers return nullopt for a file they cannot read, and all of them go through
 * ReadLines, which drops blank and '#' lines.
 */
#include "update_server_data.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace UpdateServerData {

std::string SerialText(uint32_t serial)
{
    // Nine bytes hold eight hex digits and the terminator; 0x1A becomes "0000001A".
    char text[9];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

std::string DeviceDir(const std::string& dir, uint32_t serial) { return dir + "/" + SerialText(serial); }

namespace {

void sMakeDirs(const std::string& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        throw std::runtime_error("cannot create " + path + ": " + ec.message());
}

void sWriteBytes(const std::string& path, const char* data, size_t length, bool append)
{
    // Append mode is used for the recovery file and truncation for all the others.
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (out)
        out.write(data, static_cast<std::streamsize>(length));
    // Checking after the write also catches a failed open, since the stream stays bad.
    if (!out)
        throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
}

bool sParseHexWord(const std::string& text, uint32_t& value)
{
    // At most eight hex digits, so the value always fits in 32 bits and strtoul needs no range
    // check.
    if (text.empty() || text.size() > 8)
        return false;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

bool sParseDecimal(const std::string& text, uint32_t& value)
{
    // Ten digits can still go past 32 bits, so the value is checked below: "4294967296" is
    // rejected.
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFul)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

std::string sTrim(const std::string& text)
{
    // Only spaces and tabs are trimmed; text that is all blank gives the empty string.
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

}  // namespace

void WriteTextFile(const std::string& path, const std::string& text)
{
    sMakeDirs(fs::path(path).parent_path().string());
    sWriteBytes(path, text.data(), text.size(), false);
}

void WriteDevice(const std::string& dir, uint32_t serial, const std::string& build, const std::string& version,
                 const std::string& token)
{
    std::string text;
    // Empty values are left out entirely rather than written as empty fields.
    if (!build.empty())
        text += "build = " + build + "\n";
    if (!version.empty())
        text += "version = " + version + "\n";
    if (!token.empty())
        text += "token = " + token + "\n";
    WriteTextFile(DeviceDir(dir, serial) + "/device", text);
}

void WriteBuilds(const std::string& dir, uint32_t serial, const std::vector<BuildLine>& builds)
{
    std::string text;
    for (const auto& [build, version] : builds)
        text += build + ";" + version + "\n";
    WriteTextFile(DeviceDir(dir, serial) + "/builds", text);
}

void WriteBird(const std::string& dir, uint32_t serial, uint32_t build, const std::vector<uint8_t>& bytes)
{
    std::string path = DeviceDir(dir, serial) + "/" + std::to_string(build) + ".bird";
    sMakeDirs(DeviceDir(dir, serial));
    sWriteBytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), false);
}

void AddRecovery(const std::string& dir, const RecoveryEntry& e)
{
    char line[80];
    // The widest line is 5 × 9 + 10 + 1 characters, which fits in the 80-byte buffer.
    snprintf(line, sizeof(line), "%08X %08X %08X %08X %08X %u\n", e.fingerprint[0], e.fingerprint[1],
             e.fingerprint[2], e.fingerprint[3], e.serial, e.build);
    sMakeDirs(dir);
    sWriteBytes(dir + "/recovery", line, strlen(line), true);
}

void WriteFaults(const std::string& dir, const std::string& text) { WriteTextFile(dir + "/faults", text); }

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // bad() reports a read error; reaching the end of the file does not count as one.
    if (in.bad())
        return std::nullopt;
    return bytes.str();
}

std::optional<std::vector<std::string>> ReadLines(const std::string& path)
{
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text)
        return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // Drops a trailing carriage return so that files with CRLF line ends parse the same way.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string trimmed = sTrim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        // The original line is kept, not the trimmed one; each caller trims its own fields.
        lines.push_back(line);
    }
    return lines;
}

std::optional<std::map<std::string, std::string>> ReadDevice(const std::string& dir, uint32_t serial)
{
    auto lines = ReadLines(DeviceDir(dir, serial) + "/device");
    if (!lines)
        return std::nullopt;
    std::map<std::string, std::string> fields;
    for (const std::string& line : *lines) {
        size_t eq = line.find('=');
        // Lines without '=' are skipped, and when a key repeats, the last value wins.
        if (eq == std::string::npos)
            continue;
        fields[sTrim(line.substr(0, eq))] = sTrim(line.substr(eq + 1));
    }
    return fields;
}

std::optional<std::vector<BuildLine>> ReadBuilds(const std::string& dir, uint32_t serial)
{
    auto lines = ReadLines(DeviceDir(dir, serial) + "/builds");
    if (!lines)
        return std::nullopt;
    std::vector<BuildLine> builds;
    for (const std::string& line : *lines) {
        size_t semi = line.find(';');
        if (semi == std::string::npos)
            builds.emplace_back(sTrim(line), "");
        else
            builds.emplace_back(sTrim(line.substr(0, semi)), sTrim(line.substr(semi + 1)));
    }
    return builds;
}

std::vector<RecoveryEntry> ReadRecovery(const std::string& dir, std::vector<std::string>* errors)
{
    std::vector<RecoveryEntry> entries;
    auto lines = ReadLines(dir + "/recovery");
    // A missing recovery file gives an empty list and records no error.
    if (!lines)
        return entries;
    for (const std::string& line : *lines) {
        std::istringstream in(line);
        std::string w[6];
        std::string extra;
        RecoveryEntry e{};
        // Requires exactly six words: fewer make the first read fail, and a seventh makes the read
        // into extra succeed.
        bool ok = static_cast<bool>(in >> w[0] >> w[1] >> w[2] >> w[3] >> w[4] >> w[5]) && !(in >> extra);
        for (int i = 0; ok && i < 4; ++i)
            ok = sParseHexWord(w[i], e.fingerprint[i]);
        ok = ok && sParseHexWord(w[4], e.serial) && sParseDecimal(w[5], e.build);
        if (ok)
            entries.push_back(e);
        else if (errors)
            errors->push_back("recovery: malformed line: " + line);
    }
    return entries;
}

}  // namespace UpdateServerData
