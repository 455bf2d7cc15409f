// Helpers for the BIRD file and store tests: trace capture, file contents,
// and a typical BIRD file.
#ifndef ZT_TESTS_BIRD_STORE_FIXTURES_H
#define ZT_TESTS_BIRD_STORE_FIXTURES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bird_writer.h"

// Sends the trace of the given packages to a temporary file while it lives,
// then puts the trace back as it was.
class TraceCapture {
public:
    explicit TraceCapture(uint32_t packages);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything traced so far.
    std::string Text() const;

private:
    FILE* out_;
    FILE* savedOut_;
    uint32_t savedMask_;
};

std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Bytes(const std::string& text);
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> DirectoryNames(const std::string& path);

// A small complete file: information block, serial offsets, one loader and
// one firmware image holding the serial number word and descriptor.
BirdContent SampleBirdContent();

#endif
