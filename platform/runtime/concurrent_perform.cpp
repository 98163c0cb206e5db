#include "platform/runtime/concurrent_perform.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/runtime/processor_count.h"
#include "platform/runtime/task_context.h"
#include "platform/runtime/work_priority.h"

namespace platform {
namespace {

struct Perform {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t iterations = 0;
    ContextSnapshot context;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable allDone;
    std::size_t finished = 0;
    std::exception_ptr error;
};

// Claims iterations until none is left. The body is only touched for an index claimed below the
// count, which the caller waits for, so a helper that arrives late never reaches a dead body.
void runIterations(Perform& perform) {
    std::size_t ran = 0;
    for (;;) {
        const std::size_t index = perform.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= perform.iterations) break;
        ++ran;
        if (perform.failed.load(std::memory_order_relaxed)) continue;
        try {
            (*perform.body)(index);
        } catch (...) {
            std::lock_guard lock(perform.mutex);
            if (!perform.error) perform.error = std::current_exception();
            perform.failed.store(true, std::memory_order_relaxed);
        }
    }
    if (ran == 0) return;
    std::lock_guard lock(perform.mutex);
    perform.finished += ran;
    if (perform.finished == perform.iterations) perform.allDone.notify_all();
}

struct FixedPool {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<Perform>> helpers;
    std::size_t size = 0;
};

void helperLoop(std::shared_ptr<FixedPool> pool) {
    runAsBackgroundWork();
    std::unique_lock lock(pool->mutex);
    for (;;) {
        pool->work.wait(lock, [&] { return !pool->helpers.empty(); });
        auto perform = std::move(pool->helpers.front());
        pool->helpers.pop_front();
        lock.unlock();
        {
            ContextScope scope(perform->context);
            runIterations(*perform);
        }
        perform.reset();
        lock.lock();
    }
}

// Made on first use with one thread per processor; the threads live as long as the process.
std::shared_ptr<FixedPool> fixedPool() {
    static const auto pool = [] {
        auto made = std::make_shared<FixedPool>();
        made->size = static_cast<std::size_t>(activeProcessorCount());
        for (std::size_t i = 0; i < made->size; ++i) std::thread(helperLoop, made).detach();
        return made;
    }();
    return pool;
}

}  // namespace

void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body) {
    if (iterations == 0) return;
    auto perform = std::make_shared<Perform>();
    perform->body = &body;
    perform->iterations = iterations;
    perform->context = captureContext();
    if (iterations > 1) {
        auto pool = fixedPool();
        const std::size_t helpers = std::min(iterations - 1, pool->size);
        {
            std::lock_guard lock(pool->mutex);
            for (std::size_t i = 0; i < helpers; ++i) pool->helpers.push_back(perform);
        }
        pool->work.notify_all();
    }
    runIterations(*perform);
    std::unique_lock lock(perform->mutex);
    perform->allDone.wait(lock, [&] { return perform->finished == perform->iterations; });
    if (perform->error) std::rethrow_exception(perform->error);
}

}  // namespace platform
