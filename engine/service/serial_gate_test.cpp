#include "engine/service/serial_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using testing_support::eventually;
using testing_support::Latch;

// A file that holds a gate until it is told to finish.
struct GateHolder {
    Latch inside;
    Latch finish;
    Task task;

    void start(SerialGate& gate) {
        task = Task::unstructured([this, &gate] {
            gate.withPermit([this] {
                inside.open();
                finish.wait();
            });
        });
    }
    void end() {
        finish.open();
        task.wait();
    }
};

TEST(SerialGate, TwoVideoFilesNeverWorkAtOnceWhileAVideoAndAWebMFileMay) {
    GateHolder firstVideo, webm, secondVideo;
    firstVideo.start(SerialGate::video());
    firstVideo.inside.wait();

    webm.start(SerialGate::webm());
    webm.inside.wait();  // runs beside the video
    secondVideo.start(SerialGate::video());
    webm.end();

    platform::sleepForUncancellable(3 * SerialGate::pollingPeriod);
    EXPECT_FALSE(secondVideo.inside.isOpen());
    firstVideo.end();
    secondVideo.inside.wait();
    secondVideo.end();
    EXPECT_FALSE(SerialGate::video().isOccupied());
    EXPECT_FALSE(SerialGate::webm().isOccupied());
}

TEST(SerialGate, ManyTasksHoldTheGateOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    platform::TaskGroup group;
    for (int i = 0; i < 6; ++i) {
        group.spawn([&] {
            SerialGate::audio().withPermit([&] {
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                platform::sleepForUncancellable(2ms);
                --inside;
            });
        });
    }
    group.waitAll();
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(SerialGate::audio().isOccupied());
}

TEST(SerialGate, CancellationNeverLeavesTheGateTakenAndNeverDisturbsTheHolder) {
    auto& gate = SerialGate::video();
    {
        // Already cancelled: fails before looking at the gate.
        std::stop_source source;
        source.request_stop();
        platform::StopTokenScope scope(source.get_token());
        const auto taken = gate.timesTaken();
        EXPECT_THROW(gate.withPermit([] {}), platform::Cancelled);
        EXPECT_EQ(gate.timesTaken(), taken);
    }
    GateHolder holder;
    holder.start(gate);
    holder.inside.wait();
    std::atomic<bool> ran{false};
    auto waiter = Task::unstructured([&] { gate.withPermit([&] { ran = true; }); });
    platform::sleepForUncancellable(2 * SerialGate::pollingPeriod);
    waiter.cancel();
    EXPECT_THROW(waiter.wait(), platform::Cancelled);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(gate.isOccupied());
    EXPECT_FALSE(holder.task.isFinished());
    holder.end();
    EXPECT_FALSE(gate.isOccupied());
}

TEST(SerialGate, ABodyThatThrowsGivesTheGateBack) {
    auto& gate = SerialGate::webm();
    EXPECT_THROW(gate.withPermit([]() -> int { throw std::runtime_error("remux failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(gate.isOccupied());
    EXPECT_EQ(gate.withPermit([] { return 5; }), 5);
}

}  // namespace
}  // namespace zorvane
