#include "platform/runtime/sleep.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/task_context.h"

namespace platform {

void sleepUntil(Clock::time_point deadline) {
    checkCancellation();
    auto token = currentStopToken();
    if (!token.stop_possible()) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Returns at the deadline or as soon as a stop is requested; nothing else notifies.
    wake.wait_until(lock, token, deadline, [] { return false; });
    checkCancellation();
}

void sleepFor(Clock::duration duration) {
    sleepUntil(Clock::now() + duration);
}

void sleepForUncancellable(Clock::duration duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace platform
