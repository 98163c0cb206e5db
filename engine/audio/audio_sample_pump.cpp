#include <chrono>
#include <cmath>
#include <thread>

#include "engine/audio/audio_compressor.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Failure = AudioCompressor::Failure;

// Ends the job with the error after cancelling both sides.
[[noreturn]] void fail(const AudioCompressor::Work& work, std::exception_ptr error) {
    work.source->cancelReading();
    work.sink->cancelWriting();
    std::rethrow_exception(error);
}

[[noreturn]] void fail(const AudioCompressor::Work& work, const std::string& reason) {
    fail(work, std::make_exception_ptr(Failure::invalid(reason)));
}

void failIfStopped(const AudioCompressor::Work& work) {
    if (work.cancellation->isStopped()) fail(work, std::make_exception_ptr(platform::Cancelled()));
}

}  // namespace

platform::SerialQueue& AudioCompressor::queue() {
    static auto* made = new platform::SerialQueue("com.brimvaler.audio");
    return *made;
}

void AudioCompressor::startPump(const Work& work) {
    queue().run([&] {
        pumpSamples(work);
        finishPump(work);
    });
}

void AudioCompressor::pumpSamples(const Work& work) {
    failIfStopped(work);
    if (!work.sink->startWriting() || !work.source->startReading())
        fail(work, "Couldn't start audio encoding");
    work.sink->startSession(MediaTime(0, 1));
    failIfStopped(work);
    const double total = work.duration.seconds();
    while (true) {
        if (work.sink->isReadyForMoreMediaData()) {
            auto sample = work.source->copyNextSample();
            if (!sample) {
                if (!work.source->hasCompleted()) fail(work, "Couldn't decode all audio samples");
                work.sink->markAsFinished();
                work.sink->endSession(work.duration);
                work.sink->finishWriting();
                return;
            }
            if (!work.sink->appendSample(*sample)) fail(work, "Couldn't write audio sample");
            if (work.report && *work.report) {
                double fraction = sample->presentationTime.seconds() / total;
                if (!(fraction >= 0)) fraction = 0;
                if (fraction > 1) fraction = 1;
                (*work.report)(FileCompressionProgress{FileCompressionProgress::Stage::encoding, fraction});
            }
        } else {
            if (!work.sink->isWriting()) fail(work, "Audio writing stopped");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        failIfStopped(work);
    }
}

void AudioCompressor::finishPump(const Work& work) {
    // A stop wins over a writer that completed.
    work.cancellation->throwIfStopped();
    if (!work.sink->hasCompleted()) throw Failure::invalid("Couldn't finish audio writing");
}

}  // namespace zorvane
