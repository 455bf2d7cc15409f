// Steps shared by the download and the listing operations: build numbers
// written as decimal text, and the check that the server answers.
#ifndef ZT_UPDATERSTEPS_H
#define ZT_UPDATERSTEPS_H

#include <cstdint>
#include <string>

#include "UpdaterDisplayInterface.h"

// Converts like std::stoul (leading blanks accepted) and keeps the low 32
// bits; false when the text does not start with a number or the number does
// not fit an unsigned long. Text after the number is ignored (server replies
// may carry a "\r"), unless `whole` asks for nothing but the number, which
// must then fit 32 bits.
bool _parse_build_number(const std::string& text, uint32_t& build, bool whole = false);

// Asks the server at `url` whether it answers; reports "Server request failed
// for <url>" when it does not.
bool _server_answers(UpdaterDisplayInterface& display, const char* url);

#endif
