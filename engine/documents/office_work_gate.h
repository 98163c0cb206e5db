#pragma once

// Office and iWork work runs one job at a time in the whole process: a job holds the whole archive
// in memory and runs its own pool of media encoders. The service's office lane, the replacer and
// the compressor take the gate nested in one task; only the outermost one waits.

#include <chrono>

#include "engine/documents/document_work_gate.h"

namespace zorvane {

struct OfficeWork {
    static constexpr std::chrono::milliseconds pollingPeriod{50};
    // A cancelled task that finds the gate free takes it and gives it back at the check after
    // taking it.
    static constexpr bool checksCancellationFirst = false;
};

using OfficeWorkGate = DocumentWorkGate<OfficeWork>;

}  // namespace zorvane
