#pragma once

// Reads samples of an asset's tracks: stored bytes as they are (passthrough), or decoded video
// frames in presentation order, or decoded audio as interleaved float. A lossless audio file's
// track is read decoded only.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/video/media_time.h"
#include "engine/media/asset.h"
#include "platform/fs/unique_fd.h"
#include "platform/media/audio_demuxer.h"
#include "platform/media/decoder.h"

namespace zorvane::media {

struct Frame {
    std::optional<platform::media::DecodedPicture> picture;
    std::optional<platform::media::DecodedAudio> audio;
};

struct Sample {
    MediaTime presentationTime;
    MediaTime decodeTime;  // passthrough only
    MediaTime duration;
    bool sync = true;
    const FormatDescription* description = nullptr;  // the track's, alive as long as the asset
    std::vector<std::uint8_t> data;                  // passthrough: the stored bytes
    std::optional<Frame> frame;                      // decoded outputs
};

class Reader;

class TrackOutput {
public:
    virtual ~TrackOutput() = default;
    const Track& track() const { return track_; }
    // The next sample, or none at the end and after a failure (the reader's status tells).
    std::optional<Sample> copyNextSample();

protected:
    TrackOutput(Reader& reader, const Track& track);
    virtual std::optional<Sample> produce() = 0;
    // The next stored sample with its bytes, times shifted onto the presentation timeline.
    std::optional<Sample> nextStored();

    Reader& reader_;
    const Track& track_;

    // Whether the samples come from a lossless audio file's demuxer.
    bool demuxed() const { return demuxer_ != nullptr; }
    // Called by the reader as it starts; throws MediaError when the output cannot read.
    virtual void start(int fd, std::uint64_t fileLength);

private:
    friend class Reader;
    std::optional<SampleCursor> cursor_;
    std::unique_ptr<platform::media::AudioDemuxer> demuxer_;
    std::int64_t shift_ = 0;
    int fd_ = -1;
    std::uint64_t fileLength_ = 0;
};

class Reader {
public:
    enum class Status : std::uint8_t { unknown, reading, completed, failed, cancelled };

    explicit Reader(const Asset& asset) : asset_(asset) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    TrackOutput& addPassthroughOutput(const Track& track);
    TrackOutput& addVideoOutput(const Track& track, platform::media::PixelFormat format);
    TrackOutput& addAudioOutput(const Track& track);

    // Opens the file and checks every output's edit list; false (with the status failed) when
    // reading cannot start.
    bool startReading();
    void cancelReading();
    Status status() const { return status_; }
    const std::optional<std::string>& error() const { return error_; }

private:
    friend class TrackOutput;
    void fail(const std::string& text);
    void outputFinished();

    const Asset& asset_;
    std::vector<std::unique_ptr<TrackOutput>> outputs_;
    platform::fs::UniqueFd file_;
    Status status_ = Status::unknown;
    std::optional<std::string> error_;
    std::size_t finished_ = 0;
};

// The first picture of the track in presentation order. Throws MediaError and the file's errors.
platform::media::DecodedPicture decodeFirstFrame(const Track& track, platform::media::PixelFormat format);
// The first decoded audio of the track's first sample description; none when it does not decode.
// Throws the file's errors.
std::optional<platform::media::DecodedAudio> decodeFirstAudio(const Track& track);
// The same for the asset's first video track.
platform::media::DecodedPicture decodeFirstFrame(const Asset& asset, platform::media::PixelFormat format);

}  // namespace zorvane::media
