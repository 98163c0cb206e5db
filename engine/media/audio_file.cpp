/*
 * Opens a file's first sound track as an Asset and checks its first sample description for a
 * usable rate and channel count. It derives the frame length from the edit list or the media
 * duration, then starts a Reader with one audio output for that track. read() drains decoded
 * samples through held_, which keeps the interleaved floats left over from the last decoded
 * sample, so a call may ask for any frame count.
 */
#include "engine/media/audio_file.h"

#include <algorithm>
#include <cmath>

#include "platform/media/media_error.h"

namespace zorvane::media {

using platform::media::MediaError;

AudioFile::AudioFile(const std::filesystem::path& url) : asset_(Asset::open(url)) {
    const auto tracks = asset_.tracks("soun");
    if (tracks.empty()) throw MediaError("no audio track");
    track_ = tracks.front();
    // Channels as the decoder gives them, whatever the entry's field says.
    const auto& descriptions = track_->formatDescriptions();
    if (descriptions.empty() || !(descriptions.front().sampleRate > 0) || descriptions.front().channels <= 0)
        throw MediaError("the audio track has no sample description");
    sampleRate_ = descriptions.front().sampleRate;
    channels_ = descriptions.front().channels;
    // This is called only for its check: an edit list that presentationShift refuses throws here,
    // before length_ relies on the last edit.
    track_->presentationShift();  // refuses an edit list the reader cannot follow
    if (!track_->edits.empty()) {
        if (track_->movieTimescale == 0) throw MediaError("unsupported edit list");
        // The last edit's duration is in movie time; for example, 1000 units at timescale 1000 and
        // 44100 Hz give 44100 frames. Without edits the media duration in the track's own
        // timescale is used, and with neither, length stays 0.
        length_ = std::llround(static_cast<long double>(track_->edits.back().segmentDuration) * sampleRate_ /
                               track_->movieTimescale);
    } else if (track_->naturalTimeScale > 0) {
        length_ = std::llround(static_cast<long double>(track_->mediaDuration) * sampleRate_ /
                               track_->naturalTimeScale);
    }
    reader_ = std::make_unique<Reader>(asset_);
    output_ = &reader_->addAudioOutput(*track_);
    if (!reader_->startReading()) throw MediaError(reader_->error().value_or("the audio cannot be read"));
}

AudioFile::~AudioFile() = default;

double AudioFile::startSeconds() const {
    const auto start = track_->timeRange.start;
    return start.isNumeric() && start.seconds() > 0 ? start.seconds() : 0;
}

std::int64_t AudioFile::read(std::vector<float>& buffer, std::int64_t maxFrames) {
    const auto channels = static_cast<std::size_t>(channels_);
    buffer.clear();
    // channels_ is positive after the constructor, so these divisions are defined. held_ is
    // refilled only once heldFrom_ has passed its end.
    while (static_cast<std::int64_t>(buffer.size() / channels) < maxFrames) {
        if (heldFrom_ >= held_.size()) {
            held_.clear();
            heldFrom_ = 0;
            auto sample = output_->copyNextSample();
            // A stream that stops decoding (its data cut short among them) ends there.
            if (!sample) break;
            auto& audio = sample->frame->audio.value();
            if (audio.channels != channels_ || audio.sampleRate != sampleRate_)
                throw MediaError("the audio changes its rate or channels");
            held_ = std::move(audio.samples);
        }
        // wanted counts floats, not frames. For example, maxFrames 1024 in stereo with 1500 floats
        // already buffered wants 548 more; what is not taken stays in held_ for the next call.
        const auto wanted = static_cast<std::size_t>(maxFrames) * channels - buffer.size();
        const auto take = std::min(wanted, held_.size() - heldFrom_);
        buffer.insert(buffer.end(), held_.begin() + static_cast<std::ptrdiff_t>(heldFrom_),
                      held_.begin() + static_cast<std::ptrdiff_t>(heldFrom_ + take));
        heldFrom_ += take;
    }
    return static_cast<std::int64_t>(buffer.size() / channels);
}

}  // namespace zorvane::media
