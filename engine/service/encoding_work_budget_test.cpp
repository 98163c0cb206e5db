#include "engine/service/encoding_work_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/processor_count.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using Turn = EncodingWorkBudget::Turn;
using platform::Task;
using testing_support::eventually;
using testing_support::Latch;

// A file that takes a permit and works until it is told to finish.
struct Worker {
    Latch inside;
    Latch finish;
    std::atomic<bool> cancelled{false};
    Task task;

    void start(EncodingWorkBudget& budget, Turn turn) {
        task = Task::unstructured([this, &budget, turn] {
            try {
                budget.withPermit(turn, [this] {
                    inside.open();
                    finish.wait();
                });
            } catch (const platform::Cancelled&) {
                cancelled = true;
            }
        });
    }
    void end() {
        finish.open();
        task.wait();
    }
};

bool waitingIs(const EncodingWorkBudget& budget, std::size_t n) {
    return eventually([&] { return budget.counters().waiting == n; });
}

TEST(EncodingWorkBudget, TurnsOrderByBatchAsUnsignedThenByFile) {
    EXPECT_LT((Turn{1, 9}), (Turn{2, 0}));
    EXPECT_LT((Turn{3, 1}), (Turn{3, 2}));
    EXPECT_LT((Turn{1, 0}), (Turn{std::numeric_limits<std::uint64_t>::max(), 0}));
    EXPECT_EQ((Turn{4, 4}), (Turn{4, 4}));
}

TEST(EncodingWorkBudget, AFreedPermitGoesToTheEarliestTurnNotTheEarliestArrival) {
    struct Row {
        std::string name;
        Turn first;   // starts waiting first
        Turn second;  // starts waiting later
        bool secondWins;
    };
    const std::vector<Row> rows{
        {"an earlier batch beats an earlier arrival", {2, 0}, {1, 5}, true},
        {"within a batch the lower index wins", {1, 3}, {1, 1}, true},
        {"the lower index that arrived first keeps its place", {1, 1}, {1, 3}, false},
        {"equal turns go by arrival", {1, 2}, {1, 2}, false},
        {"batches compare as unsigned", {std::numeric_limits<std::uint64_t>::max(), 0}, {1, 0}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::ScopedProcessorCount cores(2);
        EncodingWorkBudget budget;
        ASSERT_EQ(budget.counters().limit, 2);
        Worker holderA, holderB, first, second;
        holderA.start(budget, {0, 0});
        holderB.start(budget, {0, 1});
        holderA.inside.wait();
        holderB.inside.wait();
        first.start(budget, row.first);
        ASSERT_TRUE(waitingIs(budget, 1));
        second.start(budget, row.second);
        ASSERT_TRUE(waitingIs(budget, 2));

        holderA.end();
        ASSERT_TRUE(waitingIs(budget, 1));
        ASSERT_TRUE(eventually([&] { return first.inside.isOpen() || second.inside.isOpen(); }));
        // Exactly one of them got the freed permit; the other cannot get one while both are held.
        EXPECT_EQ(second.inside.isOpen(), row.secondWins);
        EXPECT_EQ(first.inside.isOpen(), !row.secondWins);
        EXPECT_EQ(budget.counters().used, 2);

        holderB.end();
        first.end();
        second.end();
        EXPECT_EQ(budget.counters().used, 0);
        EXPECT_EQ(budget.counters().waiting, 0u);
    }
}

TEST(EncodingWorkBudget, AWaiterCancelledInItsSleepFreesItsPlaceAndLeavesTheCountersAsTheyWere) {
    platform::ScopedProcessorCount cores(1);
    EncodingWorkBudget budget;
    Worker holder, cancelled, later;
    holder.start(budget, {1, 0});
    holder.inside.wait();
    cancelled.start(budget, {1, 1});
    ASSERT_TRUE(waitingIs(budget, 1));
    later.start(budget, {1, 2});
    ASSERT_TRUE(waitingIs(budget, 2));
    const auto before = budget.counters();

    platform::sleepForUncancellable(2 * EncodingWorkBudget::pollingPeriod);  // most likely asleep by now
    cancelled.task.cancel();
    cancelled.task.wait();
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.inside.isOpen());
    const auto after = budget.counters();
    EXPECT_EQ(after.used, before.used);
    EXPECT_EQ(after.waiting, 1u);
    EXPECT_EQ(after.arrivals, before.arrivals);

    // The later waiter is no longer held back by the withdrawn one.
    holder.end();
    later.inside.wait();
    later.end();
    EXPECT_EQ(budget.counters().used, 0);
    EXPECT_EQ(budget.counters().waiting, 0u);
}

TEST(EncodingWorkBudget, ACancelledTaskNeverEnqueuesAndAThrowingBodyGivesItsPermitBack) {
    EncodingWorkBudget budget;
    {
        std::stop_source source;
        source.request_stop();
        platform::StopTokenScope scope(source.get_token());
        bool ran = false;
        EXPECT_THROW(budget.withPermit({1, 0}, [&] { ran = true; }), platform::Cancelled);
        EXPECT_FALSE(ran);
        EXPECT_EQ(budget.counters().arrivals, 0);
    }
    EXPECT_THROW(budget.withPermit({1, 0}, []() -> int { throw std::runtime_error("codec failed"); }),
                 std::runtime_error);
    EXPECT_EQ(budget.counters().used, 0);
    EXPECT_EQ(budget.withPermit({1, 1}, [] { return std::string("done"); }), "done");
    EXPECT_EQ(budget.counters().used, 0);
    EXPECT_EQ(budget.counters().waiting, 0u);
}

