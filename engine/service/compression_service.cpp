#include "engine/service/compression_service.h"

#include <algorithm>
#include <deque>
#include <latch>
#include <map>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "engine/service/batch_counter.h"
#include "engine/service/compression_service_detail.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

// How far the scheduler looks past busy serial lanes: at most this many files wait in lane queues.
constexpr std::size_t maximumWaiting = 256;

// A finished file as its run's waiter hands it to the batch loop.
struct Finished {
    int index = 0;
    WorkLane lane;
    CompressionOutcome outcome;
};

// The batch-local queue through which settled runs reach the batch loop. Shared with the waiters,
// which may still be returning from a push when the batch has ended.
struct Inbox {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::deque<Finished> finished;

    void push(Finished item) {
        {
            std::lock_guard lock(mutex);
            finished.push_back(std::move(item));
        }
        arrived.notify_one();
    }
};

WorkLane laneOfTarget(ExportFormat target) {
    switch (target.value) {
        case ExportFormat::jpeg:
        case ExportFormat::png:
        case ExportFormat::heic:
        case ExportFormat::webp:
        case ExportFormat::apng:
            return WorkLane::parallel;
        case ExportFormat::mp4:
            return WorkLane::video;
        case ExportFormat::m4a:
        case ExportFormat::extractAudio:
            return WorkLane::audio;
    }
    return WorkLane::parallel;
}

}  // namespace

// ---- RunningFile and StopBoard

void CompressionService::RunningFile::cancel(const Path& url, FileRun& run, const platform::Task& work) {
    if (work) work.cancel();
    run.settleIfRunning(CompressionOutcome::cancelledOutcome(url));
}

void CompressionService::StopBoard::addPending(const std::vector<Path>& urls) {
    std::lock_guard lock(lock_);
    pending_.insert(urls.begin(), urls.end());
}

void CompressionService::StopBoard::removePending(const std::vector<Path>& urls) {
    std::lock_guard lock(lock_);
    for (const auto& url : urls) {
        pending_.erase(url);
        stopped_.erase(url);
    }
}

bool CompressionService::StopBoard::isStopped(const Path& url) {
    std::lock_guard lock(lock_);
    return stopped_.count(url) > 0;
}

bool CompressionService::StopBoard::registerRunning(const Path& url, RunningFile file) {
    std::lock_guard lock(lock_);
    running_.insert_or_assign(url, std::move(file));
    return stopped_.count(url) > 0;
}

void CompressionService::StopBoard::removeRunning(const Path& url, const FileRun& run) {
    std::lock_guard lock(lock_);
    const auto it = running_.find(url);
    if (it != running_.end() && it->second.run.get() == &run) running_.erase(it);
}

void CompressionService::StopBoard::stop(const Path& url) {
    std::optional<RunningFile> file;
    {
        std::lock_guard lock(lock_);
        if (pending_.count(url) == 0) return;
        stopped_.insert(url);
        const auto it = running_.find(url);
        if (it != running_.end()) file = it->second;
    }
    if (file) RunningFile::cancel(url, *file->run, file->work);
}

// ---- The service

CompressionService::CompressionService(CodecRegistry registry,
                                       std::shared_ptr<const MediaCompressor> pdfCompressor,
                                       std::shared_ptr<const MediaCompressor> videoCompressor,
                                       FileReplacer replacer, Neighbours neighbours,
                                       std::shared_ptr<EncodingWorkBudget> workBudget)
    : collaborators_(std::make_shared<const Collaborators>(Collaborators{
          std::move(registry), std::move(pdfCompressor), std::move(videoCompressor), std::move(replacer),
          std::move(neighbours), workBudget ? std::move(workBudget) : EncodingWorkBudget::shared()})),
      board_(std::make_unique<StopBoard>()),
      tracker_(std::make_shared<WorkTracker>()) {}

CompressionService::~CompressionService() {
    std::unique_lock lock(tracker_->mutex);
    tracker_->ended.wait(lock, [&] { return tracker_->live == 0; });
}

