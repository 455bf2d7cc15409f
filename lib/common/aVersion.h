// Packing, parsing and comparing firmware versions; the library's own version
// and feature list. Pure functions: no state, callable from any thread.
#ifndef ZT_AVERSION_H
#define ZT_AVERSION_H

#include <cstddef>
#include <cstdint>

#include "aVersionBuild.h"  // aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH
#define aVERSION_PHASE "."

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
bool aVersion_IsLegacyFormat(uint32_t version);
uint8_t aVersion_ParseMajor(uint32_t version);
uint8_t aVersion_ParseMinor(uint32_t version);
uint32_t aVersion_ParsePatch(uint32_t version);
// Writes "major.minor.patch" with snprintf semantics and returns snprintf's result.
int aVersion_ParseString(uint32_t version, char* buffer, size_t size);

uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint32_t aVersion_GetPatch(void);
const char* aVersion_GetString(void);

// True when version a.b.c is at least version d.e.f.
bool aVersion_IsAtLeastCompare(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f);
// True when the library's version is at least major.minor.patch.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

bool aVersion_HasFeature(const char* name);
// A newly allocated text, "name - description" per feature, one per line.
char* aVersion_GetFeatureList(void);
void aVersion_DestroyFeatureList(char** list);

#endif
