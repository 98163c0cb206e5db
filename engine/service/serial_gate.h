#pragma once

// The one-at-a-time gates of the video, WebM and audio lanes, shared by every batch of the
// process. Waiters poll every 25 ms and nobody is queued: whichever waiter looks first after a
// release takes the gate. Unlike the document work gates, a serial gate is not re-entrant.

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "platform/runtime/polling_permit.h"

namespace zorvane {

class SerialGate final {
public:
    static constexpr std::chrono::milliseconds pollingPeriod{25};

    static SerialGate& video();
    static SerialGate& webm();
    static SerialGate& audio();

    SerialGate(const SerialGate&) = delete;
    SerialGate& operator=(const SerialGate&) = delete;

    // Holds the gate while body runs and returns its value; the body's error passes through after
    // the gate is given back. Throws Cancelled when the task is cancelled before the body starts.
    template <class F>
    std::invoke_result_t<F&> withPermit(F&& body) {
        acquire();
        platform::PermitRelease release(permit_);
        return body();
    }

    bool isOccupied() const { return permit_.isOccupied(); }
    // How often the gate has been taken, for tests.
    std::uint64_t timesTaken() const { return permit_.timesTaken(); }

private:
    SerialGate() = default;
    // Checks for cancellation, polls until the gate is free and takes it, and gives it back at
    // once when the task was cancelled meanwhile.
    void acquire();

    platform::PollingPermit permit_;
};

}  // namespace zorvane
