#include "LargeBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

}  // namespace

void LargeBuffer_Advise(void* data, size_t length)
{
    if (!data || length < kLargeBufferBytes)
        return;
    // Only the stretches that lie wholly inside the buffer.
    uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t last = (begin + length) & ~(kHugePage - 1);
    if (last > first)
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* LargeBuffer_Alloc(size_t length)
{
    if (length < kLargeBufferBytes)
        return malloc(length);
    // Whole 2 MiB stretches from a 2 MiB boundary: the advice then covers
    // every byte. The slack at the end is never touched, so it costs nothing.
    size_t rounded = (length + kHugePage - 1) & ~(kHugePage - 1);
    if (rounded < length)
        return nullptr;
    void* data = nullptr;
    if (posix_memalign(&data, kHugePage, rounded) != 0)
        return nullptr;
    LargeBuffer_Advise(data, rounded);
    return data;
}
