#include "engine/service/batch_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

TEST(BatchCounter, NumbersBatchesFromOneUpWithoutRepeatsAcrossThreads) {
    constexpr int threads = 8;
    constexpr int perThread = 500;
    std::vector<std::vector<std::uint64_t>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                drawn[static_cast<std::size_t>(t)].push_back(BatchCounter::next());
        });
    }
    for (auto& w : workers) w.join();
    std::vector<std::uint64_t> all;
    for (const auto& numbers : drawn) {
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_GE(all.front(), 1u);
    EXPECT_EQ(all.back() - all.front() + 1, all.size());
}

}  // namespace
}  // namespace zorvane
