/*
 * Keeps one task-local reporter slot shared by all callers and forwards progress to the closure
 * bound in the current task.
 */
#include "engine/files/file_compression_progress.h"

namespace zorvane {

const platform::TaskLocal<FileCompressionProgress::ReporterRef>& FileCompressionProgress::reporter() {
    static const platform::TaskLocal<ReporterRef> local{nullptr};
    return local;
}

FileCompressionProgress::ReporterRef FileCompressionProgress::currentReporter() {
    return reporter().get();
}

void FileCompressionProgress::reportToCurrent(Stage stage, double fraction) {
    // A null ref means none is bound, and calling an empty std::function would throw, so both are
    // tested.
    if (const auto report = currentReporter(); report && *report)
        (*report)(FileCompressionProgress{stage, fraction});
}

}  // namespace zorvane
