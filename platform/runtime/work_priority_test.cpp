// The runtime's threads work in the background: each of its three kinds of thread runs under the
// batch policy and a higher nice value than the thread that hands it the work.

#include "platform/runtime/work_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/concurrent_perform.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task.h"

namespace platform {
namespace {

struct Priority {
    int policy = -1;
    int nice = 0;
};

Priority ofThisThread() {
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    return {::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, thread)};
}

TEST(WorkPriority, TasksHelpersAndSerialQueuesRunBelowTheCaller) {
    const Priority caller = ofThisThread();
    ASSERT_NE(caller.policy, SCHED_BATCH) << "the test itself runs in the background";
    const auto expectBackground = [&caller](const Priority& seen, const char* kind) {
        EXPECT_EQ(seen.policy, SCHED_BATCH) << kind;
        EXPECT_EQ(seen.nice, std::min(19, caller.nice + workNiceIncrement)) << kind;
    };

    Priority inTask;
    Task::detached([&inTask] { inTask = ofThisThread(); }).wait();
    expectBackground(inTask, "task");

    std::mutex mutex;
    std::vector<Priority> inHelpers;
    concurrentPerform(64, [&](std::size_t) {
        // Long enough for the helpers to wake and take some.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Priority seen = ofThisThread();
        std::lock_guard lock(mutex);
        inHelpers.push_back(seen);
    });
    // The caller takes part in the iterations too; every other thread is a helper.
    int helpers = 0;
    for (const Priority& seen : inHelpers) {
        if (seen.policy == caller.policy && seen.nice == caller.nice) continue;
        expectBackground(seen, "helper");
        ++helpers;
    }
    EXPECT_GT(helpers, 0) << "no helper took an iteration";

    SerialQueue queue("work-priority-test");
    expectBackground(queue.run([] { return ofThisThread(); }), "serial queue");

    EXPECT_EQ(ofThisThread().policy, caller.policy) << "the caller's own thread moved";
    EXPECT_EQ(ofThisThread().nice, caller.nice);
}

}  // namespace
}  // namespace platform
