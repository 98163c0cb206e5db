#pragma once

// A stand-in for the compression service. Every call is recorded. A call that is not held gives
// each file the outcome its script gives, reporting each one. A held call waits until the test
// finishes it, meanwhile the test reports progress and outcomes through its handlers from any
// thread; when its task is cancelled it returns at once, its files without an outcome cancelled,
// unless calls are held through stops, as a file whose commit has begun is.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/model/compression_servicing.h"

namespace testing_support {

class ScriptedCompressionService final : public brimvaler::CompressionServicing {
public:
    using Script = std::function<zorvane::CompressionOutcome(const Path& url)>;

    struct Call {
        std::vector<Path> urls;
        std::optional<zorvane::ExportFormat> target;  // a conversion when present
        zorvane::CompressionLevel level;
        zorvane::CompressionEffort effort;
        bool suggestConversions = false;
    };

    // Without a script every file comes back cancelled.
    explicit ScriptedCompressionService(Script script = {});
    ~ScriptedCompressionService() override;

    std::vector<zorvane::CompressionOutcome> compressWithProgress(
        const std::vector<Path>& urls, zorvane::CompressionLevel level, zorvane::CompressionEffort effort,
        bool suggestConversions, ProgressCallback onProgress, OutcomeCallback onOutcome) override;
    std::vector<zorvane::CompressionOutcome> convert(const std::vector<Path>& urls,
                                                     zorvane::ExportFormat target,
                                                     ProgressCallback onProgress,
                                                     OutcomeCallback onOutcome) override;
    void stop(const Path& url) override;

    // Calls made from now on wait for finish (or their task's cancellation).
    void holdCalls(bool hold = true);
    // Held calls made from now on wait for finish even when their task is cancelled, and then give
    // their files the script's outcomes.
    void holdThroughStops(bool hold = true);
    // Whether the task of a call was cancelled.
    bool wasCancelled(std::size_t call) const;
    std::vector<Call> calls() const;
    std::size_t callCount() const;
    // The files of every call, in call order.
    std::vector<std::vector<Path>> batches() const;
    std::vector<Path> stops() const;
    // Calls that have started and not returned.
    std::size_t runningCount() const;

    // Through the handlers of a call that has not returned; nothing for one that has.
    void reportProgress(std::size_t call, const Path& url, const zorvane::FileCompressionProgress& progress);
    // Reported, and returned for the first file of that URL without one when the call ends.
    void reportOutcome(std::size_t call, const zorvane::CompressionOutcome& outcome);
    // Lets a held call return: its files without an outcome get the script's.
    void finish(std::size_t call);
    void finishAll();

private:
    struct Running;

    std::vector<zorvane::CompressionOutcome> run(Call call, ProgressCallback onProgress,
                                                 OutcomeCallback onOutcome);
    zorvane::CompressionOutcome scripted(const Path& url) const;

    Script script_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool hold_ = false;
    bool holdThroughStops_ = false;
    std::vector<std::shared_ptr<Running>> calls_;
    std::vector<Path> stops_;
};

}  // namespace testing_support
