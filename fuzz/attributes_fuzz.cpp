// libFuzzer target: the attribute-file reader. Each input is an attribute
// file; what loads must save and load again to the same entries.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "KeyValueStore.h"
#include "Log.h"

namespace {

std::string sInput, sOutput;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string base = dir + "/zt-attributes-fuzz-" + std::to_string(getpid());
    sInput = base + ".in";
    sOutput = base + ".out";
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_Attributes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* out = fopen(sInput.c_str(), "wb");
    if (!out)
        return 0;
    fwrite(data, 1, size, out);
    fclose(out);

    KeyValueStore loaded(sInput.c_str());
    if (loaded.Changed())
        __builtin_trap();
    for (const auto& [key, value] : loaded.Entries()) {
        // Keys and values come out trimmed, and a key never holds "=".
        if (key.empty() || key.find('=') != std::string::npos || key[0] == '#' || isspace(key[0]) ||
            isspace(key.back()) || (!value.empty() && (isspace(value[0]) || isspace(value.back()))))
            __builtin_trap();
    }
    if (!loaded.Entries().empty()) {
        std::string key = loaded.Entries().begin()->first;
        loaded.GetInt(key, 0);
        loaded.GetHex(key, 0);
        loaded.GetBOOL(key, false);
        loaded.GetDouble(key, 0);
        loaded.GetString(key);
    }

    loaded.Save(sOutput.c_str());
    KeyValueStore again(sOutput.c_str());
    if (again.Entries() != loaded.Entries())
        __builtin_trap();
    unlink(sInput.c_str());
    unlink(sOutput.c_str());
    return 0;
}
