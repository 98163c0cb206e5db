#pragma once

// The blocking loop every audio job of the engine runs on its queue: samples move one at a time
// from a reader's output to a writer's input, progress follows their times, a stop ends the loop
// within one pass, and the writer is finished. Also the full decode of a written file that each
// job's check runs.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video/media_time.h"
#include "engine/media/audio_file.h"
#include "engine/media/reader.h"
#include "engine/media/writer.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

// What the sample pump uses of a reader and its track output.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual bool startReading() = 0;
    virtual void cancelReading() = 0;
    virtual std::optional<media::Sample> copyNextSample() = 0;
    virtual bool hasCompleted() const = 0;
};

// What the sample pump uses of a writer and its input.
class AudioSampleSink {
public:
    virtual ~AudioSampleSink() = default;
    virtual bool startWriting() = 0;
    virtual void startSession(MediaTime time) = 0;
    virtual bool isReadyForMoreMediaData() const = 0;
    virtual bool isWriting() const = 0;
    virtual bool appendSample(const media::Sample& sample) = 0;
    virtual void markAsFinished() = 0;
    virtual void endSession(MediaTime time) = 0;
    virtual void finishWriting() = 0;
    virtual bool hasCompleted() const = 0;
    virtual void cancelWriting() = 0;
};

// A media reader with the one output the job reads.
class ReaderSampleSource final : public AudioSampleSource {
public:
    ReaderSampleSource(media::Reader& reader, media::TrackOutput& output)
        : reader_(reader), output_(output) {}
    bool startReading() override { return reader_.startReading(); }
    void cancelReading() override { reader_.cancelReading(); }
    std::optional<media::Sample> copyNextSample() override { return output_.copyNextSample(); }
    bool hasCompleted() const override { return reader_.status() == media::Reader::Status::completed; }

private:
    media::Reader& reader_;
    media::TrackOutput& output_;
};

// A media writer with the one input the job writes.
class WriterSampleSink final : public AudioSampleSink {
public:
    WriterSampleSink(media::Writer& writer, media::WriterInput& input) : writer_(writer), input_(input) {}
    bool startWriting() override { return writer_.startWriting(); }
    void startSession(MediaTime time) override { writer_.startSession(time); }
    bool isReadyForMoreMediaData() const override { return input_.isReadyForMoreMediaData(); }
    bool isWriting() const override { return writer_.status() == media::Writer::Status::writing; }
    bool appendSample(const media::Sample& sample) override { return input_.appendSample(sample); }
    void markAsFinished() override { input_.markAsFinished(); }
    void endSession(MediaTime time) override { writer_.endSession(time); }
    void finishWriting() override { writer_.finishWriting(); }
    bool hasCompleted() const override { return writer_.status() == media::Writer::Status::completed; }
    void cancelWriting() override { writer_.cancelWriting(); }

private:
    media::Writer& writer_;
    media::WriterInput& input_;
};

// One job of the pump.
struct AudioPumpJob {
    AudioSampleSource* source = nullptr;
    AudioSampleSink* sink = nullptr;
    MediaTime duration;  // ends the session; the denominator of progress
    std::shared_ptr<platform::TranscodeCancellation> cancellation;
    FileCompressionProgress::ReporterRef report;
};

// The error a job's owner gives for each of the pump's reasons.
using AudioPumpFailure = std::exception_ptr (*)(const char* reason);

// Moves every sample, then asks the writer to finish. Throws Cancelled or the failure's error for
// "Couldn't start audio encoding", "Couldn't decode all audio samples", "Couldn't write audio
// sample" or "Audio writing stopped"; reading and writing are cancelled first.
void pumpAudioSamples(const AudioPumpJob& job, AudioPumpFailure failure);
// After the writer finished: Cancelled when the job was stopped meanwhile, the failure's error for
// "Couldn't finish audio writing" when the writer did not complete.
void finishAudioPump(const AudioPumpJob& job, AudioPumpFailure failure);

// The frames of a decoded file, read from start to end in chunks of 8192 into one buffer, the stop
// flag checked before each chunk. None when a chunk gives nothing before the declared end. Throws
// Cancelled, std::bad_alloc when the buffer cannot be had, and the file's read errors.
std::optional<std::int64_t> decodeEveryFrame(media::AudioFile& file,
                                             const platform::TranscodeCancellation& token);

}  // namespace zorvane