void CompressionService::stop(const Path& url) {
    board_->stop(url);
}

std::vector<CompressionOutcome> CompressionService::compressWithProgress(
    const std::vector<Path>& urls, CompressionLevel level, CompressionEffort effort, bool suggestConversions,
    ProgressCallback onProgress, OutcomeCallback onOutcome) {
    BatchSettings settings{std::nullopt,
                           level,
                           effort,
                           MetadataPolicy::forLevel(level),
                           suggestConversions,
                           std::move(onProgress),
                           std::move(onOutcome)};
    return runBatch(urls, settings);
}

std::vector<CompressionOutcome> CompressionService::convert(const std::vector<Path>& urls,
                                                            ExportFormat target, ProgressCallback onProgress,
                                                            OutcomeCallback onOutcome) {
    BatchSettings settings{target,
                           CompressionLevel::optimal,
                           CompressionEffort::maximum,
                           MetadataPolicy::forLevel(CompressionLevel::optimal),
                           false,
                           std::move(onProgress),
                           std::move(onOutcome)};
    return runBatch(urls, settings);
}

void CompressionService::reportOutcome(const OutcomeCallback& onOutcome, const CompressionOutcome& outcome) {
    if (!onOutcome) return;
    std::lock_guard lock(outcomeLock_);
    onOutcome(outcome);
}

