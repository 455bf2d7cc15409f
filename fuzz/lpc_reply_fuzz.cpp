// Feeds arbitrary boot-ROM reply bytes to the LPC ISP client's reply
// parsers: status lines (echo on and off), status texts and the uudecoder,
// and checks that uuencoding what came in decodes back to it.
// Input: one byte giving the decoder's capacity (0 to 69), then the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "NXPSerial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The decoder traces overruns: keep the trace on, into nowhere.
    static const bool traced = [] {
        Log::SetOutput(fopen("/dev/null", "w"));
        Log::ActivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
        return true;
    }();
    (void)traced;
    if (size == 0)
        return 0;
    const unsigned capacity = data[0] % 70;
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

    const long on = NXPSerialClass::StatusCode(line.data(), line.size(), true);
    const long off = NXPSerialClass::StatusCode(line.data(), line.size(), false);
    if (on < -1 || off < -1)
        abort();
    NXPSerialClass::GetErrorText(line.c_str());

    uint8_t out[70];
    memset(out, 0xA5, sizeof out);
    const int declared = NXPSerialClass::uudecode(out, capacity, line.c_str());
    if (declared < 0 || declared > 63 || (declared > 0 && static_cast<unsigned>(declared) > capacity))
        abort();
    for (unsigned i = capacity; i < sizeof out; ++i)
        if (out[i] != 0xA5)
            abort();  // stored beyond the capacity

    const unsigned count = static_cast<unsigned>(line.size() < 45 ? line.size() : 45);
    char encoded[128];
    NXPSerialClass::uuencode(encoded, reinterpret_cast<const uint8_t*>(line.data()), count);
    uint8_t back[64];
    if (NXPSerialClass::uudecode(back, sizeof back, encoded) != static_cast<int>(count) ||
        memcmp(back, line.data(), count) != 0)
        abort();
    return 0;
}
