#pragma once

// A sample source and sink for the pump's tests that do what each case sets.

#include <functional>
#include <optional>
#include <vector>

#include "engine/audio/audio_sample_pump.h"

namespace zorvane::testing_fakes {

struct FakeSource final : AudioSampleSource {
    bool starts = true, completes = true;
    int samples = 3;
    std::vector<double> times{0, 1, 2};
    bool cancelled = false;
    bool startReading() override { return starts; }
    void cancelReading() override { cancelled = true; }
    std::optional<media::Sample> copyNextSample() override {
        if (samples == 0) return std::nullopt;
        media::Sample sample;
        sample.presentationTime =
            MediaTime(static_cast<std::int64_t>(times[times.size() - samples] * 1000), 1000);
        --samples;
        return sample;
    }
    bool hasCompleted() const override { return completes; }
};

struct FakeSink final : AudioSampleSink {
    bool starts = true, ready = true, writing = true, accepts = true, completes = true;
    std::function<void()> onFinish;
    bool cancelled = false, finishRequested = false;
    bool startWriting() override { return starts; }
    void startSession(MediaTime) override {}
    bool isReadyForMoreMediaData() const override { return ready; }
    bool isWriting() const override { return writing; }
    bool appendSample(const media::Sample&) override { return accepts; }
    void markAsFinished() override {}
    void endSession(MediaTime) override {}
    void finishWriting() override {
        finishRequested = true;
        if (onFinish) onFinish();
    }
    bool hasCompleted() const override { return completes; }
    void cancelWriting() override { cancelled = true; }
};

}  // namespace zorvane::testing_fakes
