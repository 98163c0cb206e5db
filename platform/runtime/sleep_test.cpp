#include "platform/runtime/sleep.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/task_context.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Sleep, CancellationWakesACancellableSleepButNotTheUncancellableOne) {
    std::stop_source source;
    StopTokenScope scope(source.get_token());
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    auto start = Clock::now();
    EXPECT_THROW(sleepFor(30s), Cancelled);
    EXPECT_LT(Clock::now() - start, 10s);
    stopper.join();

    start = Clock::now();
    sleepForUncancellable(30ms);
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_THROW(sleepUntil(Clock::now() + 1h), Cancelled);
}

TEST(Sleep, RunsToItsDeadlineWhenNotStopped) {
    std::stop_source source;
    StopTokenScope scope(source.get_token());
    auto deadline = Clock::now() + 25ms;
    sleepUntil(deadline);
    EXPECT_GE(Clock::now(), deadline);
    sleepFor(0ms);
}

}  // namespace
}  // namespace platform
