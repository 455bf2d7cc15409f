// Writing a file that stand-ins keep for tests (what a peer received, say)
// so that a reader never sees half of it.
#ifndef ZT_SIM_SAVE_FILE_H
#define ZT_SIM_SAVE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

// Writes `bytes` to PATH.part, then renames that to PATH (replacing an old
// file). False when any step failed; PATH.part is then removed.
bool SaveFile_Write(const std::string& path, const std::vector<uint8_t>& bytes);

#endif
