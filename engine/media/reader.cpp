/*
 * Reads an asset's tracks sample by sample through per-track outputs owned by a Reader.
 * startReading opens the asset's file once, takes its length and starts each output, which sets up
 * either an audio container's demuxer or a SampleCursor over the track's sample table.
 * copyNextSample checks the reader's status, asks the output's produce for a sample, and turns a
 * thrown MediaError or system_error into the reader's failure. PassthroughOutput returns the
 * stored bytes; DecodingOutput feeds them through a Decoder and, for audio, re-buffers and trims
 * the frames to the track's edit. decodeFirstFrame and decodeFirstAudio work without a Reader,
 * each opening the file and walking its own cursor for a bounded number of packets.
 */
#include "engine/media/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "engine/formats/video/video_descriptor.h"
#include "platform/fs/regular_file.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using platform::media::Decoder;
using platform::media::MediaError;
using platform::media::PixelFormat;

// fstat's size is the bound nextStored and the first-frame readers check each sample's offset and
// size against.
std::uint64_t lengthOf(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) throw MediaError("the file cannot be read");
    return static_cast<std::uint64_t>(status.st_size);
}

class PassthroughOutput final : public TrackOutput {
public:
    PassthroughOutput(Reader& reader, const Track& track) : TrackOutput(reader, track) {}

private:
    // The base start runs first because it is what creates the demuxer that demuxed() then
    // reports.
    void start(int fd, std::uint64_t fileLength) override {
        TrackOutput::start(fd, fileLength);
        // Its packets are no samples a movie could store as they are.
        if (demuxed()) throw MediaError("a lossless audio file is read decoded only");
    }
    // Stored samples go out unchanged, with their decode times, sync flags and descriptions.
    std::optional<Sample> produce() override { return nextStored(); }
};

// Decodes stored samples in decode order and hands out what the decoder gives, which is
// presentation order. A change of sample description starts a new decoder. Audio comes out in
// buffers of up to 8192 frames holding exactly the frames the track's edit names: its media time
// skipped (an encoder's priming), cut after its duration (the padding); without an edit, the frames
// its media duration names.
// A lossless audio file gives the frames its header states, and fails when it holds fewer.
class DecodingOutput final : public TrackOutput {
public:
    DecodingOutput(Reader& reader, const Track& track, std::optional<PixelFormat> format)
        : TrackOutput(reader, track), format_(format) {}

    // The capacity of one output buffer in frames; a buffer holds this many times the channel
    // count of interleaved floats.
    static constexpr std::int64_t audioBufferFrames = 8192;

private:
    std::optional<PixelFormat> format_;  // none for audio
    std::unique_ptr<Decoder> decoder_;
    const FormatDescription* description_ = nullptr;
    std::deque<Sample> ready_;
    bool ended_ = false;
    // Audio: frames decoded so far, the edit's span of them, what was handed out, and a buffer.
    std::int64_t decodedFrames_ = 0;
    std::int64_t skipFrames_ = 0;
    std::optional<std::int64_t> frameLimit_;
    std::int64_t firstFrameTime_ = 0;
    std::int64_t deliveredFrames_ = 0;
    std::optional<platform::media::DecodedAudio> pending_;
    bool audioPlanned_ = false;

