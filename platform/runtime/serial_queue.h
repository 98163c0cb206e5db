#pragma once

// A labelled queue with one worker thread of its own that runs its jobs one at a time, first in
// first out: blocking platform work (media readers and writers, encoders) goes here, and the task
// that hands it over waits for the result. Each job runs with the task context of whoever queued
// it, so cancellation and task-locals reach the work.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

class SerialQueue {
public:
    // The worker thread is named after the label, cut to the 15 bytes Linux keeps.
    explicit SerialQueue(std::string label);
    // Runs what is already queued, then ends the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues work and blocks until it has run; returns its value or rethrows its error. When the
    // current task is cancelled before the work has started, the work is dropped and this throws
    // Cancelled at once; once started, the work runs to its end (it sees the cancellation through
    // the task context) and its own result counts.
    template <class F>
    std::invoke_result_t<F&> run(F&& work) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            runAndWait([&] { work(); });
        } else {
            std::optional<R> result;
            runAndWait([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Queues work and returns at once; the future holds its value or error. Work queued by a task
    // that is cancelled before it starts ends with Cancelled without running.
    template <class F>
    std::future<std::invoke_result_t<std::decay_t<F>&>> submit(F&& work) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        enqueue(
            [promise, work = std::forward<F>(work)]() mutable {
                if constexpr (std::is_void_v<R>) {
                    work();
                    promise->set_value();
                } else {
                    promise->set_value(work());
                }
            },
            [promise](std::exception_ptr error) { promise->set_exception(std::move(error)); });
        return future;
    }

private:
    struct State;

    void runAndWait(std::function<void()> job);
    void enqueue(std::function<void()> job, std::function<void(std::exception_ptr)> fail);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

// The name a thread of this label gets: the label cut to at most 15 bytes, never inside a UTF-8
// character.
std::string threadNameForLabel(const std::string& label);

}  // namespace platform
