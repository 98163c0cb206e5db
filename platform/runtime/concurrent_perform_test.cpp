#include "platform/runtime/concurrent_perform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/runtime/processor_count.h"
#include "platform/runtime/task_context.h"

namespace platform {
namespace {

TaskLocal<int> batchNumber{0};

TEST(ConcurrentPerform, RunsEveryIndexExactlyOnceWithTheCallersContext) {
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
        std::vector<std::atomic<int>> counts(n);
        std::atomic<int> wrongContext{0};
        batchNumber.withValue(9, [&] {
            concurrentPerform(n, [&](std::size_t i) {
                counts[i].fetch_add(1);
                if (batchNumber.get() != 9) ++wrongContext;
            });
        });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(counts[i].load(), 1) << "n " << n << " index " << i;
        EXPECT_EQ(wrongContext, 0);
    }
}

TEST(ConcurrentPerform, ANestedCallFinishesWhileEveryPoolThreadIsBusy) {
    const auto outer = static_cast<std::size_t>(activeProcessorCount()) * 2;
    std::atomic<int> inner{0};
    concurrentPerform(outer, [&](std::size_t) { concurrentPerform(16, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), static_cast<int>(outer * 16));
}

TEST(ConcurrentPerform, TheFirstErrorIsRethrownAfterTheRunningIterationsEnd) {
    std::atomic<int> active{0};
    std::atomic<int> activeAtEnd{-1};
    EXPECT_THROW(concurrentPerform(64,
                                   [&](std::size_t i) {
                                       ++active;
                                       if (i == 5) {
                                           --active;
                                           throw std::runtime_error("iteration");
                                       }
                                       --active;
                                   }),
                 std::runtime_error);
    activeAtEnd = active.load();
    EXPECT_EQ(activeAtEnd.load(), 0);
}

TEST(ProcessorCount, ReadsTheAffinityMaskUnlessATestFixesIt) {
    const int real = activeProcessorCount();
    EXPECT_GE(real, 1);
    {
        ScopedProcessorCount one(1);
        EXPECT_EQ(activeProcessorCount(), 1);
        {
            ScopedProcessorCount many(12);
            EXPECT_EQ(activeProcessorCount(), 12);
        }
        EXPECT_EQ(activeProcessorCount(), 1);
    }
    EXPECT_EQ(activeProcessorCount(), real);
}

}  // namespace
}  // namespace platform