    // The edit's span in frames of the stream's rate.
    void planAudio(int rate) {
        audioPlanned_ = true;
        const auto& edits = track_.edits;
        // Rounds value·to/from to the nearest integer, so 1024 ticks of a 48000 time scale become
        // round(1024·44100/48000) = round(940.8) = 941 frames at 44100.
        const auto scaled = [](long double value, long double from, long double to) {
            return static_cast<std::int64_t>(std::llround(value * to / from));
        };
        if (edits.empty()) {
            // The media's duration names the frames: the last packet's padding is cut. A movie
            // whose header states no duration keeps every frame.
            if (track_.naturalTimeScale > 0 && (demuxed() || track_.mediaDuration > 0))
                frameLimit_ =
                    scaled(static_cast<long double>(track_.mediaDuration), track_.naturalTimeScale, rate);
            return;
        }
        // The last edit is the one that maps media; with two edits, the first only delays the
        // start.
        const auto& media = edits.back();
        // Both time scales divide in the conversions below, so a zero here would make the span
        // meaningless.
        if (track_.naturalTimeScale <= 0 || track_.movieTimescale == 0)
            throw MediaError("unsupported edit list");
        // The media time is in the track's own time scale: 2112 at a time scale of 44100, decoded
        // at 44100, skips 2112 frames.
        skipFrames_ = scaled(media.mediaTime, track_.naturalTimeScale, rate);
        // The segment duration is in the movie's time scale: 1000 at a movie time scale of 1000
        // allows 44100 frames at 44100.
        frameLimit_ = scaled(media.segmentDuration, track_.movieTimescale, rate);
        // The first edit's duration becomes the presentation time of the first handed-out frame,
        // in frames of the stream's rate.
        if (edits.size() == 2) firstFrameTime_ = scaled(edits[0].segmentDuration, track_.movieTimescale, rate);
    }

    void flushAudio() {
        if (!pending_ || pending_->samples.empty()) return;
        // samples holds interleaved values, so the frame count is its size divided by the channel
        // count.
        const auto frames = static_cast<std::int64_t>(pending_->samples.size()) / pending_->channels;
        Sample sample;
        // Times are counted from delivered frames rather than taken from the decoder, so
        // consecutive buffers abut exactly: after two full buffers the next starts at 16384 over
        // the sample rate, plus the first edit's delay.
        sample.presentationTime = MediaTime(firstFrameTime_ + deliveredFrames_, pending_->sampleRate);
        sample.duration = MediaTime(frames, pending_->sampleRate);
        sample.description = description_;
        // The decoded audio carries the same time and duration as the sample that wraps it.
        pending_->time = sample.presentationTime.value;
        pending_->duration = frames;
        sample.frame.emplace().audio.emplace(std::move(*pending_));
        pending_.reset();
        deliveredFrames_ += frames;
        ready_.push_back(std::move(sample));
    }

    // Without a frame limit audio is never complete and is decoded to the end of the stored
    // samples.
    bool audioComplete() const { return frameLimit_ && deliveredFrames_ + pendingFrames() >= *frameLimit_; }
    std::int64_t pendingFrames() const {
        return pending_ ? static_cast<std::int64_t>(pending_->samples.size()) / pending_->channels : 0;
    }

    void takeAudio(platform::media::DecodedAudio audio) {
        // An AAC description states its stream's output (SBR's rate where it signals it); other entries
        // may carry fixed values.
        const bool aac = description_->entryType == "mp4a" && description_->mediaSubType != fourCharCode(".mp3");
        // Only AAC descriptions and lossless files are held to their stated rate and channel
        // count; the others are taken as decoded.
        if ((aac || demuxed()) &&
            (audio.sampleRate != description_->sampleRate || audio.channels != description_->channels))
            throw MediaError("the audio decodes to another rate or channel count than its description");
        // The span is planned once, with the first decoded buffer's rate, since the edit is
        // converted into frames of that rate.
        if (!audioPlanned_) planAudio(audio.sampleRate);
        // A buffer holds one rate and channel count, so a change flushes what is pending before
        // new frames go in.
        if (pending_ && (pending_->sampleRate != audio.sampleRate || pending_->channels != audio.channels))
            flushAudio();
        const auto channels = static_cast<std::int64_t>(audio.channels);
        const auto frames = static_cast<std::int64_t>(audio.samples.size()) / channels;
        // The frames of this buffer that still fall in the skipped span: with 2112 to skip and
        // buffers of 1024, the first two buffers give from = 1024 (all skipped) and the third
        // gives from = 64.
        std::int64_t from = std::clamp<std::int64_t>(skipFrames_ - decodedFrames_, 0, frames);
        decodedFrames_ += frames;
        std::int64_t to = frames;
        // The end is capped at what the limit still allows after delivered and pending frames, and
        // never below from.
        if (frameLimit_) to = std::min(to, from + std::max<std::int64_t>(*frameLimit_ - deliveredFrames_ - pendingFrames(), 0));
        // Frames are copied in pieces that fill the pending buffer; each full buffer is flushed at
        // once, so a pending buffer is never above 8192 frames.
        while (from < to) {
            if (!pending_) {
                pending_.emplace();
                pending_->sampleRate = audio.sampleRate;
                pending_->channels = audio.channels;
                pending_->samples.reserve(static_cast<std::size_t>(audioBufferFrames * channels));
            }
            const auto take = std::min(to - from, audioBufferFrames - pendingFrames());
            pending_->samples.insert(pending_->samples.end(), audio.samples.begin() + from * channels,
                                     audio.samples.begin() + (from + take) * channels);
            from += take;
            if (pendingFrames() >= audioBufferFrames) flushAudio();
        }
    }

