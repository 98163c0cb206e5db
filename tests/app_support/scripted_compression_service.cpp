/*
 * Records each compression or conversion call as a shared Running entry. Depending on the hold
 * flags in force when the call starts, it either returns at once or blocks the worker thread until
 * the test releases it or the task's stop token fires. All state sits under one mutex. changed_ is
 * a condition_variable_any, so one wait can also wake on a stop token. Test threads reach a call
 * by its index in calls_: they report progress and outcomes through its handlers and finish it.
 * Once run marks the call returned, those reports do nothing.
 */
#include "tests/app_support/scripted_compression_service.h"

#include <stop_token>

#include "platform/runtime/task_context.h"

namespace testing_support {

using zorvane::CompressionOutcome;

// Shared between run and the test's methods. outcomes holds, per URL position, an outcome the test
// reported through reportOutcome. held and throughStops are copied from the service's flags at the
// start of the call, so changing the flags later leaves calls that are already waiting as they
// were.
struct ScriptedCompressionService::Running {
    Call call;
    ProgressCallback onProgress;
    OutcomeCallback onOutcome;
    std::vector<std::optional<CompressionOutcome>> outcomes;  // by position
    std::stop_token stopToken;
    bool held = false;
    bool throughStops = false;
    bool released = false;
    bool returned = false;
};

ScriptedCompressionService::ScriptedCompressionService(Script script) : script_(std::move(script)) {}

// Releases every held call so that its worker stops waiting and builds its outcomes.
ScriptedCompressionService::~ScriptedCompressionService() {
    finishAll();
}

std::vector<CompressionOutcome> ScriptedCompressionService::compressWithProgress(
    const std::vector<Path>& urls, zorvane::CompressionLevel level, zorvane::CompressionEffort effort,
    bool suggestConversions, ProgressCallback onProgress, OutcomeCallback onOutcome) {
    // A compression carries no target.
    return run(Call{urls, std::nullopt, level, effort, suggestConversions}, std::move(onProgress),
               std::move(onOutcome));
}

std::vector<CompressionOutcome> ScriptedCompressionService::convert(const std::vector<Path>& urls,
                                                                    zorvane::ExportFormat target,
                                                                    ProgressCallback onProgress,
                                                                    OutcomeCallback onOutcome) {
    // A conversion carries its target with default level and effort, and never suggests
    // conversions.
    return run(Call{urls, target, {}, {}, false}, std::move(onProgress), std::move(onOutcome));
}

// Only records the URL. A held call does not react to it; only its task's stop token or finish
// ends the wait.
void ScriptedCompressionService::stop(const Path& url) {
    std::lock_guard lock(mutex_);
    stops_.push_back(url);
}

// With no script, every file gets a cancelled outcome.
CompressionOutcome ScriptedCompressionService::scripted(const Path& url) const {
    return script_ ? script_(url) : CompressionOutcome::cancelledOutcome(url);
}

std::vector<CompressionOutcome> ScriptedCompressionService::run(Call call, ProgressCallback onProgress,
                                                                OutcomeCallback onOutcome) {
    // The lock is held for the whole run, including while onOutcome is called; only the waits
    // below release it.
    std::unique_lock lock(mutex_);
    auto running = std::make_shared<Running>();
    running->outcomes.resize(call.urls.size());
    running->call = std::move(call);
    running->onProgress = std::move(onProgress);
    running->onOutcome = std::move(onOutcome);
    // Taken from the calling task, so both wasCancelled and the cancellable wait see that task's
    // cancellation.
    running->stopToken = platform::currentStopToken();
    running->held = hold_;
    running->throughStops = holdThroughStops_;
    calls_.push_back(running);
    changed_.notify_all();

    bool cancelled = false;
    // When held through stops, the call waits on released alone: cancellation is ignored and its
    // files later get the script's outcomes.
    if (running->held && running->throughStops) {
        changed_.wait(lock, [&] { return running->released; });
    } else if (running->held) {
        // The stop_token overload returns when released turns true or a stop is requested.
        // cancelled is true only in the second case.
        changed_.wait(lock, running->stopToken, [&] { return running->released; });
        cancelled = !running->released;
    }
    std::vector<CompressionOutcome> outcomes;
    // For each position, a reported outcome comes first, then a cancelled outcome, then the
    // script's outcome. Example: with urls {a, b}, a reported and the call finished, a's stored
    // outcome is returned without being reported again, while b is scripted and passed to
    // onOutcome.
    for (std::size_t i = 0; i < running->outcomes.size(); ++i) {
        const Path& url = running->call.urls[i];
        if (auto& outcome = running->outcomes[i]) {
            outcomes.push_back(*outcome);
        } else if (cancelled) {
            outcomes.push_back(CompressionOutcome::cancelledOutcome(url));
        } else {
            outcomes.push_back(scripted(url));
            if (running->onOutcome) running->onOutcome(outcomes.back());
        }
    }
    // The handlers are called under the lock, so none is called after this.
    running->returned = true;
    changed_.notify_all();
    return outcomes;
}

void ScriptedCompressionService::holdCalls(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

void ScriptedCompressionService::holdThroughStops(bool hold) {
    std::lock_guard lock(mutex_);
    holdThroughStops_ = hold;
}

bool ScriptedCompressionService::wasCancelled(std::size_t call) const {
    std::lock_guard lock(mutex_);
    return call < calls_.size() && calls_[call]->stopToken.stop_requested();
}

std::vector<ScriptedCompressionService::Call> ScriptedCompressionService::calls() const {
    std::lock_guard lock(mutex_);
    std::vector<Call> calls;
    for (const auto& running : calls_) calls.push_back(running->call);
    return calls;
}

std::size_t ScriptedCompressionService::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

// Takes no lock of its own, because calls() locks and std::mutex cannot be locked twice by one
// thread.
std::vector<std::vector<ScriptedCompressionService::Path>> ScriptedCompressionService::batches() const {
    std::vector<std::vector<Path>> batches;
    for (const auto& call : calls()) batches.push_back(call.urls);
    return batches;
}

std::vector<ScriptedCompressionService::Path> ScriptedCompressionService::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

std::size_t ScriptedCompressionService::runningCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // A call counts as running until run marks it returned, so this includes calls that are still
    // building their outcomes.
    for (const auto& running : calls_) count += running->returned ? 0 : 1;
    return count;
}

void ScriptedCompressionService::reportProgress(std::size_t call, const Path& url,
                                                const zorvane::FileCompressionProgress& progress) {
    std::lock_guard lock(mutex_);
    // Silently ignored for an index out of range, a returned call, or a call without a progress
    // handler.
    if (call >= calls_.size() || calls_[call]->returned || !calls_[call]->onProgress) return;
    calls_[call]->onProgress(url, progress);
}

void ScriptedCompressionService::reportOutcome(std::size_t call, const CompressionOutcome& outcome) {
    std::lock_guard lock(mutex_);
    if (call >= calls_.size() || calls_[call]->returned) return;
    Running& running = *calls_[call];
    // Fills only the first matching position that has no outcome yet. Example: with urls {a, a},
    // two reports of a fill positions 0 and 1; a third report reaches onOutcome but is stored
    // nowhere.
    for (std::size_t i = 0; i < running.outcomes.size(); ++i) {
        if (running.call.urls[i] != outcome.url || running.outcomes[i]) continue;
        running.outcomes[i] = outcome;
        break;
    }
    if (running.onOutcome) running.onOutcome(outcome);
}

void ScriptedCompressionService::finish(std::size_t call) {
    std::lock_guard lock(mutex_);
    if (call >= calls_.size()) return;
    // Also marks a call that was never held; that has no effect on it.
    calls_[call]->released = true;
    changed_.notify_all();
}

// Also clears hold_, so later calls do not wait. holdThroughStops_ stays as it was.
void ScriptedCompressionService::finishAll() {
    std::lock_guard lock(mutex_);
    for (const auto& running : calls_) running->released = true;
    hold_ = false;
    changed_.notify_all();
}

}  // namespace testing_support
