#pragma once

#include <QTest>

#include <chrono>
#include <functional>

namespace testing_support {

// Turns the event loop until the condition holds; false when a generous watchdog ran out first.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds watchdog = std::chrono::seconds(30)) {
    return QTest::qWaitFor(condition, static_cast<int>(watchdog.count()));
}

}  // namespace testing_support
