#pragma once

// The stop flag that carries a task's cancellation into blocking media work running on a serial
// queue: the waiting task sets it through a binding while it waits, and the blocking loop reads it at
// the start of every pass.

#include <memory>
#include <mutex>
#include <stop_token>

namespace platform {

class TranscodeCancellation {
public:
    TranscodeCancellation() = default;
    TranscodeCancellation(const TranscodeCancellation&) = delete;
    TranscodeCancellation& operator=(const TranscodeCancellation&) = delete;

    // Sets the flag for good. Any thread, any number of times.
    void cancel();
    bool isStopped() const;
    // Throws Cancelled once the flag is set.
    void throwIfStopped() const;

    // For its lifetime, a stop of the current task sets the token's flag; a task already stopped
    // sets it at once.
    class TaskBinding {
    public:
        explicit TaskBinding(std::shared_ptr<TranscodeCancellation> token);
        TaskBinding(const TaskBinding&) = delete;
        TaskBinding& operator=(const TaskBinding&) = delete;

    private:
        struct Cancel {
            std::shared_ptr<TranscodeCancellation> token;
            void operator()() const noexcept { token->cancel(); }
        };
        std::stop_callback<Cancel> callback_;
    };

private:
    mutable std::mutex lock_;
    bool stopped_ = false;
};

}  // namespace platform
