#include "platform/runtime/polling_permit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(PollingPermit, OneHolderAtATimeAndACancelledWaiterLeavesItAlone) {
    PollingPermit permit;
    EXPECT_TRUE(permit.tryAcquire());
    EXPECT_FALSE(permit.tryAcquire());

    std::atomic<bool> cancelled{false};
    auto waiter = Task::unstructured([&] {
        try {
            permit.acquire(5ms);
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    waiter.cancel();
    waiter.wait();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(permit.isOccupied());
    EXPECT_EQ(permit.timesTaken(), 1u);

    auto next = Task::unstructured([&] { permit.acquire(5ms); });
    permit.release();
    next.wait();
    EXPECT_TRUE(permit.isOccupied());
    EXPECT_EQ(permit.timesTaken(), 2u);
    permit.release();
    EXPECT_FALSE(permit.isOccupied());
}

}  // namespace
}  // namespace platform
