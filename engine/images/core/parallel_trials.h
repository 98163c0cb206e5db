#pragma once

// Runs a small set of independent CPU-bound attempts (filter and deflate variants, palette sizes)
// at once on the fixed worker pool and gives back their outcomes in input order. The caller's
// thread is blocked meanwhile and takes part in the work.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/runtime/concurrent_perform.h"
#include "platform/runtime/task_context.h"

namespace zorvane::ParallelTrials {

namespace detail {
bool runsSerially() noexcept;
void setSerial(bool serial) noexcept;
}  // namespace detail

// While one lives, trials started on this thread run one after another on it, in input order.
// The outcomes are those of a parallel run; tests use it to show exactly that.
class SerialScope {
public:
    SerialScope() noexcept : saved_(detail::runsSerially()) { detail::setSerial(true); }
    ~SerialScope() { detail::setSerial(saved_); }
    SerialScope(const SerialScope&) = delete;
    SerialScope& operator=(const SerialScope&) = delete;

private:
    bool saved_;
};

// The body's outcomes that are present, in the order of their inputs (a missing outcome shifts
// the later ones up: callers that need the input carry it in the outcome). The body is called
// from several threads at once and must share nothing mutable; a trial never starts trials itself.
// The current task's cancellation is checked before each trial: a stop throws platform::Cancelled
// once the running trials have ended, as does any error a body throws.
template <class Input, class Body>
auto run(std::span<const Input> inputs, Body&& body) {
    using Outcome = std::invoke_result_t<Body&, const Input&>;
    using Output = typename Outcome::value_type;
    static_assert(std::is_same_v<Outcome, std::optional<Output>>, "a trial's body returns an optional");

    // One slot per input: each iteration writes only its own, and the pool's completion hands them
    // back to this thread, so no lock is needed.
    std::vector<std::optional<Output>> slots(inputs.size());
    auto trial = [&](std::size_t index) {
        platform::checkCancellation();
        slots[index] = body(inputs[index]);
    };
    if (detail::runsSerially()) {
        for (std::size_t index = 0; index < inputs.size(); ++index) trial(index);
    } else {
        platform::concurrentPerform(inputs.size(), trial);
    }

    std::vector<Output> outcomes;
    outcomes.reserve(slots.size());
    for (auto& slot : slots) {
        if (slot) outcomes.push_back(std::move(*slot));
    }
    return outcomes;
}

// body(begin, end) over [0, count) in consecutive pieces of at most piece items, the pieces spread
// over the worker pool (one after another on this thread under a SerialScope): for loops whose
// items are independent, so any split gives the same result. Unlike trials, pieces may be run from
// inside a trial. A stop or an error is rethrown as run does.
void inPieces(std::size_t count, std::size_t piece,
              const std::function<void(std::size_t, std::size_t)>& body);

template <class Input, class Body>
auto run(const std::vector<Input>& inputs, Body&& body) {
    return run(std::span<const Input>(inputs), std::forward<Body>(body));
}

}  // namespace zorvane::ParallelTrials
