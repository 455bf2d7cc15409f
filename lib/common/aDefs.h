// Model codes of the module family and their display names.
#ifndef ZT_ADEFS_H
#define ZT_ADEFS_H

#include <cstdint>

// The model's display name (the text BIRD files carry in their model field),
// or "Unknown" for a code that names no model.
const char* aDefs_GetModelName(uint8_t code);

#endif
