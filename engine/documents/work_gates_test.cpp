/*
 * Typed tests run the same checks against PDFWorkGate and OfficeWorkGate, each a process-wide gate
 * that lets one task at a time run a body through withPermit. Gate state lives in statics shared
 * by every test (timesTaken, isOccupied, holdsPermit), so each test compares counts against a
 * reading taken at its start. The tests cover mutual exclusion, re-entrance for the holder and the
 * tasks it spawns, release after a throwing body, a waiter cancelled while the gate is held, and
 * the scoped Hold type. Two plain tests cover where the gates differ on an already cancelled task,
 * and show that the gates stay apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "engine/documents/office_work_gate.h"
#include "engine/documents/pdf_work_gate.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Latch;

template <class Gate>
class WorkGate : public ::testing::Test {};

using Gates = ::testing::Types<PDFWorkGate, OfficeWorkGate>;
TYPED_TEST_SUITE(WorkGate, Gates);

TYPED_TEST(WorkGate, TwoTasksNeverHoldItAtOnce) {
    using Gate = TypeParam;
    std::atomic<int> inside{0};
    // most keeps the highest number of bodies seen inside at once. The compare-exchange loop
    // raises it only while now is larger, and retries when another task changed it in between.
    std::atomic<int> most{0};
    std::atomic<int> ran{0};
    platform::TaskGroup group;
    for (int i = 0; i < 6; ++i) {
        group.spawn([&] {
            Gate::withPermit([&] {
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // The uncancellable sleep keeps each body inside for 2 ms, long enough for the six
                // tasks to overlap if the gate ever let two in.
                platform::sleepForUncancellable(2ms);
                --inside;
                ++ran;
            });
        });
    }
    group.waitAll();
    EXPECT_EQ(ran, 6);
    // A maximum of 1 across 6 overlapping attempts shows that no two bodies ever ran together.
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(Gate::isOccupied());
}

TYPED_TEST(WorkGate, TheHolderAndItsChildTasksPassAtOnce) {
    using Gate = TypeParam;
    // Nested and child calls under the holder must not count as takes, so only the outer
    // withPermit adds 1 to this reading.
    const auto before = Gate::timesTaken();
    std::atomic<bool> childRan{false};
    std::atomic<bool> unstructuredRan{false};
    const int value = Gate::withPermit([&] {
        EXPECT_TRUE(Gate::holdsPermit().get());
        // The holder's nested call passes at once instead of waiting on itself, so value ends as 7
        // + 1 = 8.
        const int inner = Gate::withPermit([] { return 7; });
        EXPECT_TRUE(Gate::isOccupied());
        platform::TaskGroup group;
        group.spawn([&] { Gate::withPermit([&] { childRan = true; }); });
        auto unstructured =
            platform::Task::unstructured([&] { Gate::withPermit([&] { unstructuredRan = true; }); });
        // Had they waited for the gate this task holds, they could not finish before it ends.
        EXPECT_TRUE(eventually([&] { return childRan && unstructuredRan; }));
        group.waitAll();
        unstructured.wait();
        return inner + 1;
    });
    EXPECT_EQ(value, 8);
    EXPECT_EQ(Gate::timesTaken(), before + 1);
    EXPECT_FALSE(Gate::isOccupied());
    // The permit flag is bound only while a body runs, so it reads false again once withPermit
    // returns.
    EXPECT_FALSE(Gate::holdsPermit().get());
}

TYPED_TEST(WorkGate, ABodyThatThrowsGivesTheGateBackToTheNextWaiter) {
    using Gate = TypeParam;
    Latch holding;
    Latch fail;
    auto holder = platform::Task::unstructured([&] {
        Gate::withPermit([&]() -> int {
            holding.open();
            fail.wait();
            throw std::runtime_error("encoder failed");
        });
    });
    // Waiting for holding makes sure next finds the gate taken, so it can only run once the throw
    // has released the gate.
    holding.wait();
    std::atomic<bool> nextRan{false};
    auto next = platform::Task::unstructured([&] { Gate::withPermit([&] { nextRan = true; }); });
    fail.open();
    // The body's exception reaches the holder's wait, yet the gate must already be free for next
    // to finish.
    EXPECT_THROW(holder.wait(), std::runtime_error);
    next.wait();
    EXPECT_TRUE(nextRan);
    EXPECT_FALSE(Gate::isOccupied());
}

TYPED_TEST(WorkGate, AWaiterCancelledInItsSleepLeavesTheHolderAlone) {
    using Gate = TypeParam;
    Latch holding;
    Latch finish;
    std::atomic<bool> holderDone{false};
    auto holder = platform::Task::unstructured([&] {
        Gate::withPermit([&] {
            holding.open();
            finish.wait();
            holderDone = true;
        });
    });
    holding.wait();
    // Read while the holder has the gate: an unchanged count afterwards shows the cancelled waiter
    // never took it.
    const auto taken = Gate::timesTaken();
    std::atomic<bool> bodyRan{false};
    Latch waiting;
    auto waiter = platform::Task::unstructured([&] {
        waiting.open();
        Gate::withPermit([&] { bodyRan = true; });
    });
    waiting.wait();
    // Two polling periods give the waiter time to find the gate taken and start waiting before the
    // cancel arrives.
    platform::sleepForUncancellable(2 * Gate::pollingPeriod);  // most likely asleep between polls by now
    waiter.cancel();
    EXPECT_THROW(waiter.wait(), platform::Cancelled);
    EXPECT_FALSE(bodyRan);
    // Cancelling the waiter must neither release nor take the holder's permit, so the gate stays
    // occupied until finish opens.
    EXPECT_TRUE(Gate::isOccupied());
    EXPECT_EQ(Gate::timesTaken(), taken);
    finish.open();
    holder.wait();
    EXPECT_TRUE(holderDone);
    EXPECT_FALSE(Gate::isOccupied());
}

TYPED_TEST(WorkGate, AHoldKeepsTheGateForItsLifetimeAndBindsTheFlagOnlyInsideRun) {
    using Gate = TypeParam;
    {
        // Building a Hold takes the gate until the end of this block, but does not bind the permit
        // flag by itself.
        typename Gate::Hold hold;
        EXPECT_TRUE(Gate::isOccupied());
        EXPECT_FALSE(Gate::holdsPermit().get());
        hold.run([] {
            EXPECT_TRUE(Gate::holdsPermit().get());
            // Re-entrant: the work under the hold passes its own gate calls at once.
            Gate::withPermit([] { EXPECT_TRUE(Gate::isOccupied()); });
        });
        EXPECT_FALSE(Gate::holdsPermit().get());
    }
    EXPECT_FALSE(Gate::isOccupied());

    std::stop_source source;
    source.request_stop();
    platform::StopTokenScope scope(source.get_token());
    // With a stop already requested, building a Hold throws Cancelled and leaves the gate free.
    EXPECT_THROW(typename Gate::Hold{}, platform::Cancelled);
    EXPECT_FALSE(Gate::isOccupied());
}

// The PDF gate checks cancellation before taking, so its count is unchanged. The office gate first
// takes the free gate and counts it, then throws Cancelled without running the body and gives the
// gate back.
TEST(WorkGates, AnAlreadyCancelledTaskFailsThePDFGateBeforeLookingButTakesAFreeOfficeGateAndGivesItBack) {
    std::stop_source source;
    source.request_stop();
    platform::StopTokenScope scope(source.get_token());
    bool ran = false;

    const auto pdfTaken = PDFWorkGate::timesTaken();
    EXPECT_THROW(PDFWorkGate::withPermit([&] { ran = true; }), platform::Cancelled);
    EXPECT_EQ(PDFWorkGate::timesTaken(), pdfTaken);

    const auto officeTaken = OfficeWorkGate::timesTaken();
    EXPECT_THROW(OfficeWorkGate::withPermit([&] { ran = true; }), platform::Cancelled);
    EXPECT_EQ(OfficeWorkGate::timesTaken(), officeTaken + 1);

    EXPECT_FALSE(ran);
    EXPECT_FALSE(PDFWorkGate::isOccupied());
    EXPECT_FALSE(OfficeWorkGate::isOccupied());
}

// Each gate keeps its own flag and count. Holding the PDF gate does not mark the office gate as
// held, so the inner office call really takes it and adds 1.
TEST(WorkGates, HoldingOneGateSaysNothingAboutTheOther) {
    const auto officeTaken = OfficeWorkGate::timesTaken();
    PDFWorkGate::withPermit([&] {
        EXPECT_FALSE(OfficeWorkGate::holdsPermit().get());
        OfficeWorkGate::withPermit([&] { EXPECT_TRUE(PDFWorkGate::isOccupied()); });
    });
    EXPECT_EQ(OfficeWorkGate::timesTaken(), officeTaken + 1);
}

}  // namespace
}  // namespace zorvane
