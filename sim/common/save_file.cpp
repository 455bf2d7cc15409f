/*
 * Writes a file through a temporary PATH.part and a rename, so readers see either the old file or
 * the whole new one.
 */
#include "save_file.h"

#include <cstdio>

bool SaveFile_Write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::string tmp = path + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr && (bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    // fclose flushes buffered data, so its failure also means the write failed.
    if (f != nullptr && fclose(f) != 0)
        ok = false;
    // rename puts the new file in place of any existing PATH in a single step.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        remove(tmp.c_str());
    return ok;
}
