// The data directory of the update-server stand-in (zt-update-server):
// writers for tests and the sample generator, readers for the server.
//
//   DIR/<SERIAL>/device      "key = value" lines: build, version, token
//   DIR/<SERIAL>/builds      "build;version" lines, served in file order
//   DIR/<SERIAL>/<build>.bird BIRD files, served as opaque bytes
//   DIR/recovery             "FP0 FP1 FP2 FP3 SERIAL BUILD" lines
//   DIR/faults               fault directives, re-read on every request
//
// SERIAL is "%08X". Blank lines and lines starting with '#' are ignored.
#ifndef ZT_SIM_UPDATE_SERVER_DATA_H
#define ZT_SIM_UPDATE_SERVER_DATA_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace UpdateServerData {

using BuildLine = std::pair<std::string, std::string>;  // build text, version text

struct RecoveryEntry {
    uint32_t fingerprint[4];
    uint32_t serial;
    uint32_t build;
};

std::string SerialText(uint32_t serial);
std::string DeviceDir(const std::string& dir, uint32_t serial);

// Writers: create directories as needed; throw std::runtime_error on failure.
// Empty fields are left out of the device file.
void WriteDevice(const std::string& dir, uint32_t serial, const std::string& build, const std::string& version,
                 const std::string& token = "");
void WriteBuilds(const std::string& dir, uint32_t serial, const std::vector<BuildLine>& builds);
void WriteBird(const std::string& dir, uint32_t serial, uint32_t build, const std::vector<uint8_t>& bytes);
void AddRecovery(const std::string& dir, const RecoveryEntry& entry);
void WriteFaults(const std::string& dir, const std::string& text);
void WriteTextFile(const std::string& path, const std::string& text);

// Readers: nullopt when the file is missing or unreadable.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Non-empty, non-comment lines with any trailing "\r" removed.
std::optional<std::vector<std::string>> ReadLines(const std::string& path);
std::optional<std::map<std::string, std::string>> ReadDevice(const std::string& dir, uint32_t serial);
std::optional<std::vector<BuildLine>> ReadBuilds(const std::string& dir, uint32_t serial);
// Entries of DIR/recovery; malformed lines are reported in errors and skipped.
std::vector<RecoveryEntry> ReadRecovery(const std::string& dir, std::vector<std::string>* errors = nullptr);

}  // namespace UpdateServerData

#endif
