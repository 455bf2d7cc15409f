// RFC 4648 Base64 encoding, '=' fill, no line breaks: how the stand-in sends
// BIRD files.
#ifndef ZT_SIM_BASE64_ENCODE_H
#define ZT_SIM_BASE64_ENCODE_H

#include <string>

std::string Base64Encode(const std::string& bytes);

#endif