    // Takes everything the decoder has ready now; audio goes through the re-buffering, pictures
    // become samples of their own.
    void drain() {
        if (!format_) {
            while (auto audio = decoder_->receiveAudio()) takeAudio(std::move(*audio));
            return;
        }
        const auto scale = track_.naturalTimeScale;
        while (auto picture = decoder_->receivePicture(*format_)) {
            Sample sample;
            // Picture times are read in the track's natural time scale, the one the decoder was
            // configured with.
            sample.presentationTime = MediaTime(picture->time, scale);
            sample.duration = MediaTime(picture->duration, scale);
            sample.description = description_;
            sample.frame.emplace().picture = std::move(picture);
            ready_.push_back(std::move(sample));
        }
    }

    std::optional<Sample> produce() override {
        // A lossless file's length is its header's, whether or not anything decodes.
        if (!format_ && !audioPlanned_ && demuxed()) planAudio(track_.naturalTimeScale);
        // Stored samples are fed until at least one sample is ready or the input is exhausted.
        while (ready_.empty() && !ended_) {
            // Audio past the edit's end is not decoded.
            auto stored = format_ || !audioComplete() ? nextStored() : std::nullopt;
            // At the end of the input or at a change of sample description, the current decoder is
            // finished and drained so the frames it still holds are not lost.
            if (!stored || (description_ != nullptr && stored->description != description_)) {
                if (decoder_) {
                    decoder_->finish();
                    drain();
                    decoder_.reset();
                }
                // A partial last buffer is handed out only here, at the end.
                if (!stored) {
                    flushAudio();
                    ended_ = true;
                    break;
                }
            }
            // A decoder is created for the first sample and after each change of description,
            // configured from that description.
            if (!decoder_) {
                description_ = stored->description;
                decoder_ =
                    std::make_unique<Decoder>(description_->decoderConfiguration(track_.naturalTimeScale));
            }
            // Times go to the decoder as integers of the track's natural time scale.
            decoder_->send(stored->data, stored->presentationTime.value, stored->decodeTime.value,
                           stored->duration.value, stored->sync);
            drain();
        }
        if (ready_.empty()) {
            // This throw reaches copyNextSample, which records it as the reader's failure.
            if (demuxed() && frameLimit_ && deliveredFrames_ < *frameLimit_)
                throw MediaError("the audio ends before its stated length");
            return std::nullopt;
        }
        auto sample = std::move(ready_.front());
        ready_.pop_front();
        return sample;
    }
};

}  // namespace

// The reader and track are held by reference and must outlive the output.
TrackOutput::TrackOutput(Reader& reader, const Track& track) : reader_(reader), track_(track) {}

void TrackOutput::start(int fd, std::uint64_t fileLength) {
    fd_ = fd;
    fileLength_ = fileLength;
    // An asset with an audio container reads through the demuxer; no cursor or presentation shift
    // is set up then.
    if (const auto& container = reader_.asset_.audioContainer()) {
        demuxer_ = std::make_unique<platform::media::AudioDemuxer>(fd, *container);
        return;
    }
    shift_ = track_.presentationShift();
    // The cursor is given the samples and the number of stored format descriptions.
    cursor_.emplace(track_.samples, track_.storedFormatDescriptions().size());
}

