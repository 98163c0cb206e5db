#pragma once

// Recompression of AAC audio in M4A: the single AAC track decoded and encoded again at the level's
// bit rate, its container and track properties carried over, proven to be the same audio before
// the file replacer takes it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/audio_sample_pump.h"
#include "engine/files/file_compression_progress.h"
#include "engine/formats/video/media_time.h"
#include "engine/media/metadata_item.h"
#include "engine/media/reader.h"
#include "engine/vocabulary/codec.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

class AudioCompressor final : public MediaCompressor {
public:
    class Failure : public std::exception {
    public:
        static Failure invalid(std::string reason) { return Failure(std::move(reason)); }
        const std::string& reason() const { return reason_; }
        const char* what() const noexcept override { return reason_.c_str(); }
        bool operator==(const Failure& other) const { return reason_ == other.reason_; }

    private:
        explicit Failure(std::string reason) : reason_(std::move(reason)) {}
        std::string reason_;
    };

    // One job of the sample pump.
    using Work = AudioPumpJob;

    // What the candidate check compares of a file.
    struct Snapshot {
        double sampleRate = 0;
        std::uint32_t channels = 0;
        std::int64_t frames = 0;
        MediaTime duration;
        MediaTime timeRangeStart;
        MediaTime timeRangeDuration;
        bool enabled = false;
        std::vector<std::string> metadata;
        std::vector<std::string> trackMetadata;
        std::optional<std::string> language;
        std::optional<std::string> languageTag;
        float volume = 0;
        // The movie header's creation time, seconds since 1904; none when it holds 0. Not part of
        // equality: only an original that states one binds its candidate.
        std::optional<std::uint64_t> creationTime;

        // Numbers exactly (a rate that is not a number equals nothing), times by their own equality.
        bool operator==(const Snapshot& other) const;
    };

    bool supports(const MediaFormat& format) const override;
    // The effort has no influence.
    CodecOutput compress(const std::filesystem::path& source, const std::filesystem::path& destination,
                         CompressionLevel level, CompressionEffort effort) const override;

    // The bit rate per channel of the level.
    static std::int64_t targetPerChannel(CompressionLevel level);
    // Whether a source's estimated data rate is more than 5 % above the level's total target.
    static bool exceedsTarget(float estimatedDataRate, int channels, CompressionLevel level);
    // True when every udta box of the movie and of its tracks holds only meta boxes. Throws the box
    // reader's errors.
    static bool userDataHoldsOnlyMetadata(const std::filesystem::path& url);

    // The one queue of the pump and the decode check, "com.brimvaler.audio".
    static platform::SerialQueue& queue();
    // Runs the job on the queue: moves every sample, then finishes the writer. Throws Failure or
    // Cancelled; the source and sink are cancelled on every failure before the finish.
    static void startPump(const Work& work);
    static void pumpSamples(const Work& work);
    static void finishPump(const Work& work);

    // Returns when the candidate is audio with the original's properties, metadata and recording
    // date (where the original states one) and decodes to exactly its frames; throws Failure,
    // Cancelled, detection and read errors otherwise.
    static void validateCandidate(const std::filesystem::path& original,
                                  const std::filesystem::path& candidate);
    static Snapshot takeSnapshot(const std::filesystem::path& url);
    // "key space|key|data type|locale|value" per item, sorted.
    static std::vector<std::string> describeMetadata(const std::vector<media::MetadataItem>& items);
    static void decode(const std::filesystem::path& url,
                       const std::shared_ptr<platform::TranscodeCancellation>& token,
                       std::int64_t expectedFrames);
};

}  // namespace zorvane
