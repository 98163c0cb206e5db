#include "engine/images/core/parallel_trials.h"

#include <algorithm>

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

namespace zorvane::ParallelTrials {

void inPieces(std::size_t count, std::size_t piece,
              const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    piece = std::max<std::size_t>(piece, 1);
    const std::size_t pieces = (count + piece - 1) / piece;
    const auto one = [&](std::size_t index) {
        platform::checkCancellation();
        const std::size_t begin = index * piece;
        body(begin, std::min(count, begin + piece));
    };
    if (pieces == 1 || detail::runsSerially()) {
        for (std::size_t index = 0; index < pieces; ++index) one(index);
    } else {
        platform::concurrentPerform(pieces, one);
    }
}

}  // namespace zorvane::ParallelTrials
