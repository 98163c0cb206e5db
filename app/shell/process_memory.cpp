#include "app/shell/process_memory.h"

#include <malloc.h>

namespace brimvaler {

namespace {

// The C library's own starting threshold; setting it keeps it from moving.
constexpr int separateMappingBytes = 128 * 1024;

}  // namespace

void keepLargeBuffersReturnable() {
    ::mallopt(M_MMAP_THRESHOLD, separateMappingBytes);
}

}  // namespace brimvaler
