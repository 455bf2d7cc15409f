// Command lines of arbitrary words through the option parser and the
// parameter rules. Input: words separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "CommandLine.h"
#include "Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* sink = fopen("/dev/null", "w");
    static CLI_Display display(sink, sink);

    std::vector<std::string> words{"Updater"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(current);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    Parameters params;
    int result = _get_params(display, static_cast<int>(words.size()), argv.data(), &params);
    if (result != 0 && result != 1)
        __builtin_trap();
    // Every word is still there, only reordered.
    if (argv[words.size()] != nullptr)
        __builtin_trap();
    Log::DeactivatePackage(0xFFFFFFFFu);
    return 0;
}
