/*
 * Packs versions into one 32-bit word in either of two layouts, and every parser first asks
 * aVersion_IsLegacyFormat which layout a word uses. The library's own version comes from the
 * build's constants; its features are a fixed table searched by name or rendered into newly
 * allocated text that aVersion_DestroyFeatureList frees.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
struct Feature {
    const char* name;
    const char* description;
};
const Feature FEATS[] = {
    {"VERSION", "Version Query API"},
};
const size_t NUM_FEATS = sizeof(FEATS) / sizeof(FEATS[0]);
}  // namespace

// Versions after 2.14 get major, minor and patch bytes under a top byte 0x2F, so 2.15.3 packs to
// 0x2F020F03; older ones keep major and minor in the top two nibbles and patch low, so 1.2.3 packs
// to 0x12000003.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch)
{
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 | patch;
    return static_cast<uint32_t>(major) << 28 | static_cast<uint32_t>(minor & 0xF) << 24 | patch;
}

// A word is legacy when its top two nibbles read as a version below 2.15; the patch of 255 makes
// an equal major and minor fail, so 0x2F020F03, whose nibbles read 2 and 15, parses in the newer
// layout.
bool aVersion_IsLegacyFormat(uint32_t v)
{
    return aVersion_IsAtLeastCompare(2, 15, 0, static_cast<uint8_t>(v >> 28),
                                     static_cast<uint8_t>((v >> 24) & 0xF), 255);
}

uint8_t aVersion_ParseMajor(uint32_t v)
{
    return aVersion_IsLegacyFormat(v) ? static_cast<uint8_t>(v >> 28) : static_cast<uint8_t>((v >> 16) & 0xFF);
}

uint8_t aVersion_ParseMinor(uint32_t v)
{
    return aVersion_IsLegacyFormat(v) ? static_cast<uint8_t>((v >> 24) & 0xF)
                                      : static_cast<uint8_t>((v >> 8) & 0xFF);
}

uint32_t aVersion_ParsePatch(uint32_t v)
{
    return aVersion_IsLegacyFormat(v) ? (v & 0xFFFFFF) : (v & 0xFF);
}

int aVersion_ParseString(uint32_t v, char* buffer, size_t size)
{
    return snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(v), aVersion_ParseMinor(v),
                    static_cast<int>(aVersion_ParsePatch(v)));
}

uint8_t aVersion_GetMajor(void) { return aVERSION_MAJOR; }
uint8_t aVersion_GetMinor(void) { return aVERSION_MINOR; }
uint32_t aVersion_GetPatch(void) { return aVERSION_PATCH; }

const char* aVersion_GetString(void)
{
    // Built once; callers only read it.
    static char version[15];
    if (version[0] == '\0') {
        memset(version, 0, sizeof(version));
        // snprintf keeps the text within 14 characters and its terminator.
        snprintf(version, sizeof(version), "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE,
                 aVERSION_PATCH);
    }
    return version;
}

// Major decides first, then minor, then patch; equal versions count as at least.
bool aVersion_IsAtLeastCompare(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f)
{
    if (a != d)
        return a > d;
    if (b != e)
        return b > e;
    return c >= f;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch)
{
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor, patch);
}

bool aVersion_HasFeature(const char* name)
{
    if (!name)
        return false;
    for (size_t i = 0; i < NUM_FEATS; ++i)
        if (strcmp(name, FEATS[i].name) == 0)
            return true;
    return false;
}

char* aVersion_GetFeatureList(void)
{
    // Each feature reserves its name, " - ", its description and one byte for the newline before
    // the next, plus one terminator: the single entry needs 7 + 3 + 17 + 1 + 1 = 29 bytes.
    size_t length = 1;
    for (size_t i = 0; i < NUM_FEATS; ++i)
        length += strlen(FEATS[i].name) + 3 + strlen(FEATS[i].description) + 1;
    char* list = static_cast<char*>(malloc(length));
    if (!list)
        return nullptr;
    list[0] = '\0';
    for (size_t i = 0; i < NUM_FEATS; ++i) {
        if (i > 0)
            strcat(list, "\n");
        strcat(list, FEATS[i].name);
        strcat(list, " - ");
        strcat(list, FEATS[i].description);
    }
    return list;
}

void aVersion_DestroyFeatureList(char** list)
{
    if (!list)
        return;
    free(*list);
    *list = nullptr;
}
