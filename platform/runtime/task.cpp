#include "platform/runtime/task.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/runtime/task_context.h"
#include "platform/runtime/work_priority.h"

namespace platform {

namespace detail {

struct TaskState {
    std::stop_source source;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

// Threads that stay idle this long end; the next burst of work adds threads again.
constexpr auto idleLifetime = 30s;

// Threads hold the pool's state through a shared pointer, so the state outlives static
// destruction while a detached thread still waits on it.
struct PoolState {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;  // threads blocked waiting for a job
    std::size_t threads = 0;
};

void poolWorker(std::shared_ptr<PoolState> pool) {
    runAsBackgroundWork();
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (pool->jobs.empty()) {
            ++pool->idle;
            const bool got = pool->work.wait_for(lock, idleLifetime, [&] { return !pool->jobs.empty(); });
            --pool->idle;
            if (!got) {
                --pool->threads;
                return;
            }
        }
        auto job = std::move(pool->jobs.front());
        pool->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

std::shared_ptr<PoolState> pool() {
    static const auto state = std::make_shared<PoolState>();
    return state;
}

void submit(std::function<void()> job) {
    auto state = pool();
    std::lock_guard lock(state->mutex);
    state->jobs.push_back(std::move(job));
    // Every queued job has an idle thread about to take it, or gets a thread of its own.
    if (state->idle >= state->jobs.size()) {
        state->work.notify_one();
        return;
    }
    try {
        std::thread(poolWorker, state).detach();
        ++state->threads;
    } catch (...) {
        state->jobs.pop_back();
        throw;
    }
}

std::shared_ptr<detail::TaskState> start(std::stop_source source,
                                         std::shared_ptr<const detail::LocalBinding> locals,
                                         std::function<void()> body) {
    auto state = std::make_shared<detail::TaskState>();
    state->source = std::move(source);
    ContextSnapshot snapshot{state->source.get_token(), std::move(locals)};
    submit([state, snapshot = std::move(snapshot), body = std::move(body)]() mutable {
        {
            ContextScope scope(std::move(snapshot));
            try {
                body();
            } catch (...) {
                state->error = std::current_exception();
            }
            // Whatever the body captured is released before anyone waiting is told it ended.
            body = nullptr;
        }
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->finished.notify_all();
    });
    return state;
}

}  // namespace

Task Task::unstructured(std::function<void()> body) {
    return Task(start(std::stop_source(), captureContext().locals, std::move(body)));
}

Task Task::detached(std::function<void()> body) {
    return Task(start(std::stop_source(), nullptr, std::move(body)));
}

std::size_t Task::poolThreadCount() {
    auto state = pool();
    std::lock_guard lock(state->mutex);
    return state->threads;
}

void Task::cancel() const {
    if (state_) state_->source.request_stop();
}

bool Task::isCancelled() const {
    return state_ && state_->source.stop_requested();
}

bool Task::isFinished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

void Task::wait() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->done; });
    if (state_->error) std::rethrow_exception(state_->error);
}

TaskGroup::TaskGroup() : uncaught_(std::uncaught_exceptions()) {
    auto token = currentStopToken();
    if (token.stop_possible()) {
        link_.emplace(std::move(token), [source = source_]() mutable { source.request_stop(); });
    }
}

TaskGroup::~TaskGroup() {
    if (std::uncaught_exceptions() > uncaught_) cancelAll();
    std::vector<Task> children;
    {
        std::lock_guard lock(mutex_);
        children.swap(children_);
    }
    for (auto& child : children) {
        try {
            child.wait();
        } catch (...) {
        }
    }
}

void TaskGroup::spawn(std::function<void()> body) {
    Task child(start(source_, captureContext().locals, std::move(body)));
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
}

void TaskGroup::cancelAll() {
    source_.request_stop();
}

bool TaskGroup::isCancelled() const {
    return source_.stop_requested();
}

void TaskGroup::waitAll() {
    std::exception_ptr first;
    for (;;) {
        std::vector<Task> children;
        {
            std::lock_guard lock(mutex_);
            if (children_.empty()) break;
            children.swap(children_);
        }
        for (auto& child : children) {
            try {
                child.wait();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace platform
