#pragma once

// The number of processors this process may run on.

namespace platform {

// The processors in the process's affinity mask (sched_getaffinity), at least 1. A count set by
// ScopedProcessorCount takes its place.
int activeProcessorCount();

// Makes activeProcessorCount answer a fixed count for a scope, so tests can act as a machine of
// any size. Install it before starting the threads that read the count.
class ScopedProcessorCount {
public:
    explicit ScopedProcessorCount(int count);
    ~ScopedProcessorCount();
    ScopedProcessorCount(const ScopedProcessorCount&) = delete;
    ScopedProcessorCount& operator=(const ScopedProcessorCount&) = delete;

private:
    int previous_;
};

}  // namespace platform
