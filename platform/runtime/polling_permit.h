#pragma once

// A permit with one holder that waiters poll for. A release wakes nobody: whichever waiter looks
// first after it takes the permit, so there is no queue and no fairness.

#include <cstdint>
#include <mutex>

#include "platform/runtime/sleep.h"

namespace platform {

class PollingPermit {
public:
    // Takes the permit when it is free.
    bool tryAcquire();
    void release();
    // Tries, and sleeps the period between tries. A sleep ended by cancellation throws Cancelled;
    // the permit was not taken then.
    void acquire(Clock::duration period);

    bool isOccupied() const;
    // How often the permit has been taken, for tests.
    std::uint64_t timesTaken() const;

private:
    mutable std::mutex mutex_;
    bool occupied_ = false;
    std::uint64_t taken_ = 0;
};

// Gives a taken permit back when the scope ends.
class PermitRelease {
public:
    explicit PermitRelease(PollingPermit& permit) : permit_(permit) {}
    ~PermitRelease() { permit_.release(); }
    PermitRelease(const PermitRelease&) = delete;
    PermitRelease& operator=(const PermitRelease&) = delete;

private:
    PollingPermit& permit_;
};

}  // namespace platform
