/*
 * Provides the process clock. now() reads a QElapsedTimer started when the clock is made. after()
 * creates a single-shot precise QTimer owned by the returned handle, so destroying the handle
 * destroys the timer and it never fires.
 */
#include "app/views/view_clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cmath>

namespace brimvaler {

namespace {

class EventLoopTimer final : public ViewClock::Timer {
public:
    EventLoopTimer(double seconds, std::function<void()> fire) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
        // Negative delays become zero, and fractions round up to whole milliseconds. For example,
        // 0.0101 s gives ceil(10.1) = 11 ms.
        timer_.start(static_cast<int>(std::ceil(std::max(seconds, 0.0) * 1000)));
    }

private:
    QTimer timer_;
};

class SteadyClock final : public ViewClock {
public:
    SteadyClock() { elapsed_.start(); }

    double now() const override { return static_cast<double>(elapsed_.nsecsElapsed()) / 1e9; }

    std::unique_ptr<Timer> after(double seconds, std::function<void()> fire) override {
        return std::make_unique<EventLoopTimer>(seconds, std::move(fire));
    }

private:
    QElapsedTimer elapsed_;
};

}  // namespace

const std::shared_ptr<ViewClock>& ViewClock::standard() {
    // Made on the first call and shared by every later caller.
    static const std::shared_ptr<ViewClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace brimvaler
