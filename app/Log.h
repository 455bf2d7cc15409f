// The program's diagnostic trace: lines grouped into packages (bits of a
// mask) and written to one stream only when their package is enabled.
#ifndef ZT_LOG_H
#define ZT_LOG_H

#include <cstdint>
#include <cstdio>

#define DEBUG_Updater 0x00000001u
#define DEBUG_History 0x00000002u
#define DEBUG_Attributes 0x00000004u
#define DEBUG_BirdFile 0x00000008u
#define DEBUG_Network_Old 0x00000010u
#define DEBUG_ServerComm 0x00000020u
#define DEBUG_Network 0x00000100u
#define DEBUG_Network_SR 0x00000200u
#define DEBUG_Network_FIRM 0x00000400u
#define DEBUG_NXPSerial 0x00001000u
#define DEBUG_NXPSerial_E 0x00002000u
#define DEBUG_NXPSerial_SR 0x00004000u
#define DEBUG_APP 0x00010000u
#define DEBUG_iMXSerial 0x10000000u

class Log {
public:
    Log() = default;
    ~Log() = default;

    // Writes one entry when the package is 0 or any of its bits is enabled.
    // Entries longer than 2047 characters are cut; callers supply "\n".
    static void log(uint32_t package, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetOutput(FILE* fh);
    static void ActivatePackage(uint32_t mask);
    static void DeactivatePackage(uint32_t mask);

    static uint32_t package_bitmask;
    static FILE* fh;
};

#endif
