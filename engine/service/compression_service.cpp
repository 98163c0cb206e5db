#include "engine/service/compression_service.h"

#include <algorithm>
#include <deque>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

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

// ---- One batch: its start, the fill, starting a file, collecting finished files, its end

// The scheduler of one batch. Its state is touched only by the thread that runs the batch.
class CompressionService::BatchRun {
public:
    // The batch's start: its parallel width, its number, empty result slots, its URLs pending.
    BatchRun(CompressionService& service, const std::vector<Path>& urls, const BatchSettings& settings)
        : service_(service),
          urls_(urls),
          settings_(settings),
          width_(static_cast<std::size_t>(std::max(1, platform::activeProcessorCount()))),
          batch_(BatchCounter::next()),
          results_(urls.size()),
          pending_(*service.board_, urls),
          stopToken_(platform::currentStopToken()) {}

    std::vector<CompressionOutcome> run() {
        if (!stopToken_.stop_requested()) fill();
        collect();
        return outcomes();
    }

private:
    // The batch's URLs leave the board however the batch ends.
    struct PendingScope {
        PendingScope(StopBoard& b, const std::vector<Path>& u) : board(b), urls(u) { board.addPending(urls); }
        ~PendingScope() { board.removePending(urls); }
        PendingScope(const PendingScope&) = delete;
        PendingScope& operator=(const PendingScope&) = delete;
        StopBoard& board;
        const std::vector<Path>& urls;
    };

    struct Started {
        std::shared_ptr<FileRun> run;
        platform::Task work;
    };

    // Starts the waiting files whose serial lane is free, then new files in list order while the
    // parallel lane has room and no more than maximumWaiting files wait in lane queues.
    void fill() {
        std::vector<std::pair<int, WorkLane>> startList;
        // Waiting files first: each free serial lane starts the first file of its queue.
        for (auto it = laneQueues_.begin(); it != laneQueues_.end();) {
            auto& [lane, queue] = *it;
            if (busyLanes_.count(lane) == 0) {
                while (!queue.empty()) {
                    const int index = queue.front();
                    queue.pop_front();
                    --waitingCount_;
                    if (service_.board_->isStopped(urls_[index])) {
                        settleStopped(index);
                        continue;
                    }
                    busyLanes_.insert(lane);
                    startList.emplace_back(index, WorkLane(lane));
                    break;
                }
            }
            it = queue.empty() ? laneQueues_.erase(it) : std::next(it);
        }
        // New files, in list order, while the parallel lane has room.
        while (parallelRunning_ < width_ && nextIndex_ < urls_.size() && waitingCount_ < maximumWaiting) {
            const int index = static_cast<int>(nextIndex_++);
            if (service_.board_->isStopped(urls_[index])) {
                settleStopped(index);
                continue;
            }
            const WorkLane lane = laneOf(urls_[index]);
            if (lane == WorkLane::parallel) {
                ++parallelRunning_;
                startList.emplace_back(index, lane);
            } else if (busyLanes_.count(lane.value) > 0) {
                laneQueues_[lane.value].push_back(index);
                ++waitingCount_;
            } else {
                busyLanes_.insert(lane.value);
                startList.emplace_back(index, lane);
            }
        }
        for (const auto& [index, lane] : startList) startFile(index, lane);
    }