std::optional<Sample> TrackOutput::copyNextSample() {
    // After completion, failure or cancellation every output returns none without reading.
    if (reader_.status_ != Reader::Status::reading) return std::nullopt;
    try {
        auto sample = produce();
        // The first none from produce counts this output as finished.
        if (!sample) reader_.outputFinished();
        return sample;
    } catch (const MediaError& error) {
        reader_.fail(error.what());
    } catch (const std::system_error& error) {
        reader_.fail(error.what());
    }
    return std::nullopt;
}

// nextStored returns none at the end; a bad location throws MediaError.
std::optional<Sample> TrackOutput::nextStored() {
    // Demuxed packets have no separate decode time or description index: decode time equals
    // presentation time and the first stored description is used.
    if (demuxer_) {
        auto packet = demuxer_->nextPacket();
        if (!packet) return std::nullopt;
        const auto scale = track_.naturalTimeScale;
        Sample sample;
        sample.presentationTime = MediaTime(packet->time, scale);
        sample.decodeTime = sample.presentationTime;
        sample.duration = MediaTime(packet->duration, scale);
        sample.description = &track_.storedFormatDescriptions().front();
        sample.data = std::move(packet->data);
        return sample;
    }
    const auto location = cursor_->next();
    if (!location) return std::nullopt;
    // Comparing the size with the length minus the offset, after checking the offset, keeps the
    // sum from overflowing.
    if (location->offset > fileLength_ || location->size > fileLength_ - location->offset) {
        throw MediaError("a sample lies outside the file");
    }
    const auto scale = track_.naturalTimeScale;
    Sample sample;
    // The track's presentation shift moves decode and presentation times by the same amount.
    sample.decodeTime = MediaTime(location->decodeTime + shift_, scale);
    sample.presentationTime = MediaTime(location->decodeTime + location->compositionOffset + shift_, scale);
    sample.duration = MediaTime(location->duration, scale);
    sample.sync = location->sync;
    sample.description = &track_.storedFormatDescriptions()[location->descriptionIndex];
    sample.data.resize(location->size);
    // A short read means the file ends before the sample does.
    if (platform::fs::readUpToAt(fd_, sample.data.data(), sample.data.size(), location->offset) !=
        location->size) {
        throw MediaError("a sample lies outside the file");
    }
    return sample;
}

TrackOutput& Reader::addPassthroughOutput(const Track& track) {
    return *outputs_.emplace_back(std::make_unique<PassthroughOutput>(*this, track));
}

TrackOutput& Reader::addVideoOutput(const Track& track, PixelFormat format) {
    return *outputs_.emplace_back(std::make_unique<DecodingOutput>(*this, track, format));
}

TrackOutput& Reader::addAudioOutput(const Track& track) {
    return *outputs_.emplace_back(std::make_unique<DecodingOutput>(*this, track, std::nullopt));
}

bool Reader::startReading() {
    // Reading starts at most once; later calls return false.
    if (status_ != Status::unknown) return false;
    // The status is set before the file opens so that fail, called on any error below, leaves it
    // failed.
    status_ = Status::reading;
    try {
        file_ = platform::fs::openRegularFile(asset_.url());
        const auto length = lengthOf(file_.get());
        for (const auto& output : outputs_) output->start(file_.get(), length);
    } catch (const MediaError& error) {
        fail(error.what());
    } catch (const std::system_error& error) {
        fail(error.what());
    }
    // A reader without outputs has nothing to read and completes at once.
    if (status_ == Status::reading && outputs_.empty()) status_ = Status::completed;
    return status_ != Status::failed;
}

void Reader::cancelReading() {
    // A completed or failed reader keeps its status.
    if (status_ == Status::reading || status_ == Status::unknown) status_ = Status::cancelled;
}

void Reader::fail(const std::string& text) {
    status_ = Status::failed;
    error_ = text;
}

void Reader::outputFinished() {
    // The reader completes once the count of finished calls reaches the number of outputs.
    if (++finished_ >= outputs_.size() && status_ == Status::reading) status_ = Status::completed;
}

