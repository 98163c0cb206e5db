#pragma once

// The continuous clock the views' motion runs on, and one-shot timers on it. Production runs on
// the GUI thread's event loop; tests give a clock they advance by hand.

#include <functional>
#include <memory>

namespace brimvaler {

class ViewClock {
public:
    // A pending timer; letting it go cancels it, and a cancelled timer never fires.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~ViewClock() = default;

    // Seconds on a clock that never goes back.
    virtual double now() const = 0;
    // Calls fire once, seconds from now, on the GUI thread.
    virtual std::unique_ptr<Timer> after(double seconds, std::function<void()> fire) = 0;

    // The process's clock.
    static const std::shared_ptr<ViewClock>& standard();
};

}  // namespace brimvaler
