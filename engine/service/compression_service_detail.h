#pragma once

// The service's private types, shared by its scheduler, admission and dispatch sources. Not for
// use outside the service.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "engine/files/trash_finder.h"
#include "engine/service/compression_service.h"

namespace zorvane {

// What every file of every batch shares: set once by the initializer, read-only afterwards.
struct CompressionService::Collaborators {
    CodecRegistry registry;
    std::shared_ptr<const MediaCompressor> pdfCompressor;
    std::shared_ptr<const MediaCompressor> videoCompressor;
    FileReplacer replacer;
    Neighbours neighbours;
    std::shared_ptr<EncodingWorkBudget> workBudget;
};

// The fixed values of one batch.
struct CompressionService::BatchSettings {
    std::optional<ExportFormat> target;  // none in compress mode
    CompressionLevel level;
    CompressionEffort effort;
    MetadataPolicy metadata;
    bool suggestConversions = false;
    ProgressCallback onProgress;
    OutcomeCallback onOutcome;
};

// What the work task of one file is handed.
struct CompressionService::FileJob {
    Path url;
    std::shared_ptr<FileRun> run;
    std::uint64_t batch = 0;
    int index = 0;
    WorkLane lane;
    std::optional<ExportFormat> target;
    CompressionLevel level;
    CompressionEffort effort;
    MetadataPolicy metadata;
    bool suggestConversions = false;
    ProgressCallback onProgress;
    std::shared_ptr<const Collaborators> collaborators;
    // The batch's answers about the Trash of each drive.
    std::shared_ptr<TrashFinder> trashes;
};

// The handle of one started file.
struct CompressionService::RunningFile {
    std::shared_ptr<FileRun> run;
    platform::Task work;

    // Stops the file: cancels its work task and settles the run as cancelled while it is still
    // running. A commit that has begun runs to its end and its own outcome settles the run.
    static void cancel(const Path& url, FileRun& run, const platform::Task& work);
};

// Which URLs belong to running batches, which of them were stopped, and the files running now.
// The only state of the service that any thread touches; its lock is never held while a run's
// lock is taken.
class CompressionService::StopBoard {
public:
    void addPending(const std::vector<Path>& urls);
    // The batch's end: its URLs leave pending and stopped.
    void removePending(const std::vector<Path>& urls);
    bool isStopped(const Path& url);
    // Enters the file in running; answers whether its URL was stopped meanwhile.
    bool registerRunning(const Path& url, RunningFile file);
    // Takes the file out of running, unless the entry is another run's.
    void removeRunning(const Path& url, const FileRun& run);
    void stop(const Path& url);

private:
    std::mutex lock_;
    std::map<Path, RunningFile> running_;
    std::set<Path> pending_;
    std::set<Path> stopped_;
};

// Counts the work tasks that have not ended, so the service can wait for them when it goes.
struct CompressionService::WorkTracker {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t live = 0;
};

// The file's content is of a kind whose gate its task does not hold. The work answers it instead
// of an outcome, out of the image-memory permit, so the file holds no image-memory permit while it
// waits for the gate.
struct CompressionService::GateNeeded {
    WorkLane lane;
};

}  // namespace zorvane
