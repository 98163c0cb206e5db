#include "engine/images/core/parallel_trials.h"

namespace zorvane::ParallelTrials::detail {
namespace {
thread_local bool serial = false;
}  // namespace

bool runsSerially() noexcept {
    return serial;
}

void setSerial(bool value) noexcept {
    serial = value;
}

}  // namespace zorvane::ParallelTrials::detail