TEST(EncodingWorkBudget, NoMoreFilesWorkAtOnceThanThereAreProcessors) {
    for (int cores : {1, 3}) {
        SCOPED_TRACE(cores);
        platform::ScopedProcessorCount count(cores);
        EncodingWorkBudget budget;
        EXPECT_EQ(budget.counters().limit, cores);
        constexpr int files = 8;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::atomic<int> arrived{0};
        Latch full;  // opens once as many files as permits are inside at the same time
        platform::TaskGroup group;
        for (int i = 0; i < files; ++i) {
            group.spawn([&, i] {
                budget.withPermit({1, i}, [&] {
                    const int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    if (now == cores) full.open();
                    full.wait();
                    platform::sleepForUncancellable(1ms);
                    --inside;
                });
                ++arrived;
            });
        }
        group.waitAll();
        EXPECT_EQ(arrived, files);
        EXPECT_EQ(most, cores);
        EXPECT_EQ(budget.counters().used, 0);
    }
}

TEST(EncodingWorkBudget, OutsideAPermitGivingBackJustRunsTheBody) {
    EXPECT_EQ(EncodingWorkBudget::withPermitGivenBack([] { return 3; }), 3);
}

TEST(EncodingWorkBudget, GivingThePermitBackLetsAnotherWaiterInAndItIsTakenAgainAfter) {
    for (bool cancelWhileRewaiting : {false, true}) {
        SCOPED_TRACE(cancelWhileRewaiting ? "cancelled while re-waiting" : "taken again");
        platform::ScopedProcessorCount cores(1);
        EncodingWorkBudget budget;
        Worker other;
        Latch aInside;
        Latch bodyEnded;
        std::atomic<int> usedWhileGivenBack{-1};
        std::atomic<bool> afterRetake{false};
        std::atomic<bool> aCancelled{false};
        std::atomic<int> result{0};

        auto a = Task::unstructured([&] {
            try {
                result = budget.withPermit({1, 0}, [&] {
                    aInside.open();
                    const int value = EncodingWorkBudget::withPermitGivenBack([&] {
                        // The other file works while this one has no permit.
                        other.inside.wait();
                        usedWhileGivenBack = budget.counters().used;
                        bodyEnded.open();
                        return 41;
                    });
                    afterRetake = true;
                    EXPECT_EQ(budget.counters().used, 1);
                    return value + 1;
                });
            } catch (const platform::Cancelled&) {
                aCancelled = true;
            }
        });
        aInside.wait();
        other.start(budget, {1, 1});
        bodyEnded.wait();
        EXPECT_EQ(usedWhileGivenBack, 1);
        // Now the first file waits for its permit again, behind the one that works.
        ASSERT_TRUE(waitingIs(budget, 1));
        EXPECT_EQ(budget.counters().used, 1);

        if (cancelWhileRewaiting) {
            platform::sleepForUncancellable(2 * EncodingWorkBudget::pollingPeriod);
            a.cancel();
            a.wait();
            EXPECT_TRUE(aCancelled);
            EXPECT_FALSE(afterRetake);
            EXPECT_EQ(budget.counters().used, 1);
            EXPECT_EQ(budget.counters().waiting, 0u);
            other.end();
        } else {
            other.end();
            a.wait();
            EXPECT_TRUE(afterRetake);
            EXPECT_EQ(result, 42);
        }
        EXPECT_EQ(budget.counters().used, 0);
        EXPECT_EQ(budget.counters().waiting, 0u);
    }
}

// A task started inside a permit body sees the scope through its task-locals, but the permit is
// its creator's: giving it back there would let the child take it again after the creator's scope
// ended, with nobody left to release it.
TEST(EncodingWorkBudget, GivingBackFromATaskStartedInsideThePermitJustRunsTheBody) {
    EncodingWorkBudget budget;
    Latch childInside;
    Latch scopeEnded;
    std::atomic<int> usedInChild{-1};
    Task child;
    budget.withPermit({1, 0}, [&] {
        child = Task::unstructured([&] {
            EncodingWorkBudget::withPermitGivenBack([&] {
                usedInChild = budget.counters().used;
                childInside.open();
                scopeEnded.wait();
            });
        });
        childInside.wait();
    });
    EXPECT_EQ(budget.counters().used, 0);
    scopeEnded.open();
    child.wait();
    EXPECT_EQ(usedInChild, 1);
    EXPECT_EQ(budget.counters().used, 0);
    EXPECT_EQ(budget.counters().waiting, 0u);
}

TEST(EncodingWorkBudget, ABodyThatThrowsWhileThePermitIsGivenBackLeavesNothingToGiveBack) {
    EncodingWorkBudget budget;
    EXPECT_THROW(budget.withPermit({1, 0},
                                   [] {
                                       EncodingWorkBudget::withPermitGivenBack(
                                           []() -> int { throw std::runtime_error("gate failed"); });
                                   }),
                 std::runtime_error);
    EXPECT_EQ(budget.counters().used, 0);
    EXPECT_EQ(budget.counters().waiting, 0u);
}

}  // namespace
}  // namespace zorvane
