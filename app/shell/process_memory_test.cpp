#include "app/shell/process_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

std::size_t mappedBytes() {
    return mallinfo2().hblkhd;
}

// A buffer freed and asked for again, as a batch does file after file: the second one is still
// mapped on its own, so freeing it gives its pages back. Checked in a fresh run of this program,
// which calls it first as the application does: a heap that earlier tests have grown serves such
// requests from its free space, mapped on their own or not.
TEST(ProcessMemoryTest, ALargeBufferAskedForAgainIsStillMappedOnItsOwn) {
    const auto inAFreshProcess = [] {
        keepLargeBuffersReturnable();
        for (const std::size_t size : {std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{48} << 20}) {
            void* first = std::malloc(size);
            if (!first) std::_Exit(2);
            std::memset(first, 1, size);
            std::free(first);

            const std::size_t before = mappedBytes();
            void* second = std::malloc(size);
            if (!second) std::_Exit(2);
            std::memset(second, 2, size);
            const std::size_t held = mappedBytes();
            std::free(second);
            const std::size_t after = mappedBytes();
            if (held < before + size || after >= before + size) {
                std::fprintf(stderr, "%zu bytes: %zu mapped before, %zu held, %zu after\n", size, before, held,
                             after);
                std::_Exit(1);
            }
        }
        std::_Exit(0);
    };
    const auto style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        const testing_support::ChildTemporaryFolder childsFolders;
        EXPECT_EXIT(inAFreshProcess(), testing::ExitedWithCode(0), "") << "1 not mapped on its own, 2 no memory";
    }
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace brimvaler
