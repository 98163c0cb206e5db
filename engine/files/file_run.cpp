#include "engine/files/file_run.h"

#include <condition_variable>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace zorvane {

const platform::TaskLocal<std::shared_ptr<FileRun>>& FileRun::current() {
    static const platform::TaskLocal<std::shared_ptr<FileRun>> local{nullptr};
    return local;
}

bool FileRun::claimCommit() {
    std::lock_guard lock(lock_);
    if (state_ != State::running) return false;
    state_ = State::committing;
    return true;
}

FileRun::Waiter FileRun::settleLocked(CompressionOutcome outcome) {
    state_ = State::settled;
    settledOutcome_ = std::move(outcome);
    return std::exchange(waiter_, nullptr);
}

bool FileRun::settleUnlessSettled(CompressionOutcome outcome) {
    Waiter waiter;
    {
        std::lock_guard lock(lock_);
        if (state_ == State::settled) return false;
        waiter = settleLocked(std::move(outcome));
    }
    // The outcome never changes once settled, so reading it without the lock is safe.
    if (waiter) waiter(*settledOutcome_);
    return true;
}

bool FileRun::settleIfRunning(CompressionOutcome outcome) {
    Waiter waiter;
    {
        std::lock_guard lock(lock_);
        if (state_ != State::running) return false;
        waiter = settleLocked(std::move(outcome));
    }
    if (waiter) waiter(*settledOutcome_);
    return true;
}

void FileRun::waitForOutcome(Waiter waiter) {
    {
        std::lock_guard lock(lock_);
        if (state_ != State::settled) {
            if (waiter_) throw std::logic_error("A file run is waited for at most once");
            waiter_ = std::move(waiter);
            return;
        }
    }
    waiter(*settledOutcome_);
}

CompressionOutcome FileRun::outcome(const std::function<void()>& onCancel) {
    // Shared with the waiter, which may still be unwinding on the settling thread when this returns.
    struct Slot {
        std::mutex mutex;
        std::condition_variable delivered;
        std::optional<CompressionOutcome> outcome;
    };
    auto slot = std::make_shared<Slot>();
    std::optional<std::stop_callback<std::function<void()>>> handler;
    if (onCancel) handler.emplace(platform::currentStopToken(), onCancel);
    waitForOutcome([slot](const CompressionOutcome& outcome) {
        std::lock_guard lock(slot->mutex);
        slot->outcome = outcome;
        slot->delivered.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    slot->delivered.wait(lock, [&] { return slot->outcome.has_value(); });
    return std::move(*slot->outcome);
}

FileRun::State FileRun::state() const {
    std::lock_guard lock(lock_);
    return state_;
}

std::optional<CompressionOutcome> FileRun::settledOutcome() const {
    std::lock_guard lock(lock_);
    return settledOutcome_;
}

}  // namespace zorvane
