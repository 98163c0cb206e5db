#pragma once

// A file's first audio track read as PCM frames from start to end: the frames its edit names, in
// interleaved float at the stream's own rate and channel count.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/media/asset.h"
#include "engine/media/reader.h"

namespace zorvane::media {

class AudioFile {
public:
    // Throws MediaError (no audio track, an edit list it cannot follow), the asset's errors and the
    // file's read errors.
    explicit AudioFile(const std::filesystem::path& url);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    double sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    // The frames the edit names (its duration at the sample rate, rounded to nearest); every
    // frame of the track without an edit.
    std::int64_t length() const { return length_; }
    // Where the track starts on the movie's timeline (an empty edit first), in seconds.
    double startSeconds() const;

    // Up to maxFrames frames into buffer (resized to what was read); the count read, 0 at the end.
    // A stream that stops decoding, or whose data is cut short, ends where it stops.
    std::int64_t read(std::vector<float>& buffer, std::int64_t maxFrames);

private:
    Asset asset_;
    const Track* track_ = nullptr;
    std::unique_ptr<Reader> reader_;
    TrackOutput* output_ = nullptr;
    double sampleRate_ = 0;
    int channels_ = 0;
    std::int64_t length_ = 0;
    std::vector<float> held_;  // decoded and not yet read
    std::size_t heldFrom_ = 0;
};

}  // namespace zorvane::media
