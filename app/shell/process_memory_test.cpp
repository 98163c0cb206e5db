#include "app/shell/process_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace brimvaler {
namespace {

std::size_t mappedBytes() {
    return mallinfo2().hblkhd;
}

// A buffer freed and asked for again, as a batch does file after file: the second one is still
// mapped on its own, so freeing it gives its pages back.
TEST(ProcessMemoryTest, ALargeBufferAskedForAgainIsStillMappedOnItsOwn) {
    keepLargeBuffersReturnable();
    for (const std::size_t size : {std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{48} << 20}) {
        SCOPED_TRACE(size);
        void* first = std::malloc(size);
        ASSERT_NE(first, nullptr);
        std::memset(first, 1, size);
        std::free(first);

        const std::size_t before = mappedBytes();
        void* second = std::malloc(size);
        ASSERT_NE(second, nullptr);
        std::memset(second, 2, size);
        EXPECT_GE(mappedBytes(), before + size);
        std::free(second);
        EXPECT_LT(mappedBytes(), before + size);
    }
}

}  // namespace
}  // namespace brimvaler
