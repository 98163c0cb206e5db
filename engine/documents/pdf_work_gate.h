#pragma once

// PDF work runs one job at a time in the whole process: a rewrite holds a whole document in native
// memory and sets process-wide compression settings. The gate is re-entrant within a task: a task
// that holds it (or a child task started inside its body) passes straight through.

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "platform/runtime/task_context.h"

namespace zorvane {

class PDFWorkGate {
public:
    PDFWorkGate() = delete;

    static constexpr std::chrono::milliseconds pollingPeriod{25};

    // Holds the gate for its own lifetime, for a caller whose wait and whose work lie in different
    // scopes. Taking it waits as withPermit does and throws Cancelled when the task is cancelled
    // before or right after the gate is taken (the gate is given back then). Bind the task-local
    // flag around the work done under the hold with run().
    class Hold {
    public:
        Hold();
        ~Hold() { PDFWorkGate::release(); }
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
    // Checks for cancellation, then polls until the gate is free and takes it.
    static void acquire();
    static void release();
};

}  // namespace zorvane
