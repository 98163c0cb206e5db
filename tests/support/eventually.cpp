/*
 * Polls the condition every millisecond on the calling thread until it holds or a steady-clock
 * deadline passes.
 */
#include "tests/support/eventually.h"

#include <thread>

namespace testing_support {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds watchdog) {
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    for (;;) {
        if (condition()) return true;
        // Checked after the condition, so a zero watchdog still tests it once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testing_support
