// Uuencoded text lines as the boot ROM sends and takes them: a length
// character, then four characters for every three data bytes.
#ifndef ZT_SIM_LPC_UUCODE_H
#define ZT_SIM_LPC_UUCODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The line for data[0 .. count) (count at most 63), without a line end.
std::string UuEncodeLine(const uint8_t* data, size_t count);

// Decodes one line. Returns false when the line is too short for the count
// its first character declares; the bytes that could be decoded are still
// stored in out (missing characters count as zero).
bool UuDecodeLine(const std::string& line, std::vector<uint8_t>& out);

#endif
