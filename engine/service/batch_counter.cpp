#include "engine/service/batch_counter.h"

namespace zorvane {

BatchCounter& BatchCounter::shared() {
    static BatchCounter instance;
    return instance;
}

std::uint64_t BatchCounter::next() {
    auto& counter = shared();
    std::lock_guard lock(counter.lock_);
    return ++counter.last_;
}

}  // namespace zorvane
