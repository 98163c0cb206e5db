#include "platform/runtime/transcode_cancellation.h"

#include <utility>

#include "platform/runtime/task_context.h"

namespace platform {

void TranscodeCancellation::cancel() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

bool TranscodeCancellation::isStopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

void TranscodeCancellation::throwIfStopped() const {
    // The lock is released before the throw: a reader never holds it beyond its one read.
    if (isStopped()) throw Cancelled();
}

TranscodeCancellation::TaskBinding::TaskBinding(std::shared_ptr<TranscodeCancellation> token)
    : callback_(currentStopToken(), Cancel{std::move(token)}) {}

}  // namespace platform
