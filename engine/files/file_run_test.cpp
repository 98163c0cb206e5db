#include "engine/files/file_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using State = FileRun::State;
using testing_support::eventually;
using testing_support::Latch;

const std::filesystem::path url = "/tmp/photo.png";

CompressionOutcome compressed() {
    return CompressionOutcome::withResult(url, CompressionOutcome::Result::compressed(1000, 700));
}
CompressionOutcome cancelled() {
    return CompressionOutcome::cancelledOutcome(url);
}
CompressionOutcome failed() {
    return CompressionOutcome::withResult(url, CompressionOutcome::Result::unsupported(std::nullopt));
}

enum class Event { claim, endOfWork, stop };

struct Transition {
    std::string name;
    std::vector<Event> before;  // brings the run into its starting state
    Event event;
    State expectedState;
    bool expectedAnswer;  // of the claim, or whether the event settled the run
    std::optional<CompressionOutcome> expectedOutcome;
};

bool apply(FileRun& run, Event event, const CompressionOutcome& workOutcome) {
    switch (event) {
        case Event::claim:
            return run.claimCommit();
        case Event::endOfWork:
            return run.settleUnlessSettled(workOutcome);
        case Event::stop:
            return run.settleIfRunning(cancelled());
    }
    return false;
}

TEST(FileRun, StateTable) {
    const std::vector<Transition> rows{
        {"running, claim", {}, Event::claim, State::committing, true, std::nullopt},
        {"running, end of work", {}, Event::endOfWork, State::settled, true, compressed()},
        {"running, stop", {}, Event::stop, State::settled, true, cancelled()},
        {"committing, second claim", {Event::claim}, Event::claim, State::committing, false, std::nullopt},
        {"committing, end of work", {Event::claim}, Event::endOfWork, State::settled, true, compressed()},
        {"committing, stop", {Event::claim}, Event::stop, State::committing, false, std::nullopt},
        {"stopped, claim", {Event::stop}, Event::claim, State::settled, false, cancelled()},
        {"stopped, end of work", {Event::stop}, Event::endOfWork, State::settled, false, cancelled()},
        {"stopped, stop", {Event::stop}, Event::stop, State::settled, false, cancelled()},
        {"finished, stop", {Event::endOfWork}, Event::stop, State::settled, false, compressed()},
        {"finished, end of work", {Event::endOfWork}, Event::endOfWork, State::settled, false, compressed()},
        {"finished, claim", {Event::endOfWork}, Event::claim, State::settled, false, compressed()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool parkFirst : {true, false}) {
            FileRun run;
            int resumed = 0;
            std::optional<CompressionOutcome> delivered;
            auto waiter = [&](const CompressionOutcome& outcome) {
                ++resumed;
                delivered = outcome;
            };
            if (parkFirst) run.waitForOutcome(waiter);
            for (auto event : row.before) apply(run, event, compressed());
            EXPECT_EQ(apply(run, row.event, compressed()), row.expectedAnswer);
            if (!parkFirst) run.waitForOutcome(waiter);
            EXPECT_EQ(run.state(), row.expectedState);
            EXPECT_EQ(run.settledOutcome(), row.expectedOutcome);
            EXPECT_EQ(resumed, row.expectedOutcome ? 1 : 0);
            EXPECT_EQ(delivered, row.expectedOutcome);
            if (row.expectedOutcome) {
                // Later settles change nothing and never resume the waiter a second time.
                EXPECT_FALSE(run.settleUnlessSettled(failed()));
                EXPECT_FALSE(run.settleIfRunning(cancelled()));
                EXPECT_EQ(run.settledOutcome(), row.expectedOutcome);
            } else {
                // The end of the work still delivers the real outcome to the waiter.
                EXPECT_TRUE(run.settleUnlessSettled(compressed()));
                EXPECT_EQ(delivered, compressed());
            }
            EXPECT_EQ(resumed, 1);
        }
    }
}

TEST(FileRun, OnlyOneWaiterMayBeParked) {
    FileRun run;
    run.waitForOutcome([](const CompressionOutcome&) {});
    EXPECT_THROW(run.waitForOutcome([](const CompressionOutcome&) {}), std::logic_error);
}

TEST(FileRun, RacingSettlersResumeTheWaiterExactlyOnceWithTheStoredOutcome) {
    for (int round = 0; round < 200; ++round) {
        auto run = std::make_shared<FileRun>();
        std::atomic<int> resumed{0};
        std::optional<CompressionOutcome> delivered;
        run->waitForOutcome([&](const CompressionOutcome& outcome) {
            delivered = outcome;
            ++resumed;
        });
        Latch go;
        std::thread work([&] {
            go.wait();
            if (run->claimCommit()) run->settleUnlessSettled(compressed());
        });
        std::thread stop([&] {
            go.wait();
            run->settleIfRunning(cancelled());
        });
        go.open();
        work.join();
        stop.join();
        ASSERT_EQ(resumed, 1);
        EXPECT_EQ(delivered, run->settledOutcome());
        EXPECT_TRUE(delivered == compressed() || delivered == cancelled());
    }
}

TEST(FileRun, BlockingWaitStopsARunningFileButNotACommittingOne) {
    // A stop while the file still runs: the waiter's cancellation settles it as cancelled at once.
    {
        auto run = std::make_shared<FileRun>();
        std::optional<CompressionOutcome> got;
        Latch waiting;
        auto waiter = platform::Task::unstructured([&] {
            waiting.open();
            got = run->outcome([&] { run->settleIfRunning(cancelled()); });
        });
        waiting.wait();
        waiter.cancel();
        waiter.wait();
        EXPECT_EQ(got, cancelled());
        EXPECT_FALSE(run->claimCommit());
    }
    // A stop during the commit: the wait goes on until the work delivers its real outcome.
    {
        auto run = std::make_shared<FileRun>();
        ASSERT_TRUE(run->claimCommit());
        std::optional<CompressionOutcome> got;
        std::atomic<bool> stopped{false};
        auto waiter = platform::Task::unstructured([&] {
            got = run->outcome([&] {
                run->settleIfRunning(cancelled());
                stopped = true;
            });
        });
        waiter.cancel();
        ASSERT_TRUE(eventually([&] { return stopped.load(); }));
        EXPECT_FALSE(waiter.isFinished());
        EXPECT_EQ(run->state(), State::committing);
        run->settleUnlessSettled(compressed());
        waiter.wait();
        EXPECT_EQ(got, compressed());
    }
}

TEST(FileRun, TheCurrentRunReachesTheTasksOfTheFilesWork) {
    auto run = std::make_shared<FileRun>();
    EXPECT_EQ(FileRun::current().get(), nullptr);
    std::shared_ptr<FileRun> seen;
    FileRun::current().withValue(
        run, [&] { platform::Task::unstructured([&] { seen = FileRun::current().get(); }).wait(); });
    EXPECT_EQ(seen, run);
}

}  // namespace
}  // namespace zorvane
