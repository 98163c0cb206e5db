#include "platform/runtime/work_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

void runAsBackgroundWork() noexcept {
    // On Linux both calls act on one thread when given its thread id.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    sched_param parameters{};
    parameters.sched_priority = 0;
    ::sched_setscheduler(static_cast<pid_t>(thread), SCHED_BATCH, &parameters);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno != 0) return;
    ::setpriority(PRIO_PROCESS, thread, std::min(19, nice + workNiceIncrement));
}

}  // namespace platform
