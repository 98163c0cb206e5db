#include "platform/runtime/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/runtime/task_context.h"
#include "platform/runtime/work_priority.h"

namespace platform {

namespace {

struct Job {
    std::function<void()> work;
    // Called instead of work when the job ends with an error, Cancelled included.
    std::function<void(std::exception_ptr)> fail;
    ContextSnapshot context;
    bool started = false;
    bool abandoned = false;
    bool done = false;
};

}  // namespace

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable queued;
    std::condition_variable_any finished;
    std::deque<std::shared_ptr<Job>> jobs;
    bool closing = false;
};

std::string threadNameForLabel(const std::string& label) {
    constexpr std::size_t limit = 15;
    if (label.size() <= limit) return label;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    return label.substr(0, cut);
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread([state = state_, name = threadNameForLabel(label_)] {
        pthread_setname_np(pthread_self(), name.c_str());
        runAsBackgroundWork();
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->queued.wait(lock, [&] { return !state->jobs.empty() || state->closing; });
            if (state->jobs.empty()) return;
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            if (job->abandoned) continue;
            job->started = true;
            lock.unlock();
            {
                ContextScope scope(std::move(job->context));
                try {
                    checkCancellation();
                    job->work();
                } catch (...) {
                    job->fail(std::current_exception());
                }
                job->work = nullptr;
                job->fail = nullptr;
            }
            lock.lock();
            job->done = true;
            state->finished.notify_all();
        }
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->queued.notify_one();
    worker_.join();
}

void SerialQueue::enqueue(std::function<void()> work, std::function<void(std::exception_ptr)> fail) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->fail = std::move(fail);
    job->context = captureContext();
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->queued.notify_one();
}

void SerialQueue::runAndWait(std::function<void()> work) {
    std::exception_ptr error;
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->fail = [&error](std::exception_ptr e) { error = std::move(e); };
    job->context = captureContext();
    auto token = job->context.stop;
    std::unique_lock lock(state_->mutex);
    state_->jobs.push_back(job);
    state_->queued.notify_one();
    state_->finished.wait(lock, token, [&] { return job->done; });
    if (!job->done) {
        if (!job->started) {
            // Never started: the worker skips it, and nothing it refers to is touched again.
            job->abandoned = true;
            throw Cancelled();
        }
        state_->finished.wait(lock, [&] { return job->done; });
    }
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace platform
