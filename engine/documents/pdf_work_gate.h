#pragma once

// PDF work runs one job at a time in the whole process: a rewrite holds a whole document in native
// memory and sets process-wide compression settings.

#include <chrono>

#include "engine/documents/document_work_gate.h"

namespace zorvane {

struct PDFWork {
    static constexpr std::chrono::milliseconds pollingPeriod{25};
    static constexpr bool checksCancellationFirst = true;
};

using PDFWorkGate = DocumentWorkGate<PDFWork>;

}  // namespace zorvane
