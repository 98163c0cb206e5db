#pragma once

// The per-thread task context: the stop token of the task running on this thread and its
// task-local bindings. Everything that hands work to another thread carries a ContextSnapshot
// across, so cancellation and task-locals follow a file's work wherever it runs.

#include <exception>
#include <memory>
#include <stop_token>
#include <utility>

namespace platform {

// The one error by which a stopped task ends.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled"; }
};

namespace detail {

struct LocalBinding {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const LocalBinding> next;
};

struct TaskContext {
    std::stop_token stop;
    std::shared_ptr<const LocalBinding> locals;
};

TaskContext& currentContext() noexcept;

}  // namespace detail

// What a task copies from the thread that starts it.
struct ContextSnapshot {
    std::stop_token stop;
    std::shared_ptr<const detail::LocalBinding> locals;
};

// The current thread's stop token and task-locals.
ContextSnapshot captureContext() noexcept;

// Installs a snapshot on the current thread for a scope and restores the previous context after.
class ContextScope {
public:
    explicit ContextScope(ContextSnapshot snapshot) noexcept;
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    detail::TaskContext saved_;
};

// Binds a stop token to the current thread for a scope, keeping the task-locals. Tests use it to
// run code as a cancellable task without starting one.
class StopTokenScope {
public:
    explicit StopTokenScope(std::stop_token token) noexcept;
    ~StopTokenScope();
    StopTokenScope(const StopTokenScope&) = delete;
    StopTokenScope& operator=(const StopTokenScope&) = delete;

private:
    std::stop_token saved_;
};

std::stop_token currentStopToken() noexcept;
bool isCancelled() noexcept;
// Throws Cancelled when the current task has been asked to stop.
void checkCancellation();

// A task-local value: a binding seen by everything the current task runs, and copied into the
// tasks it starts (detached tasks excepted). Reads walk a short immutable list, so copying the
// context to a new task is one pointer copy.
template <class T>
class TaskLocal {
public:
    explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    T get() const {
        for (auto node = detail::currentContext().locals.get(); node; node = node->next.get()) {
            if (node->key == this) return *static_cast<const T*>(node->value.get());
        }
        return default_;
    }

    // Runs body with this local bound to value; the previous binding is back afterwards,
    // also when body throws.
    template <class F>
    decltype(auto) withValue(T value, F&& body) const {
        auto& context = detail::currentContext();
        auto saved = context.locals;
        context.locals = std::make_shared<const detail::LocalBinding>(
            detail::LocalBinding{this, std::make_shared<const T>(std::move(value)), saved});
        struct Restore {
            std::shared_ptr<const detail::LocalBinding> saved;
            ~Restore() { detail::currentContext().locals = std::move(saved); }
        } restore{std::move(saved)};
        return std::forward<F>(body)();
    }

private:
    T default_;
};

}  // namespace platform
