#include "app/model/compression_servicing.h"

#include <utility>

namespace brimvaler {

EngineCompressionService::EngineCompressionService(std::unique_ptr<zorvane::CompressionService> service)
    : service_(std::move(service)) {}

std::vector<zorvane::CompressionOutcome> EngineCompressionService::compressWithProgress(
    const std::vector<Path>& urls, zorvane::CompressionLevel level, zorvane::CompressionEffort effort,
    bool suggestConversions, ProgressCallback onProgress, OutcomeCallback onOutcome) {
    return service_->compressWithProgress(urls, level, effort, suggestConversions, std::move(onProgress),
                                          std::move(onOutcome));
}

std::vector<zorvane::CompressionOutcome> EngineCompressionService::convert(const std::vector<Path>& urls,
                                                                           zorvane::ExportFormat target,
                                                                           ProgressCallback onProgress,
                                                                           OutcomeCallback onOutcome) {
    return service_->convert(urls, target, std::move(onProgress), std::move(onOutcome));
}

void EngineCompressionService::stop(const Path& url) {
    service_->stop(url);
}

}  // namespace brimvaler
