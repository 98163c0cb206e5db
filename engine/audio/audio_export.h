#pragma once

// Converting lossless audio (FLAC, WAVE, AIFF, AIFF-C) into an AAC copy in M4A beside the original,
// and extracting a video's first audio track into one: each copy is decoded in full and checked
// against what its source promised before it is placed, and the source is never changed.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/audio/audio_sample_pump.h"
#include "engine/formats/audio/lossless_audio.h"
#include "engine/media/writer.h"
#include "engine/vocabulary/compression_outcome.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane::AudioExport {

// What the source's audio promises of the copy.
struct ExpectedAudio {
    double sampleRate = 0;  // Hz
    std::uint32_t channels = 0;
    double duration = 0;  // seconds: where writing ends
    // The source movie's creation time, seconds since 1904; none when it states none (a lossless
    // file's tags give none).
    std::optional<std::uint64_t> creationTime;

    bool operator==(const ExpectedAudio&) const = default;
};

// One blocking reader-to-writer job.
using EncodeWork = AudioPumpJob;

// Each writes its copy and returns the file's outcome: converted (no ticket), a failure with an
// export failure reason, or cancelled. Never throw.
CompressionOutcome exportM4A(const std::filesystem::path& url);
CompressionOutcome extractAudio(const std::filesystem::path& url);

CompressionOutcome failedOutcome(CompressionError::ExportFailure reason, const std::filesystem::path& url,
                                 ExportFormat target);

// "com.quendalworks.brimvaler.audio-export": every pump and decoding check of the export runs
// there, one at a time, apart from recompression's queue.
platform::SerialQueue& queue();

// The AAC settings of a copy: the source's rate and channels, 80,000 bit/s per channel.
media::AudioSettings aacSettings(double sampleRate, int channels);

// Encodes the single audio track of source (mono or stereo) as AAC into an M4A at destination,
// with the source's metadata items. Throws ExportFailure (unsupportedVariant for what the copy
// cannot carry, found before any sample is read; unreadable for no duration; cannotConvert),
// Cancelled and the media layer's errors.
ExpectedAudio encode(const std::filesystem::path& source, const std::filesystem::path& destination);

// Writes the first audio track of a movie into an M4A at destination: plain AAC as stored, other
// audio (mono or stereo) encoded as AAC; the track's language, extended tag and volume and the
// movie's metadata items go with it. Throws ExportFailure (noAudioTrack, unsupportedVariant,
// unreadable for no duration, cannotConvert), Cancelled and the media layer's errors.
ExpectedAudio extractTrack(const std::filesystem::path& source, const std::filesystem::path& destination);

// The blocking job on the calling thread: moves every sample and finishes the writer. Throws
// Cancelled or ExportFailure cannotConvert; reading and writing are cancelled on every failure
// before the finish.
void pumpSamples(const EncodeWork& work);

// Proves the candidate is an M4A with the expected channels and rate (within 1 Hz) and the expected
// creation time where one is expected, that decodes to its end and lasts the expected duration
// within 0.1 s. Throws ExportFailure cannotConvert, Cancelled, and the detection's and media
// layer's errors.
void validate(const std::filesystem::path& candidate, const ExpectedAudio& expected);
// The blocking half of validate, on the calling thread.
void verifyDecoding(const std::filesystem::path& candidate, const ExpectedAudio& expected,
                    const platform::TranscodeCancellation& cancellation);

}  // namespace zorvane::AudioExport
