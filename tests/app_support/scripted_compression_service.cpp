#include "tests/app_support/scripted_compression_service.h"

namespace testing_support {

ScriptedCompressionService::ScriptedCompressionService(Script script) : script_(std::move(script)) {}

std::vector<zorvane::CompressionOutcome> ScriptedCompressionService::compressWithProgress(
    const std::vector<Path>& urls, zorvane::CompressionLevel, zorvane::CompressionEffort, bool,
    ProgressCallback, OutcomeCallback onOutcome) {
    return run(urls, onOutcome);
}

std::vector<zorvane::CompressionOutcome> ScriptedCompressionService::convert(const std::vector<Path>& urls,
                                                                             zorvane::ExportFormat,
                                                                             ProgressCallback,
                                                                             OutcomeCallback onOutcome) {
    return run(urls, onOutcome);
}

void ScriptedCompressionService::stop(const Path& url) {
    std::lock_guard lock(mutex_);
    stops_.push_back(url);
}

std::vector<std::vector<ScriptedCompressionService::Path>> ScriptedCompressionService::batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

std::vector<ScriptedCompressionService::Path> ScriptedCompressionService::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

std::vector<zorvane::CompressionOutcome> ScriptedCompressionService::run(const std::vector<Path>& urls,
                                                                         const OutcomeCallback& onOutcome) {
    {
        std::lock_guard lock(mutex_);
        batches_.push_back(urls);
    }
    std::vector<zorvane::CompressionOutcome> outcomes;
    for (const Path& url : urls) {
        outcomes.push_back(script_ ? script_(url) : zorvane::CompressionOutcome::cancelledOutcome(url));
        if (onOutcome) onOutcome(outcomes.back());
    }
    return outcomes;
}

}  // namespace testing_support
