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

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

}  // namespace platform
