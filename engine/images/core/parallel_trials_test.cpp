#include "engine/images/core/parallel_trials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

TEST(ParallelTrials, NoInputsRunNothing) {
    std::atomic<int> calls{0};
    const auto outcomes = ParallelTrials::run(std::vector<int>{}, [&](const int&) -> std::optional<int> {
        ++calls;
        return 1;
    });
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(calls, 0);
}

TEST(ParallelTrials, OutcomesComeBackInInputOrderAndMissingOnesShiftTheRest) {
    std::vector<int> inputs(64);
    for (int i = 0; i < 64; ++i) inputs[i] = i;
    // The first trial ends last: it waits (with a watchdog, never a timing assertion) until the
    // last one has run.
    std::promise<void> lastRan;
    auto lastRanFuture = lastRan.get_future().share();
    const auto outcomes = ParallelTrials::run(inputs, [&](const int& i) -> std::optional<int> {
        if (i == 0) lastRanFuture.wait_for(std::chrono::seconds(30));
        if (i == 63) lastRan.set_value();
        if (i % 3 == 1) return std::nullopt;
        return i * 10;
    });
    std::vector<int> expected;
    for (int i = 0; i < 64; ++i) {
        if (i % 3 != 1) expected.push_back(i * 10);
    }
    EXPECT_EQ(outcomes, expected);
}

TEST(ParallelTrials, SerialScopeRunsEveryTrialOnTheCallingThreadInOrder) {
    std::vector<int> inputs{3, 1, 2};
    std::vector<int> seen;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    std::vector<int> outcomes;
    {
        ParallelTrials::SerialScope serial;
        outcomes = ParallelTrials::run(inputs, [&](const int& i) -> std::optional<int> {
            elsewhere |= std::this_thread::get_id() != caller;
            seen.push_back(i);
            return i + 1;
        });
    }
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(seen, inputs);
    EXPECT_EQ(outcomes, (std::vector<int>{4, 2, 3}));
    EXPECT_FALSE(ParallelTrials::detail::runsSerially());
}

TEST(ParallelTrials, AStoppedTaskRunsNoTrialAndErrorsPassThrough) {
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> calls{0};
    {
        platform::StopTokenScope scope(stop.get_token());
        EXPECT_THROW(ParallelTrials::run(std::vector<int>{1, 2, 3},
                                         [&](const int& i) -> std::optional<int> {
                                             ++calls;
                                             return i;
                                         }),
                     platform::Cancelled);
    }
    EXPECT_EQ(calls, 0);

    EXPECT_THROW(ParallelTrials::run(std::vector<int>{1, 2, 3},
                                     [](const int& i) -> std::optional<int> {
                                         if (i == 2) throw std::runtime_error("trial failed");
                                         return i;
                                     }),
                 std::runtime_error);
}

TEST(ParallelTrials, PiecesCoverEveryIndexOnceInConsecutiveRuns) {
    ParallelTrials::inPieces(0, 4, [](std::size_t, std::size_t) { FAIL() << "no piece of nothing"; });
    for (const bool serially : {false, true}) {
        SCOPED_TRACE(serially);
        std::optional<ParallelTrials::SerialScope> scope;
        if (serially) scope.emplace();
        for (const auto& [count, piece] :
             {std::pair<std::size_t, std::size_t>{1000, 7}, {64, 64}, {5, 100}, {9, 0}}) {
            std::vector<std::atomic<int>> visits(count);
            std::mutex mutex;
            std::vector<std::pair<std::size_t, std::size_t>> runs;
            ParallelTrials::inPieces(count, piece, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) ++visits[i];
                std::lock_guard lock(mutex);
                runs.emplace_back(begin, end);
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(visits[i], 1) << i;
            const std::size_t size = std::max<std::size_t>(piece, 1);
            EXPECT_EQ(runs.size(), (count + size - 1) / size);
            for (const auto& [begin, end] : runs) {
                EXPECT_EQ(begin % size, 0u);
                EXPECT_EQ(end, std::min(count, begin + size));
            }
            if (serially) {
                EXPECT_TRUE(std::is_sorted(runs.begin(), runs.end()));
            }
        }
    }
}

TEST(ParallelTrials, AStoppedTaskRunsNoPieceAndErrorsPassThrough) {
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> calls{0};
    {
        platform::StopTokenScope scope(stop.get_token());
        EXPECT_THROW(ParallelTrials::inPieces(100, 10, [&](std::size_t, std::size_t) { ++calls; }),
                     platform::Cancelled);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(ParallelTrials::inPieces(100, 10,
                                          [](std::size_t begin, std::size_t) {
                                              if (begin == 50) throw std::runtime_error("piece failed");
                                          }),
                 std::runtime_error);
}

}  // namespace
}  // namespace zorvane
