#pragma once

// The run of one file of a batch. It decides two races: whether the file's work may still write to
// the user's disk (only the first commit may, and only while the file has not been stopped), and
// which outcome the file finally gets (the first settle wins). The file's work task, the task
// waiting for its outcome and the service's stop path share it.
//
//   state       event                         new state    effect
//   running     claimCommit                   committing   true: the caller may write
//   running     settleUnlessSettled / -IfRunning  settled  outcome stored, waiter resumed
//   committing  claimCommit                   committing   false: no second commit
//   committing  settleUnlessSettled           settled      the real outcome is delivered
//   committing  settleIfRunning               committing   nothing: a stop never interrupts a commit
//   settled     anything                      settled      claim false; the first outcome stands

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/vocabulary/compression_outcome.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

class FileRun final {
public:
    enum class State : std::uint8_t { running, committing, settled };

    // Resumed exactly once with the outcome, on the thread that settles the run, after the run's
    // lock has been released. It must not block.
    using Waiter = std::function<void(const CompressionOutcome&)>;

    FileRun() = default;
    FileRun(const FileRun&) = delete;
    FileRun& operator=(const FileRun&) = delete;

    // The run of the file whose work the current task does; bound around the whole of that work.
    static const platform::TaskLocal<std::shared_ptr<FileRun>>& current();

    // Before the first write to the user's files: true moves a running run to committing; false
    // when a commit has already claimed it or it is settled.
    bool claimCommit();
    // The end of the file's own work: settles with the work's outcome unless the run is settled.
    // A committing run is settled here with its real outcome. Answers whether it settled.
    bool settleUnlessSettled(CompressionOutcome outcome);
    // A stop: settles with the given (cancelled) outcome only while the run is still running; a
    // committing run is left alone. Answers whether it settled.
    bool settleIfRunning(CompressionOutcome outcome);

    // Hands over the one waiter: resumed at once when the run is settled, else when it settles.
    // A run is waited for at most once; a second waiter while one is parked is a logic error.
    void waitForOutcome(Waiter waiter);
    // Blocks until the run is settled and returns its outcome. While it waits, a cancellation of
    // the current task calls onCancel once (a stop of the file, which settles a running run).
    CompressionOutcome outcome(const std::function<void()>& onCancel = {});

    State state() const;
    std::optional<CompressionOutcome> settledOutcome() const;

private:
    // With the lock held: stores the outcome and takes the waiter out, to be resumed after the
    // lock is released.
    Waiter settleLocked(CompressionOutcome outcome);

    mutable std::mutex lock_;
    State state_ = State::running;
    Waiter waiter_;
    std::optional<CompressionOutcome> settledOutcome_;
};

}  // namespace zorvane
