#pragma once

// Numbers the batches of the process: the first is 1, and numbers only grow. Batches numbered at
// the same moment by different tasks get different numbers.

#include <cstdint>
#include <mutex>

namespace zorvane {

class BatchCounter final {
public:
    static std::uint64_t next();

private:
    BatchCounter() = default;
    static BatchCounter& shared();

    std::mutex lock_;
    std::uint64_t last_ = 0;
};

}  // namespace zorvane
