// Build numbers written as decimal text.
#ifndef ZT_UPDATERBUILDNUMBER_H
#define ZT_UPDATERBUILDNUMBER_H

#include <cstdint>
#include <string>

// Converts like std::stoul (leading blanks accepted) and keeps the low 32
// bits; false when the text does not start with a number or the number does
// not fit an unsigned long. Text after the number is ignored (server replies
// may carry a "\r"), unless `whole` asks for nothing but the number.
bool _parse_build_number(const std::string& text, uint32_t& build, bool whole = false);

#endif
