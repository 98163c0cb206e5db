#include "platform/runtime/serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing_support::Latch;

TaskLocal<int> fileIndex{-1};

TEST(SerialQueue, RunsJobsOneAtATimeInTheOrderTheyWereQueued) {
    SerialQueue queue("test.fifo");
    Latch release;
    std::vector<int> order;  // touched only by the queue's one worker
    auto first = queue.submit([&] {
        release.wait();
        order.push_back(0);
    });
    std::vector<std::future<void>> rest;
    for (int i = 1; i < 20; ++i) rest.push_back(queue.submit([&order, i] { order.push_back(i); }));
    release.open();
    first.get();
    for (auto& f : rest) f.get();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

TEST(SerialQueue, RunReturnsTheValueAndRethrowsTheErrorWithTheCallersContext) {
    SerialQueue queue("test.values");
    EXPECT_EQ(queue.run([] { return 42; }), 42);
    EXPECT_THROW(queue.run([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
    int seen = fileIndex.withValue(3, [&] { return queue.run([] { return fileIndex.get(); }); });
    EXPECT_EQ(seen, 3);
}

TEST(SerialQueue, AWaiterCancelledBeforeItsJobStartsGetsCancelledAndTheJobNeverRuns) {
    SerialQueue queue("test.cancel");
    Latch busy;
    Latch release;
    auto blocker = queue.submit([&] {
        busy.open();
        release.wait();
    });
    busy.wait();
    std::atomic<bool> ran{false};
    std::atomic<bool> gotCancelled{false};
    Latch waiting;
    auto waiter = Task::unstructured([&] {
        waiting.open();
        try {
            queue.run([&] { ran = true; });
        } catch (const Cancelled&) {
            gotCancelled = true;
        }
    });
    waiting.wait();
    waiter.cancel();
    waiter.wait();
    EXPECT_TRUE(gotCancelled);
    release.open();
    blocker.get();
    queue.run([] {});
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, CancellationReachesWorkThatHasStarted) {
    SerialQueue queue("test.started");
    Latch started;
    std::atomic<bool> gotCancelled{false};
    auto waiter = Task::unstructured([&] {
        try {
            queue.run([&] {
                started.open();
                sleepFor(1h);
            });
        } catch (const Cancelled&) {
            gotCancelled = true;
        }
    });
    started.wait();
    waiter.cancel();
    waiter.wait();
    EXPECT_TRUE(gotCancelled);
}

TEST(SerialQueue, TheThreadNameIsTheLabelCutTo15BytesWhileTheQueueKeepsItAll) {
    const std::string label = "brimvaler.video.transcoder";
    SerialQueue queue(label);
    EXPECT_EQ(queue.label(), label);
    std::string name = queue.run([] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    EXPECT_EQ(name, "brimvaler.video");

    EXPECT_EQ(threadNameForLabel("short"), "short");
    // A two-byte character across the 15-byte mark is left out whole.
    EXPECT_EQ(threadNameForLabel("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
}

}  // namespace
}  // namespace platform