// Reads with its own file and cursor, independent of any Reader.
platform::media::DecodedPicture decodeFirstFrame(const Track& track, PixelFormat format) {
    const auto& descriptions = track.storedFormatDescriptions();
    SampleCursor cursor(track.samples, descriptions.size());
    const auto file = platform::fs::openRegularFile(track.shared_->file);
    const auto length = lengthOf(file.get());
    const auto shift = track.presentationShift();
    std::unique_ptr<Decoder> decoder;
    const FormatDescription* description = nullptr;
    std::optional<platform::media::DecodedPicture> earliest;
    // A decoder holds back frames until it has seen enough to reorder: the first frame out is the
    // first in presentation order. A stream that gives nothing for many packets is not read to its end.
    constexpr int packetLimit = 256;
    int packets = 0;
    while (const auto location = cursor.next()) {
        // At most 256 packets are sent before giving up.
        if (++packets > packetLimit) break;
        const auto* entry = &descriptions[location->descriptionIndex];
        // Only the first sample description's samples are used; a change ends the search.
        if (description != nullptr && entry != description) break;
        if (!decoder) {
            description = entry;
            decoder = std::make_unique<Decoder>(entry->decoderConfiguration(track.naturalTimeScale));
            if (!decoder->isVideo()) throw MediaError("not a video track");
        }
        if (location->offset > length || location->size > length - location->offset) {
            throw MediaError("a sample lies outside the file");
        }
        std::vector<std::uint8_t> data(location->size);
        if (platform::fs::readUpToAt(file.get(), data.data(), data.size(), location->offset) != data.size()) {
            throw MediaError("a sample lies outside the file");
        }
        // Presentation and decode times both carry the track's presentation shift.
        decoder->send(data, location->decodeTime + location->compositionOffset + shift,
                      location->decodeTime + shift, location->duration, location->sync);
        // The first picture the decoder gives is the first in presentation order.
        if (auto picture = decoder->receivePicture(format)) return std::move(*picture);
    }
    // Finishing makes the decoder give up the frames it held back for reordering.
    if (decoder) {
        decoder->finish();
        if (auto picture = decoder->receivePicture(format)) return std::move(*picture);
    }
    throw MediaError("the video has no frame");
}

// Unlike decodeFirstFrame, bad locations and short reads end the search, and MediaError becomes
// none; errors from opening the file or taking its length still propagate.
std::optional<platform::media::DecodedAudio> decodeFirstAudio(const Track& track) {
    const auto& descriptions = track.storedFormatDescriptions();
    SampleCursor cursor(track.samples, descriptions.size());
    const auto file = platform::fs::openRegularFile(track.shared_->file);
    const auto length = lengthOf(file.get());
    std::unique_ptr<Decoder> decoder;
    const FormatDescription* description = nullptr;
    // A decoder gives its first audio within a few packets; a stream that does not is not read on.
    constexpr int packetLimit = 32;
    try {
        for (int packets = 0; packets < packetLimit; ++packets) {
            const auto location = cursor.next();
            if (!location) break;
            const auto* entry = &descriptions[location->descriptionIndex];
            if (description != nullptr && entry != description) break;
            if (!decoder) {
                description = entry;
                decoder = std::make_unique<Decoder>(entry->decoderConfiguration(track.naturalTimeScale));
                // A video description has no audio to give.
                if (decoder->isVideo()) return std::nullopt;
            }
            if (location->offset > length || location->size > length - location->offset) break;
            std::vector<std::uint8_t> data(location->size);
            if (platform::fs::readUpToAt(file.get(), data.data(), data.size(), location->offset) !=
                data.size())
                break;
            // The decode time is sent as both times, without the presentation shift.
            decoder->send(data, location->decodeTime, location->decodeTime, location->duration,
                          location->sync);
            if (auto audio = decoder->receiveAudio()) return audio;
        }
        if (decoder) {
            decoder->finish();
            return decoder->receiveAudio();
        }
    } catch (const MediaError&) {
    }
    return std::nullopt;
}

// The asset's first "vide" track; an asset without one throws.
platform::media::DecodedPicture decodeFirstFrame(const Asset& asset, PixelFormat format) {
    const auto video = asset.tracks("vide");
    if (video.empty()) throw MediaError("no video track");
    return decodeFirstFrame(*video.front(), format);
}

}  // namespace zorvane::media
