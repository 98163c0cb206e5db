#include "platform/runtime/processor_count.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace platform {
namespace {

std::atomic<int> overrideCount{0};

int affinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    // More processors than a cpu_set_t holds: ask with a larger set.
    for (int cpus = 2 * CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
        std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> large(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
        if (!large) break;
        const auto size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, large.get());
        if (sched_getaffinity(0, size, large.get()) == 0) return CPU_COUNT_S(size, large.get());
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace

int activeProcessorCount() {
    if (int fixed = overrideCount.load(std::memory_order_acquire); fixed != 0) return fixed;
    const int count = affinityCount();
    return count > 0 ? count : 1;
}

ScopedProcessorCount::ScopedProcessorCount(int count)
    : previous_(overrideCount.exchange(count > 0 ? count : 1, std::memory_order_acq_rel)) {}

ScopedProcessorCount::~ScopedProcessorCount() {
    overrideCount.store(previous_, std::memory_order_release);
}

}  // namespace platform
