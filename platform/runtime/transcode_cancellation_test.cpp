#include "platform/runtime/transcode_cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/runtime/serial_queue.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing_support::Latch;

TEST(TranscodeCancellation, ATaskStoppedBeforeTheBindingSetsTheFlagAtOnce) {
    std::stop_source task;
    task.request_stop();
    StopTokenScope scope(task.get_token());
    auto token = std::make_shared<TranscodeCancellation>();
    EXPECT_FALSE(token->isStopped());
    { TranscodeCancellation::TaskBinding binding(token); }
    EXPECT_TRUE(token->isStopped());
    EXPECT_THROW(token->throwIfStopped(), Cancelled);
}

TEST(TranscodeCancellation, StaysStoppedAndCancellingAgainChangesNothing) {
    TranscodeCancellation token;
    EXPECT_NO_THROW(token.throwIfStopped());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isStopped());
    EXPECT_THROW(token.throwIfStopped(), Cancelled);
}

TEST(TranscodeCancellation, TwoTokensBoundToTwoTasksAreIndependent) {
    std::stop_source first;
    std::stop_source second;
    auto firstToken = std::make_shared<TranscodeCancellation>();
    auto secondToken = std::make_shared<TranscodeCancellation>();
    std::optional<TranscodeCancellation::TaskBinding> firstBinding;
    std::optional<TranscodeCancellation::TaskBinding> secondBinding;
    {
        StopTokenScope scope(first.get_token());
        firstBinding.emplace(firstToken);
    }
    {
        StopTokenScope scope(second.get_token());
        secondBinding.emplace(secondToken);
    }
    first.request_stop();
    EXPECT_TRUE(firstToken->isStopped());
    EXPECT_FALSE(secondToken->isStopped());
}

TEST(TranscodeCancellation, AStopAfterTheBindingEndedLeavesTheFlagAlone) {
    std::stop_source task;
    auto token = std::make_shared<TranscodeCancellation>();
    {
        StopTokenScope scope(task.get_token());
        TranscodeCancellation::TaskBinding binding(token);
    }
    task.request_stop();
    EXPECT_FALSE(token->isStopped());
}

TEST(TranscodeCancellation, ABlockingLoopOnASerialQueueEndsWithinOnePassOfItsTasksStop) {
    SerialQueue queue("test.transcode");
    std::atomic<int> passes{0};
    Latch looping;
    auto task = Task::unstructured([&] {
        auto token = std::make_shared<TranscodeCancellation>();
        TranscodeCancellation::TaskBinding binding(token);
        queue.run([&] {
            for (;;) {
                token->throwIfStopped();
                // Uncancellable, so that only the flag can end the loop.
                sleepForUncancellable(2ms);
                if (passes.fetch_add(1) == 0) looping.open();
            }
        });
    });
    looping.wait();
    task.cancel();
    const int passesAtStop = passes.load();
    EXPECT_THROW(task.wait(), Cancelled);
    EXPECT_LE(passes.load() - passesAtStop, 1);
}

}  // namespace
}  // namespace platform
