#include "platform/runtime/task.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "platform/runtime/sleep.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Latch;

TaskLocal<std::string> label{"unbound"};

TEST(Task, StructuredChildrenAreCancelledWithTheirParentUnstructuredTasksAreNot) {
    Latch childWaiting;
    Latch unstructuredStarted;
    Latch handleReady;
    Latch releaseUnstructured;
    std::atomic<bool> childCancelled{false};
    std::atomic<bool> unstructuredSawCancel{true};
    Task unstructured;

    Task parent = Task::unstructured([&] {
        TaskGroup group;
        group.spawn([&] {
            childWaiting.open();
            try {
                sleepFor(1h);
            } catch (const Cancelled&) {
                childCancelled = true;
            }
        });
        unstructured = Task::unstructured([&] {
            unstructuredStarted.open();
            releaseUnstructured.wait();
            unstructuredSawCancel = isCancelled();
        });
        handleReady.open();
        group.waitAll();
    });

    childWaiting.wait();
    unstructuredStarted.wait();
    handleReady.wait();
    parent.cancel();
    parent.wait();
    EXPECT_TRUE(childCancelled);
    EXPECT_FALSE(unstructured.isCancelled());
    releaseUnstructured.open();
    unstructured.wait();
    EXPECT_FALSE(unstructuredSawCancel);
}

TEST(Task, AGroupMadeByACancelledTaskStartsItsChildrenCancelled) {
    std::stop_source source;
    source.request_stop();
    StopTokenScope scope(source.get_token());
    std::atomic<bool> sawCancel{false};
    TaskGroup group;
    EXPECT_TRUE(group.isCancelled());
    group.spawn([&] { sawCancel = isCancelled(); });
    group.waitAll();
    EXPECT_TRUE(sawCancel);
}

TEST(Task, TaskLocalsReachChildrenAndUnstructuredTasksButNotDetachedOnes) {
    std::string inChild, inUnstructured, inDetached, inGrandchild;
    label.withValue("file-7", [&] {
        TaskGroup group;
        group.spawn([&] {
            inChild = label.get();
            Task::unstructured([&] { inGrandchild = label.get(); }).wait();
        });
        group.waitAll();
        Task::unstructured([&] { inUnstructured = label.get(); }).wait();
        Task::detached([&] { inDetached = label.get(); }).wait();
    });
    EXPECT_EQ(inChild, "file-7");
    EXPECT_EQ(inGrandchild, "file-7");
    EXPECT_EQ(inUnstructured, "file-7");
    EXPECT_EQ(inDetached, "unbound");
}

TEST(Task, WaitRethrowsTheBodysErrorAndGroupsRethrowTheFirst) {
    auto task = Task::unstructured([] { throw std::runtime_error("broken"); });
    EXPECT_THROW(task.wait(), std::runtime_error);
    EXPECT_TRUE(task.isFinished());

    TaskGroup group;
    std::atomic<int> ran{0};
    group.spawn([&] { ++ran; });
    group.spawn([] { throw std::logic_error("child"); });
    group.spawn([&] { ++ran; });
    EXPECT_THROW(group.waitAll(), std::logic_error);
    EXPECT_EQ(ran, 2);
}

TEST(Task, LeavingAGroupByAnExceptionCancelsAndAwaitsItsChildren) {
    std::atomic<bool> childEnded{false};
    Latch childWaiting;
    try {
        TaskGroup group;
        group.spawn([&] {
            childWaiting.open();
            try {
                sleepFor(1h);
            } catch (const Cancelled&) {
            }
            childEnded = true;
        });
        childWaiting.wait();
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(childEnded);
}

TEST(ThrowingTaskGroup, ValuesComeBackInTheOrderTheChildrenFinish) {
    std::array<Latch, 3> release;
    ThrowingTaskGroup<int> group;
    for (int i = 0; i < 3; ++i) {
        group.spawn([&, i] {
            release[static_cast<std::size_t>(i)].wait();
            return i;
        });
    }
    std::vector<int> order;
    for (const int i : {2, 0, 1}) {
        release[static_cast<std::size_t>(i)].open();
        order.push_back(group.next().value());
    }
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(group.next(), std::nullopt);
}

TEST(ThrowingTaskGroup, AFailedChildCancelsTheOthersAndIsThrownOnceAllHaveEnded) {
    std::atomic<bool> otherEnded{false};
    Latch otherWaiting;
    ThrowingTaskGroup<int> group;
    group.spawn([&] {
        otherWaiting.open();
        try {
            sleepFor(1h);
        } catch (const Cancelled&) {
        }
        otherEnded = true;
        return 1;
    });
    group.spawn([&]() -> int {
        otherWaiting.wait();
        throw std::runtime_error("job failed");
    });
    EXPECT_THROW(group.next(), std::runtime_error);
    EXPECT_TRUE(otherEnded);
    EXPECT_TRUE(group.isCancelled());
    EXPECT_EQ(group.next(), std::nullopt);

    // A stop of the task that made the group reaches its children, and next() reports it.
    std::stop_source stop;
    StopTokenScope scope(stop.get_token());
    ThrowingTaskGroup<int> stopped;
    Latch childWaiting;
    stopped.spawn([&] {
        childWaiting.open();
        sleepFor(1h);
        return 0;
    });
    childWaiting.wait();
    stop.request_stop();
    EXPECT_THROW(stopped.next(), Cancelled);
}

TEST(Task, IdleThreadsAreReusedAndBlockedTasksNeverStarveThePool) {
    // In steady state one task after another runs on threads that are already there.
    Task::unstructured([] {}).wait();
    const auto before = Task::poolThreadCount();
    for (int i = 0; i < 50; ++i) Task::unstructured([] {}).wait();
    EXPECT_LT(Task::poolThreadCount(), before + 10);

    // Every task blocks until all of them run at once: a pool of fixed size would hang here.
    constexpr int count = 64;
    std::atomic<int> started{0};
    Latch allStarted;
    std::vector<Task> tasks;
    for (int i = 0; i < count; ++i) {
        tasks.push_back(Task::unstructured([&] {
            if (++started == count) allStarted.open();
            allStarted.wait();
        }));
    }
    for (auto& task : tasks) task.wait();
}

TEST(Task, CancellingATaskWakesItsSleep) {
    Latch sleeping;
    std::atomic<bool> cancelled{false};
    auto task = Task::detached([&] {
        sleeping.open();
        try {
            sleepFor(1h);
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    sleeping.wait();
    task.cancel();
    task.wait();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(task.isCancelled());
}

}  // namespace
}  // namespace platform
