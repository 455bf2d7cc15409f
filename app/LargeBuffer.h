// Large in-memory buffers (downloaded firmware, its decoded bytes): fresh
// memory is filled in by the kernel one 4 KiB page fault at a time, which
// for buffers of many megabytes costs more than the work done in them. These
// helpers let the kernel fill such buffers in 2 MiB steps instead.
#ifndef ZT_LARGEBUFFER_H
#define ZT_LARGEBUFFER_H

#include <cstddef>

// Buffers from this size on are worth the trouble.
constexpr size_t kLargeBufferBytes = size_t(4) << 20;

// Asks the kernel to back the whole 2 MiB stretches inside [data, data +
// length) with huge pages. Only advice: the memory stays where and what it
// is, nothing fails, and smaller buffers are left alone.
void LargeBuffer_Advise(void* data, size_t length);

// malloc(length), but a large buffer starts on a 2 MiB boundary and is
// advised as above all along. Released with free(); null when out of memory.
void* LargeBuffer_Alloc(size_t length);

#endif
