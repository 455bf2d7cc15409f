/*
 * Converts module version numbers between text and the packed word modules report, and names the
 * loader start modes. PackVersion and VersionText make the same layout choice: below 2.15 the
 * legacy layout (major in the top nibble, minor in the next, patch in the low 24 bits), from 2.15
 * on the 0x2F marker followed by a byte each for major, minor and patch.
 */
#include "module_config.h"

#include <cstdio>
#include <cstdlib>

namespace ztmod {

uint32_t PackVersion(unsigned major, unsigned minor, unsigned patch)
{
    major &= 0xFF;
    minor &= 0xFF;
    patch &= 0xFF;
    // Example: 1.9.15 gives 0x1900000F and 2.15.0 gives 0x2F020F00. The legacy layout keeps only
    // four bits of minor.
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | major << 16 | minor << 8 | patch;
    return major << 28 | (minor & 0xF) << 24 | patch;
}

bool ParseVersion(const std::string& text, uint32_t& packed)
{
    unsigned parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // Each part is one to three digits, at most 255, with dots between and nothing after the
        // third: "1.10.2" passes, "1.10" and "1.10.2a" do not.
        if (end == at || end - at > 3)
            return false;
        parts[i] = unsigned(atoi(text.substr(at, end - at).c_str()));
        if (parts[i] > 255)
            return false;
        if (i < 2) {
            if (end >= text.size() || text[end] != '.')
                return false;
            at = end + 1;
        } else if (end != text.size()) {
            return false;
        }
    }
    packed = PackVersion(parts[0], parts[1], parts[2]);
    return true;
}

std::string VersionText(uint32_t v)
{
    unsigned major, minor, patch;
    unsigned top = v >> 28, next = (v >> 24) & 0xF;
    // A top nibble of 2 followed by 15 is the 0x2F marker: 0x2F020F00 reads back as 2.15.0, and
    // 0x1900000F as 1.9.15.
    bool legacy = top < 2 || (top == 2 && next < 15);
    if (legacy) {
        major = top;
        minor = next;
        patch = v & 0xFFFFFF;
    } else {
        major = (v >> 16) & 0xFF;
        minor = (v >> 8) & 0xFF;
        patch = v & 0xFF;
    }
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
    return text;
}

bool ParseLoaderStart(const std::string& text, LoaderStart& mode)
{
    if (text == "stay")
        mode = LoaderStart::kStay;
    else if (text == "drop")
        mode = LoaderStart::kDrop;
    else if (text == "late")
        mode = LoaderStart::kLate;
    else if (text == "never")
        mode = LoaderStart::kNever;
    else
        return false;
    return true;
}

const char* LoaderStartName(LoaderStart mode)
{
    switch (mode) {
    case LoaderStart::kStay: return "stay";
    case LoaderStart::kDrop: return "drop";
    case LoaderStart::kLate: return "late";
    case LoaderStart::kNever: return "never";
    }
    return "?";
}

}  // namespace ztmod
