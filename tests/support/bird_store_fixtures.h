// Helpers for the BIRD file and store tests: trace capture, file contents,
// and a typical BIRD file.
#ifndef ZT_TESTS_BIRD_STORE_FIXTURES_H
#define ZT_TESTS_BIRD_STORE_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "bird_writer.h"
#include "trace_capture.h"

std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Bytes(const std::string& text);
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> DirectoryNames(const std::string& path);

// A small complete file: information block, serial offsets, one loader and
// one firmware image holding the serial number word and descriptor.
BirdContent SampleBirdContent();

// The whole file around a body (BirdWriter_Wrap), loaded from memory; the
// load is expected to succeed.
BirdFile LoadedBody(const std::vector<uint8_t>& body);

#endif
