#include "engine/images/core/parallel_trials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
}  // namespace zorvane