std::vector<CompressionOutcome> CompressionService::runBatch(const std::vector<Path>& urls,
                                                             const BatchSettings& settings) {
    if (urls.empty()) return {};

    const std::size_t width = static_cast<std::size_t>(std::max(1, platform::activeProcessorCount()));
    const std::uint64_t batch = BatchCounter::next();
    std::vector<std::optional<CompressionOutcome>> results(urls.size());
    board_->addPending(urls);
    // The batch's URLs leave the board however the batch ends.
    struct PendingScope {
        StopBoard& board;
        const std::vector<Path>& urls;
        ~PendingScope() { board.removePending(urls); }
    } pendingScope{*board_, urls};
    const std::stop_token stopToken = platform::currentStopToken();
    const auto inbox = std::make_shared<Inbox>();

    // The scheduler's state; only this thread touches it.
    std::set<WorkLane::Value> busyLanes;
    std::map<WorkLane::Value, std::deque<int>> laneQueues;
    std::size_t waitingCount = 0;
    std::size_t parallelRunning = 0;
    std::size_t nextIndex = 0;
    struct Started {
        std::shared_ptr<FileRun> run;
        platform::Task work;
    };
    std::unordered_map<int, Started> startedHere;

    auto settleStopped = [&](int index) {
        results[index] = CompressionOutcome::cancelledOutcome(urls[index]);
        reportOutcome(settings.onOutcome, *results[index]);
    };

    auto laneOf = [&](const Path& url) {
        return settings.target ? laneOfTarget(*settings.target) : WorkLane::forFile(url);
    };

    auto startFile = [&](int index, WorkLane lane) {
        const Path& url = urls[index];
        auto run = std::make_shared<FileRun>();
        FileJob job{url,
                    run,
                    batch,
                    index,
                    lane,
                    settings.target,
                    settings.level,
                    settings.effort,
                    settings.metadata,
                    settings.suggestConversions,
                    settings.onProgress,
                    collaborators_};
        {
            std::lock_guard lock(tracker_->mutex);
            ++tracker_->live;
        }
        // The work begins only once the file is registered in running, so a stop that arrives
        // before then still reaches it before it has done anything.
        auto registered = std::make_shared<std::latch>(1);
        platform::Task work;
        try {
            work = platform::Task::unstructured([job = std::move(job), tracker = tracker_, registered] {
                registered->wait();
                struct Ended {
                    std::shared_ptr<WorkTracker> tracker;
                    ~Ended() {
                        std::lock_guard lock(tracker->mutex);
                        if (--tracker->live == 0) tracker->ended.notify_all();
                    }
                } ended{tracker};
                processFile(job);
            });
        } catch (...) {
            // No thread could be had for the task: the file ends as a failure of its own.
            std::lock_guard lock(tracker_->mutex);
            --tracker_->live;
            run->settleUnlessSettled(CompressionOutcome::failedOutcome(
                url, CompressionError::unreadable(url, "The file could not be started")));
        }
        // A stop between the fill's check and this registration finds nothing in running; look again.
        if (board_->registerRunning(url, RunningFile{run, work})) RunningFile::cancel(url, *run, work);
        registered->count_down();
        startedHere.emplace(index, Started{run, work});
        run->waitForOutcome([inbox, index, lane](const CompressionOutcome& outcome) {
            inbox->push(Finished{index, lane, outcome});
        });
    };

    auto fill = [&] {
        std::vector<std::pair<int, WorkLane>> startList;
        // Waiting files first: each free serial lane starts the first file of its queue.
        for (auto it = laneQueues.begin(); it != laneQueues.end();) {
            auto& [lane, queue] = *it;
            if (busyLanes.count(lane) == 0) {
                while (!queue.empty()) {
                    const int index = queue.front();
                    queue.pop_front();
                    --waitingCount;
                    if (board_->isStopped(urls[index])) {
                        settleStopped(index);
                        continue;
                    }
                    busyLanes.insert(lane);
                    startList.emplace_back(index, WorkLane(lane));
                    break;
                }
            }
            it = queue.empty() ? laneQueues.erase(it) : std::next(it);
        }
        // New files, in list order, while the parallel lane has room.
        while (parallelRunning < width && nextIndex < urls.size() && waitingCount < maximumWaiting) {
            const int index = static_cast<int>(nextIndex++);
            if (board_->isStopped(urls[index])) {
                settleStopped(index);
                continue;
            }
            const WorkLane lane = laneOf(urls[index]);
            if (lane == WorkLane::parallel) {
                ++parallelRunning;
                startList.emplace_back(index, lane);
            } else if (busyLanes.count(lane.value) > 0) {
                laneQueues[lane.value].push_back(index);
                ++waitingCount;
            } else {
                busyLanes.insert(lane.value);
                startList.emplace_back(index, lane);
            }
        }
        for (const auto& [index, lane] : startList) startFile(index, lane);
    };

    if (!stopToken.stop_requested()) fill();

    bool batchCancelled = false;
    while (!startedHere.empty()) {
        std::optional<Finished> next;
        {
            std::unique_lock lock(inbox->mutex);
            const auto hasFinished = [&] { return !inbox->finished.empty(); };
            if (batchCancelled) {
                inbox->arrived.wait(lock, hasFinished);
            } else {
                inbox->arrived.wait(lock, stopToken, hasFinished);
            }
            if (!inbox->finished.empty()) {
                next = std::move(inbox->finished.front());
                inbox->finished.pop_front();
            }
        }
        if (!next) {
            // The batch's task was cancelled: stop every running file of it, once.
            batchCancelled = true;
            for (const auto& [index, started] : startedHere)
                RunningFile::cancel(urls[index], *started.run, started.work);
            continue;
        }

        const auto found = startedHere.find(next->index);
        if (next->lane == WorkLane::parallel) {
            --parallelRunning;
        } else {
            busyLanes.erase(next->lane.value);
        }
        board_->removeRunning(urls[next->index], *found->second.run);
        startedHere.erase(found);
        results[next->index] = std::move(next->outcome);
        reportOutcome(settings.onOutcome, *results[next->index]);
        if (!stopToken.stop_requested()) fill();
    }

    std::vector<CompressionOutcome> outcomes;
    outcomes.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        outcomes.push_back(results[i] ? std::move(*results[i])
                                      : CompressionOutcome::cancelledOutcome(urls[i]));
    }
    return outcomes;
}

}  // namespace zorvane
