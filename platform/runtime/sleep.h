#pragma once

// Polling sleeps on the monotonic clock. The cancellable forms wake early only when the current
// task is asked to stop, and then throw Cancelled.

#include <chrono>

namespace platform {

using Clock = std::chrono::steady_clock;

void sleepUntil(Clock::time_point deadline);
void sleepFor(Clock::duration duration);
// Sleeps the whole duration whatever happens to the task.
void sleepForUncancellable(Clock::duration duration);

}  // namespace platform
