#include "platform/runtime/polling_permit.h"

namespace platform {

bool PollingPermit::tryAcquire() {
    std::lock_guard lock(mutex_);
    if (occupied_) return false;
    occupied_ = true;
    ++taken_;
    return true;
}

void PollingPermit::release() {
    std::lock_guard lock(mutex_);
    occupied_ = false;
}

void PollingPermit::acquire(Clock::duration period) {
    while (!tryAcquire()) sleepUntil(Clock::now() + period);
}

bool PollingPermit::isOccupied() const {
    std::lock_guard lock(mutex_);
    return occupied_;
}

std::uint64_t PollingPermit::timesTaken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

}  // namespace platform
