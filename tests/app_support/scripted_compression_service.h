#pragma once

// A stand-in for the compression service: every file ends with the outcome its script gives, and
// every call is recorded.

#include <functional>
#include <mutex>
#include <vector>

#include "app/model/compression_servicing.h"

namespace testing_support {

class ScriptedCompressionService final : public brimvaler::CompressionServicing {
public:
    using Script = std::function<zorvane::CompressionOutcome(const Path& url)>;

    // Without a script every file comes back cancelled.
    explicit ScriptedCompressionService(Script script = {});

    std::vector<zorvane::CompressionOutcome> compressWithProgress(
        const std::vector<Path>& urls, zorvane::CompressionLevel level, zorvane::CompressionEffort effort,
        bool suggestConversions, ProgressCallback onProgress, OutcomeCallback onOutcome) override;
    std::vector<zorvane::CompressionOutcome> convert(const std::vector<Path>& urls,
                                                     zorvane::ExportFormat target,
                                                     ProgressCallback onProgress,
                                                     OutcomeCallback onOutcome) override;
    void stop(const Path& url) override;

    std::vector<std::vector<Path>> batches() const;
    std::vector<Path> stops() const;

private:
    std::vector<zorvane::CompressionOutcome> run(const std::vector<Path>& urls,
                                                 const OutcomeCallback& onOutcome);

    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::vector<Path>> batches_;
    std::vector<Path> stops_;
};

}  // namespace testing_support
