#include "engine/audio/audio_sample_pump.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

constexpr std::int64_t decodeChunkFrames = 8192;

// Ends the job with the error after cancelling both sides.
[[noreturn]] void fail(const AudioPumpJob& job, std::exception_ptr error) {
    job.source->cancelReading();
    job.sink->cancelWriting();
    std::rethrow_exception(error);
}

void failIfStopped(const AudioPumpJob& job) {
    if (job.cancellation->isStopped()) fail(job, std::make_exception_ptr(platform::Cancelled()));
}

void reportProgress(const AudioPumpJob& job, MediaTime time, double total) {
    if (!job.report || !*job.report) return;
    double fraction = time.seconds() / total;
    if (!(fraction >= 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    (*job.report)(FileCompressionProgress{FileCompressionProgress::Stage::encoding, fraction});
}

}  // namespace

void pumpAudioSamples(const AudioPumpJob& job, AudioPumpFailure failure) {
    failIfStopped(job);
    if (!job.sink->startWriting() || !job.source->startReading())
        fail(job, failure("Couldn't start audio encoding"));
    job.sink->startSession(MediaTime(0, 1));
    failIfStopped(job);
    // A vanishing duration would turn every fraction into 1 or nothing.
    const double total = std::max(job.duration.seconds(), 0.001);
    while (true) {
        if (job.sink->isReadyForMoreMediaData()) {
            auto sample = job.source->copyNextSample();
            if (!sample) {
                if (!job.source->hasCompleted()) fail(job, failure("Couldn't decode all audio samples"));
                job.sink->markAsFinished();
                job.sink->endSession(job.duration);
                job.sink->finishWriting();
                return;
            }
            if (!job.sink->appendSample(*sample)) fail(job, failure("Couldn't write audio sample"));
            reportProgress(job, sample->presentationTime, total);
        } else {
            if (!job.sink->isWriting()) fail(job, failure("Audio writing stopped"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        failIfStopped(job);
    }
}

void finishAudioPump(const AudioPumpJob& job, AudioPumpFailure failure) {
    // A stop wins over a writer that completed.
    job.cancellation->throwIfStopped();
    if (!job.sink->hasCompleted()) std::rethrow_exception(failure("Couldn't finish audio writing"));
}

std::optional<std::int64_t> decodeEveryFrame(media::AudioFile& file,
                                             const platform::TranscodeCancellation& token) {
    std::vector<float> buffer;
    buffer.reserve(static_cast<std::size_t>(decodeChunkFrames * file.channels()));
    std::int64_t position = 0;
    while (position < file.length()) {
        token.throwIfStopped();
        const auto read = file.read(buffer, std::min(file.length() - position, decodeChunkFrames));
        if (read == 0) return std::nullopt;
        position += read;
    }
    return position;
}

}  // namespace zorvane
