#pragma once

// Runs body(0) … body(iterations − 1), each exactly once, spread over a fixed pool of one thread
// per processor, and returns when all have run. The calling thread takes part, so a call made from
// inside another one still finishes when every pool thread is busy. Each iteration runs with the
// caller's task context. When an iteration throws, the iterations not yet begun are skipped and
// the first error is rethrown once the running ones have ended.

#include <cstddef>
#include <functional>

namespace platform {

void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body);

}  // namespace platform
