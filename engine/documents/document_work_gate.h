#pragma once

// A process-wide gate that admits one document job at a time. It is re-entrant within a task: a
// task that holds it (or a child task started inside its body) passes straight through. Waiters
// poll; a release wakes nobody, and whichever waiter looks first after it takes the gate.

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "platform/runtime/polling_permit.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

// Kind supplies `pollingPeriod` and `checksCancellationFirst` (whether an already cancelled task
// fails before it looks at the gate).
template <class Kind>
class DocumentWorkGate {
public:
    DocumentWorkGate() = delete;

    static constexpr std::chrono::milliseconds pollingPeriod = Kind::pollingPeriod;

    // Holds the gate for its own lifetime, for a caller whose wait and whose work lie in different
    // scopes. Taking it waits as withPermit does and throws Cancelled when the task is cancelled
    // while waiting or right after the gate is taken (the gate is given back then). Bind the
    // task-local flag around the work done under the hold with run().
    class Hold {
    public:
        Hold() {
            if constexpr (Kind::checksCancellationFirst) platform::checkCancellation();
            permit().acquire(pollingPeriod);
            if (platform::isCancelled()) {
                permit().release();
                throw platform::Cancelled();
            }
        }
        ~Hold() { permit().release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        template <class F>
        std::invoke_result_t<F&> run(F&& body) const {
            return holdsPermit().withValue(true, body);
        }
    };

    // Runs body while this task holds the gate and returns its value; the body's error passes
    // through. Throws Cancelled when the task is cancelled before the body starts.
    template <class F>
    static std::invoke_result_t<F&> withPermit(F&& body) {
        if (holdsPermit().get()) return body();
        Hold hold;
        return hold.run(body);
    }

    // True in a task that runs under the gate, and in the tasks it starts.
    static const platform::TaskLocal<bool>& holdsPermit() {
        static const platform::TaskLocal<bool> local{false};
        return local;
    }

    static bool isOccupied() { return permit().isOccupied(); }
    // How often the gate has been taken, for tests.
    static std::uint64_t timesTaken() { return permit().timesTaken(); }

private:
    static platform::PollingPermit& permit() {
        static platform::PollingPermit instance;
        return instance;
    }
};

}  // namespace zorvane
