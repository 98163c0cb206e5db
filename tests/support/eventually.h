#pragma once

// Waits for a condition that another thread brings about: polls it until it holds, for at most a
// generous watchdog, and answers whether it came true. Tests assert on the answer, never on time.

#include <chrono>
#include <functional>

namespace testing_support {

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds watchdog = std::chrono::milliseconds(30000));

}  // namespace testing_support
