#pragma once

// Office and iWork work runs one job at a time in the whole process: a job holds the whole archive
// in memory and runs its own pool of media encoders. The service's office lane, the replacer and
// the compressor take the gate nested in one task; only the outermost one waits, because a task
// that holds it (or a child task started inside its body) passes straight through.

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "platform/runtime/task_context.h"

namespace zorvane {

class OfficeWorkGate {
public:
    OfficeWorkGate() = delete;

    static constexpr std::chrono::milliseconds pollingPeriod{50};

    // Holds the gate for its own lifetime, for a caller whose wait and whose work lie in different
    // scopes. Taking it waits as withPermit does and throws Cancelled when the task is cancelled
    // before or right after the gate is taken (the gate is given back then). Bind the task-local
    // flag around the work done under the hold with run().
    class Hold {
    public:
        Hold();
        ~Hold() { OfficeWorkGate::release(); }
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
    static const platform::TaskLocal<bool>& holdsPermit();

    static bool isOccupied();
    // How often the gate has been taken, for tests.
    static std::uint64_t timesTaken();

private:
    // Polls until the gate is free and takes it. No cancellation check comes first: a cancelled task
    // that finds the gate free takes it and gives it back at the check after taking it.
    static void acquire();
    static void release();
};

}  // namespace zorvane