    // Makes the file's run, starts its work task, registers it in running and has the run hand its
    // outcome to this batch's inbox once settled.
    void startFile(int index, WorkLane lane) {
        const Path& url = urls_[index];
        auto run = std::make_shared<FileRun>();
        FileJob job{url,
                    run,
                    batch_,
                    index,
                    lane,
                    settings_.target,
                    settings_.level,
                    settings_.effort,
                    settings_.metadata,
                    settings_.suggestConversions,
                    settings_.onProgress,
                    service_.collaborators_,
                    trashes_};
        const auto& tracker = service_.tracker_;
        {
            std::lock_guard lock(tracker->mutex);
            ++tracker->live;
        }
        // The work begins only once the file is registered in running, so a stop that arrives
        // before then still reaches it before it has done anything.
        auto registered = std::make_shared<std::latch>(1);
        platform::Task work;
        try {
            work = platform::Task::unstructured([job = std::move(job), tracker, registered] {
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
            std::lock_guard lock(tracker->mutex);
            --tracker->live;
            run->settleUnlessSettled(CompressionOutcome::failedOutcome(
                url, CompressionError::unreadable(url, "The file could not be started")));
        }
        // A stop between the fill's check and this registration finds nothing in running; look again.
        if (service_.board_->registerRunning(url, RunningFile{run, work}))
            RunningFile::cancel(url, *run, work);
        registered->count_down();
        started_.emplace(index, Started{run, work});
        run->waitForOutcome([inbox = inbox_, index, lane](const CompressionOutcome& outcome) {
            inbox->push(Finished{index, lane, outcome});
        });
    }

    // Takes finished files in the order they finish until none is left; after each, the fill runs
    // again unless the batch's task was cancelled. A cancellation stops every running file once.
    void collect() {
        bool batchCancelled = false;
        while (!started_.empty()) {
            std::optional<Finished> next = nextFinished(batchCancelled);
            if (!next) {
                batchCancelled = true;
                for (const auto& [index, started] : started_)
                    RunningFile::cancel(urls_[index], *started.run, started.work);
                continue;
            }
            collectFinished(std::move(*next));
            if (!stopToken_.stop_requested()) fill();
        }
    }

    // The next finished file; none when the batch's task was cancelled while it waited (asked
    // only until the batch has seen its cancellation).
    std::optional<Finished> nextFinished(bool batchCancelled) {
        std::unique_lock lock(inbox_->mutex);
        const auto hasFinished = [&] { return !inbox_->finished.empty(); };
        if (batchCancelled) {
            inbox_->arrived.wait(lock, hasFinished);
        } else {
            inbox_->arrived.wait(lock, stopToken_, hasFinished);
        }
        if (inbox_->finished.empty()) return std::nullopt;
        Finished next = std::move(inbox_->finished.front());
        inbox_->finished.pop_front();
        return next;
    }

    // Frees the file's lane or parallel place, takes it out of running, stores and reports its
    // outcome.
    void collectFinished(Finished finished) {
        const auto found = started_.find(finished.index);
        if (finished.lane == WorkLane::parallel) {
            --parallelRunning_;
        } else {
            busyLanes_.erase(finished.lane.value);
        }
        service_.board_->removeRunning(urls_[finished.index], *found->second.run);
        started_.erase(found);
        results_[finished.index] = std::move(finished.outcome);
        service_.reportOutcome(settings_.onOutcome, *results_[finished.index]);
    }

    // The batch's end: every stored outcome, and the cancelled outcome of every file never started.
    std::vector<CompressionOutcome> outcomes() {
        std::vector<CompressionOutcome> all;
        all.reserve(urls_.size());
        for (std::size_t i = 0; i < urls_.size(); ++i) {
            all.push_back(results_[i] ? std::move(*results_[i])
                                      : CompressionOutcome::cancelledOutcome(urls_[i]));
        }
        return all;
    }

    // A file stopped before it started: reported cancelled in its turn, never started.
    void settleStopped(int index) {
        results_[index] = CompressionOutcome::cancelledOutcome(urls_[index]);
        service_.reportOutcome(settings_.onOutcome, *results_[index]);
    }

    WorkLane laneOf(const Path& url) const {
        return settings_.target ? laneOfTarget(*settings_.target) : WorkLane::forFile(url);
    }

    CompressionService& service_;
    const std::vector<Path>& urls_;
    const BatchSettings& settings_;
    const std::size_t width_;
    const std::uint64_t batch_;
    std::vector<std::optional<CompressionOutcome>> results_;
    PendingScope pending_;
    const std::stop_token stopToken_;
    const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    const std::shared_ptr<TrashFinder> trashes_ = std::make_shared<TrashFinder>();

    std::set<WorkLane::Value> busyLanes_;
    std::map<WorkLane::Value, std::deque<int>> laneQueues_;
    std::size_t waitingCount_ = 0;
    std::size_t parallelRunning_ = 0;
    std::size_t nextIndex_ = 0;
    std::unordered_map<int, Started> started_;
};

std::vector<CompressionOutcome> CompressionService::runBatch(const std::vector<Path>& urls,
                                                             const BatchSettings& settings) {
    // An empty list draws no batch number and calls no callback.
    if (urls.empty()) return {};
    return BatchRun(*this, urls, settings).run();
}

}  // namespace zorvane
