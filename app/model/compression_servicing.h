#pragma once

// What the window model needs of the compression service. The production adapter owns the engine's
// service; tests give a scripted stand-in, since the engine's class is final.

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/service/compression_service.h"

namespace brimvaler {

class CompressionServicing {
public:
    using Path = std::filesystem::path;
    using ProgressCallback = zorvane::CompressionService::ProgressCallback;
    using OutcomeCallback = zorvane::CompressionService::OutcomeCallback;

    virtual ~CompressionServicing() = default;

    // As the engine's service declares them: blocking, one outcome per URL in order, callbacks
    // from any thread; the calling task's stop cancels the batch.
    virtual std::vector<zorvane::CompressionOutcome> compressWithProgress(
        const std::vector<Path>& urls, zorvane::CompressionLevel level, zorvane::CompressionEffort effort,
        bool suggestConversions, ProgressCallback onProgress, OutcomeCallback onOutcome) = 0;
    virtual std::vector<zorvane::CompressionOutcome> convert(const std::vector<Path>& urls,
                                                             zorvane::ExportFormat target,
                                                             ProgressCallback onProgress,
                                                             OutcomeCallback onOutcome) = 0;
    virtual void stop(const Path& url) = 0;
};

// The engine's service behind the interface.
class EngineCompressionService final : public CompressionServicing {
public:
    explicit EngineCompressionService(std::unique_ptr<zorvane::CompressionService> service);

    std::vector<zorvane::CompressionOutcome> compressWithProgress(
        const std::vector<Path>& urls, zorvane::CompressionLevel level, zorvane::CompressionEffort effort,
        bool suggestConversions, ProgressCallback onProgress, OutcomeCallback onOutcome) override;
    std::vector<zorvane::CompressionOutcome> convert(const std::vector<Path>& urls,
                                                     zorvane::ExportFormat target,
                                                     ProgressCallback onProgress,
                                                     OutcomeCallback onOutcome) override;
    void stop(const Path& url) override;

    zorvane::CompressionService& engine() { return *service_; }

private:
    std::unique_ptr<zorvane::CompressionService> service_;
};

}  // namespace brimvaler
