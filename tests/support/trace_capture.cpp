/*
 * Swaps the global Log output and package mask for a temporary file and the requested packages,
 * and puts both back on destruction. TempFileText reads such a file back and leaves its position
 * so later trace lines still append.
 */
#include "trace_capture.h"

#include <stdexcept>

TraceCapture::TraceCapture(uint32_t packages)
    : out_(tmpfile()), savedOut_(Log::fh), savedMask_(Log::package_bitmask)
{
    if (!out_)
        throw std::runtime_error("tmpfile failed");
    // Clearing every bit first makes packages the whole mask, instead of adding to the saved one.
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::ActivatePackage(packages);
    Log::SetOutput(out_);
}

TraceCapture::~TraceCapture()
{
    Log::SetOutput(savedOut_);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::ActivatePackage(savedMask_);
    fclose(out_);
}

std::string TraceCapture::Text() const { return TempFileText(out_); }

std::string TempFileText(FILE* file)
{
    fflush(file);
    long end = ftell(file);
    std::string text(end > 0 ? static_cast<size_t>(end) : 0, '\0');
    rewind(file);
    size_t got = fread(text.data(), 1, text.size(), file);
    text.resize(got);
    fseek(file, 0, SEEK_END);
    return text;
}
