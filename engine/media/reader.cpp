#include "engine/media/reader.h"

#include <sys/stat.h>

#include "platform/fs/regular_file.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using platform::media::Decoder;
using platform::media::MediaError;
using platform::media::PixelFormat;

std::uint64_t lengthOf(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) throw MediaError("the file cannot be read");
    return static_cast<std::uint64_t>(status.st_size);
}

class PassthroughOutput final : public TrackOutput {
public:
    PassthroughOutput(Reader& reader, const Track& track) : TrackOutput(reader, track) {}

private:
    std::optional<Sample> produce() override { return nextStored(); }
};

// Decodes stored samples in decode order and hands out what the decoder gives, which is
// presentation order. A change of sample description starts a new decoder.
class DecodingOutput final : public TrackOutput {
public:
    DecodingOutput(Reader& reader, const Track& track, std::optional<PixelFormat> format)
        : TrackOutput(reader, track), format_(format) {}

private:
    std::optional<PixelFormat> format_;  // none for audio
    std::unique_ptr<Decoder> decoder_;
    const FormatDescription* description_ = nullptr;
    std::deque<Sample> ready_;
    bool ended_ = false;

    void drain() {
        const auto scale = track_.naturalTimeScale;
        while (true) {
            Frame frame;
            std::int64_t time = 0, duration = 0;
            if (format_) {
                auto picture = decoder_->receivePicture(*format_);
                if (!picture) return;
                time = picture->time;
                duration = picture->duration;
                frame.picture = std::move(picture);
            } else {
                auto audio = decoder_->receiveAudio();
                if (!audio) return;
                time = audio->time;
                duration = audio->duration;
                frame.audio = std::move(audio);
            }
            Sample sample;
            sample.presentationTime = MediaTime(time, scale);
            sample.duration = MediaTime(duration, scale);
            sample.description = description_;
            sample.frame = std::move(frame);
            ready_.push_back(std::move(sample));
        }
    }

    std::optional<Sample> produce() override {
        while (ready_.empty() && !ended_) {
            auto stored = nextStored();
            if (!stored || (description_ != nullptr && stored->description != description_)) {
                if (decoder_) {
                    decoder_->finish();
                    drain();
                    decoder_.reset();
                }
                if (!stored) {
                    ended_ = true;
                    break;
                }
            }
            if (!decoder_) {
                description_ = stored->description;
                decoder_ =
                    std::make_unique<Decoder>(description_->decoderConfiguration(track_.naturalTimeScale));
            }
            decoder_->send(stored->data, stored->presentationTime.value, stored->decodeTime.value,
                           stored->duration.value, stored->sync);
            drain();
        }
        if (ready_.empty()) return std::nullopt;
        auto sample = std::move(ready_.front());
        ready_.pop_front();
        return sample;
    }
};

}  // namespace

TrackOutput::TrackOutput(Reader& reader, const Track& track) : reader_(reader), track_(track) {}

void TrackOutput::start(int fd, std::uint64_t fileLength) {
    shift_ = track_.presentationShift();
    cursor_.emplace(track_.samples, track_.storedFormatDescriptions().size());
    fd_ = fd;
    fileLength_ = fileLength;
}

std::optional<Sample> TrackOutput::copyNextSample() {
    if (reader_.status_ != Reader::Status::reading) return std::nullopt;
    try {
        auto sample = produce();
        if (!sample) reader_.outputFinished();
        return sample;
    } catch (const MediaError& error) {
        reader_.fail(error.what());
    } catch (const std::system_error& error) {
        reader_.fail(error.what());
    }
    return std::nullopt;
}

std::optional<Sample> TrackOutput::nextStored() {
    const auto location = cursor_->next();
    if (!location) return std::nullopt;
    if (location->offset > fileLength_ || location->size > fileLength_ - location->offset) {
        throw MediaError("a sample lies outside the file");
    }
    const auto scale = track_.naturalTimeScale;
    Sample sample;
    sample.decodeTime = MediaTime(location->decodeTime + shift_, scale);
    sample.presentationTime = MediaTime(location->decodeTime + location->compositionOffset + shift_, scale);
    sample.duration = MediaTime(location->duration, scale);
    sample.sync = location->sync;
    sample.description = &track_.storedFormatDescriptions()[location->descriptionIndex];
    sample.data.resize(location->size);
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
    if (status_ != Status::unknown) return false;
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
    if (status_ == Status::reading && outputs_.empty()) status_ = Status::completed;
    return status_ != Status::failed;
}

void Reader::cancelReading() {
    if (status_ == Status::reading || status_ == Status::unknown) status_ = Status::cancelled;
}

void Reader::fail(const std::string& text) {
    status_ = Status::failed;
    error_ = text;
}

void Reader::outputFinished() {
    if (++finished_ >= outputs_.size() && status_ == Status::reading) status_ = Status::completed;
}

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
        if (++packets > packetLimit) break;
        const auto* entry = &descriptions[location->descriptionIndex];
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
        decoder->send(data, location->decodeTime + location->compositionOffset + shift,
                      location->decodeTime + shift, location->duration, location->sync);
        if (auto picture = decoder->receivePicture(format)) return std::move(*picture);
    }
    if (decoder) {
        decoder->finish();
        if (auto picture = decoder->receivePicture(format)) return std::move(*picture);
    }
    throw MediaError("the video has no frame");
}

platform::media::DecodedPicture decodeFirstFrame(const Asset& asset, PixelFormat format) {
    const auto video = asset.tracks("vide");
    if (video.empty()) throw MediaError("no video track");
    return decodeFirstFrame(*video.front(), format);
}

}  // namespace zorvane::media
