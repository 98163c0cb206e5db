#pragma once

// Tasks on the runtime's elastic pool. A task runs its body on a pool thread with a task context
// installed: its own stop token and the task-locals it copied from its creator. Idle pool threads
// are reused and a new one is added when none is idle, so a task that blocks in a wait never keeps
// another task from starting.
//
//   unstructured  copies the creator's task-locals; not cancelled with its creator
//   detached      copies nothing
//   TaskGroup     structured children: copy the task-locals, cancelled with the group's creator,
//                 and never outlive the group
//   ThrowingTaskGroup<T>
//                 a TaskGroup whose children return values, handed back as they finish

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace platform {

namespace detail {
struct TaskState;
}

class Task {
public:
    // An empty handle.
    Task() = default;

    static Task unstructured(std::function<void()> body);
    static Task detached(std::function<void()> body);

    explicit operator bool() const { return state_ != nullptr; }

    // Asks the task to stop: its stop token is requested, so its cancellation checks and sleeps
    // throw Cancelled.
    void cancel() const;
    bool isCancelled() const;
    bool isFinished() const;
    // Blocks until the body has returned, then rethrows what it threw.
    void wait() const;

    // The threads the pool has at this moment, busy or idle; for tests.
    static std::size_t poolThreadCount();

private:
    friend class TaskGroup;
    explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState> state_;
};

class TaskGroup {
public:
    // The group's children are cancelled when the task that makes the group is cancelled.
    TaskGroup();
    // Cancels the children when the scope is left by an exception, then waits for all of them.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts a child with the current task-locals.
    void spawn(std::function<void()> body);
    void cancelAll();
    bool isCancelled() const;
    // Waits for every child started so far; rethrows the first error a child threw.
    void waitAll();

private:
    std::stop_source source_;
    std::optional<std::stop_callback<std::function<void()>>> link_;
    std::mutex mutex_;
    std::vector<Task> children_;
    int uncaught_;
};

// Structured children that return values. next() hands them back in the order they finish; a
// child's error is thrown by the next() that meets it, after the other children have been
// cancelled and have ended, so nothing is left running behind a failure.
template <class T>
class ThrowingTaskGroup {
public:
    ThrowingTaskGroup() = default;
    ThrowingTaskGroup(const ThrowingTaskGroup&) = delete;
    ThrowingTaskGroup& operator=(const ThrowingTaskGroup&) = delete;

    // Starts a child with the current task-locals.
    void spawn(std::function<T()> body) {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        try {
            group_.spawn([this, body = std::move(body)] {
                Result result;
                try {
                    result.template emplace<T>(body());
                } catch (...) {
                    result.template emplace<std::exception_ptr>(std::current_exception());
                }
                std::lock_guard lock(mutex_);
                finished_.push_back(std::move(result));
                --running_;
                changed_.notify_all();
            });
        } catch (...) {
            std::lock_guard lock(mutex_);
            --running_;
            throw;
        }
    }

    // The value of the next child to finish whose value was not taken yet; none when no child is
    // left. Blocks while children run and none has finished.
    std::optional<T> next() {
        Result result;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !finished_.empty() || running_ == 0; });
            if (finished_.empty()) return std::nullopt;
            result = std::move(finished_.front());
            finished_.pop_front();
        }
        if (auto* value = std::get_if<T>(&result)) return std::move(*value);
        cancelAll();
        waitAll();
        std::rethrow_exception(std::get<std::exception_ptr>(result));
    }

    void cancelAll() { group_.cancelAll(); }
    bool isCancelled() const { return group_.isCancelled(); }

private:
    using Result = std::variant<std::monostate, T, std::exception_ptr>;

    // Waits until every child has ended and drops what they returned.
    void waitAll() {
        group_.waitAll();
        std::lock_guard lock(mutex_);
        finished_.clear();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result> finished_;
    std::size_t running_ = 0;
    // Declared last, so its destructor (which waits for the children) runs while the state the
    // children report into still exists.
    TaskGroup group_;
};

}  // namespace platform
