#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>

#include "engine/formats/video/video_descriptor.h"
#include "engine/video/export/video_export.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;
using media::Track;
using media::WriterInput;

constexpr std::array<std::uint32_t, 5> copiedVideoCodes{fourCharCode("avc1"), fourCharCode("hvc1"),
                                                        fourCharCode("mp4v"), fourCharCode("vp09"),
                                                        fourCharCode("av01")};
constexpr std::array<std::uint32_t, 3> copiedAudioCodes{fourCharCode("aac "), fourCharCode(".mp3"),
                                                        fourCharCode("alac")};

template <std::size_t N>
bool contains(const std::array<std::uint32_t, N>& codes, std::uint32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A side of the natural size as a whole number, halves away from zero; none beyond what the
// encoder takes.
std::optional<std::int64_t> encodedSide(double side) {
    const double rounded = std::round(std::fabs(side));
    if (!std::isfinite(rounded) || rounded > static_cast<double>(VideoExport::largestEncodedSide))
        return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

std::shared_ptr<WriterInput> copiedInput(const Track& track, const media::FormatDescription& description) {
    auto input = std::make_shared<WriterInput>(track.mediaType, description);
    if (track.mediaType == "vide") {
        input->setTransform(track.preferredTransform);
        input->setNaturalSize(track.naturalSize);
        input->setMediaTimeScale(track.naturalTimeScale);
    } else if (track.mediaType == "soun") {
        input->setPreferredVolume(track.preferredVolume);
    } else {
        input->setMediaTimeScale(track.naturalTimeScale);
    }
    return input;
}

std::shared_ptr<WriterInput> reencodedVideoInput(const Track& track,
                                                 const media::FormatDescription& description) {
    // HDR video is only ever copied.
    if (track.containsHDRVideo()) throw Failure(Failure::highDynamicRange);
    // The stored picture keeps its size and pixel shape; the track header keeps the display size.
    const auto [pictureWidth, pictureHeight] = description.pictureSize();
    const bool stored = pictureWidth > 0 && pictureHeight > 0;
    const auto width = encodedSide(stored ? pictureWidth : track.naturalSize.width);
    const auto height = encodedSide(stored ? pictureHeight : track.naturalSize.height);
    if (!width || !height || *width <= 0 || *height <= 0) throw Failure(Failure::unsupportedVariant);
    const double rate = track.nominalFrameRate;
    const double frameRate = std::isfinite(rate) && rate > 0 ? rate : 30.0;
    media::VideoSettings settings;
    settings.codec = "avc1";
    settings.width = static_cast<int>(*width);
    settings.height = static_cast<int>(*height);
    settings.averageBitRate = VideoExport::remuxVideoBitRate(*width, *height, frameRate);
    settings.expectedFrameRate = frameRate;
    settings.threads = platform::activeProcessorCount();
    // Frames are decoded in the source's matrix, to video range: the stream says which, so that the
    // picture does not change colour.
    settings.colorPrimaries = description.colorPrimaries;
    settings.transferFunction = description.transferFunction;
    settings.ycbcrMatrix = description.ycbcrMatrix;
    settings.pixelAspect = description.pixelAspect();
    auto input = std::make_shared<WriterInput>(std::move(settings));
    input->setTransform(track.preferredTransform);
    input->setNaturalSize(track.naturalSize);
    return input;
}

std::shared_ptr<WriterInput> reencodedAudioInput(const Track& track,
                                                 const media::FormatDescription& description) {
    if (description.channels < 1 || description.channels > 2 || !std::isfinite(description.sampleRate) ||
        description.sampleRate <= 0) {
        throw Failure(Failure::unsupportedVariant);
    }
    // AAC at the source's rate and channels, 80,000 bit/s a channel; a rate the encoder does not
    // take refuses the file.
    const media::AudioSettings settings{description.sampleRate, description.channels,
                                        std::int64_t{description.channels} * 80'000};
    if (!media::canApply(media::FileType::mp4, settings)) throw Failure(Failure::unsupportedVariant);
    auto input = std::make_shared<WriterInput>(settings);
    input->setPreferredVolume(track.preferredVolume);
    return input;
}

struct Remux {
    const media::Asset& asset;
    media::Reader& reader;
    media::Writer& writer;
    std::map<std::uint32_t, std::shared_ptr<WriterInput>> inputs;
    std::vector<VideoExport::Pair> pairs;

    void addTrack(const Track& track) {
        const auto& descriptions = track.formatDescriptions();
        if (descriptions.empty()) throw Failure(Failure::unsupportedVariant);
        const auto& first = descriptions.front();
        std::shared_ptr<WriterInput> input;
        media::TrackOutput* (*makeOutput)(media::Reader&, const Track&) = nullptr;
        if (VideoExport::canPassThrough(track, first)) {
            input = copiedInput(track, first);
            makeOutput = [](media::Reader& r, const Track& t) { return &r.addPassthroughOutput(t); };
        } else if (track.mediaType == "vide") {
            input = reencodedVideoInput(track, first);
            makeOutput = [](media::Reader& r, const Track& t) {
                return &r.addVideoOutput(t, platform::media::PixelFormat::yuv420Planar8);
            };
        } else if (track.mediaType == "soun") {
            input = reencodedAudioInput(track, first);
            makeOutput = [](media::Reader& r, const Track& t) { return &r.addAudioOutput(t); };
        } else {
            throw Failure(Failure::unsupportedVariant);
        }
        input->setExpectsMediaDataInRealTime(false);
        input->setMarksOutputTrackAsEnabled(track.isEnabled);
        input->setLanguageCode(track.languageCode);
        input->setExtendedLanguageTag(track.extendedLanguageTag);
        input->setMetadata(track.metadata);
        if (!writer.canAddInput(*input)) throw Failure(Failure::unsupportedVariant);
        auto* output = makeOutput(reader, track);
        writer.addInput(input);
        inputs[track.trackID] = input;
        pairs.emplace_back(output, std::move(input));
    }

    void addGroups() {
        for (const auto& group : asset.trackGroups()) {
            if (group.size() < 2) continue;
            media::WriterInputGroup made;
            std::vector<std::shared_ptr<WriterInput>> enabled;
            for (const auto id : group) {
                const auto found = inputs.find(id);
                const auto* track = asset.track(id);
                if (found == inputs.end() || track == nullptr) throw Failure(Failure::unsupportedVariant);
                made.inputs.push_back(found->second);
                if (track->isEnabled) enabled.push_back(found->second);
            }
            if (enabled.size() > 1) throw Failure(Failure::unsupportedVariant);
            if (!enabled.empty()) made.defaultInput = enabled.front();
            if (!writer.canAddInputGroup(made)) throw Failure(Failure::unsupportedVariant);
            writer.addInputGroup(std::move(made));
        }
    }

    // An association the writer refuses is left out.
    void addAssociations() {
        for (const auto& track : asset.tracks()) {
            const auto source = inputs.find(track.trackID);
            if (source == inputs.end()) continue;
            for (const auto& [type, ids] : track.associations) {
                for (const auto id : ids) {
                    const auto target = inputs.find(id);
                    if (target == inputs.end()) continue;
                    if (source->second->canAddTrackAssociation(*target->second, type))
                        source->second->addTrackAssociation(*target->second, type);
                }
            }
        }
    }
};

}  // namespace

bool VideoExport::canPassThrough(const Track& track, const media::FormatDescription& description) {
    if (track.mediaType == "vide") return contains(copiedVideoCodes, description.mediaSubType);
    if (track.mediaType == "soun") return contains(copiedAudioCodes, description.mediaSubType);
    return true;
}

std::int64_t VideoExport::remuxVideoBitRate(std::int64_t width, std::int64_t height, double frameRate) {
    const auto rate = static_cast<std::int64_t>(static_cast<double>(width * height) * frameRate * 0.12);
    return rate < 500'001 ? 500'000 : rate;
}

void VideoExport::remux(const Path& source, const Path& destination) {
    const auto asset = media::Asset::open(source);
    if (asset.hasProtectedContent()) throw Failure(Failure::unsupportedVariant);
    if (asset.tracks("vide").empty()) throw Failure(Failure::unsupportedFormat);
    const auto duration = asset.duration();
    if (!duration.isNumeric() || !(duration.seconds() > 0)) throw Failure(Failure::unreadable);

    media::Reader reader(asset);
    std::optional<media::Writer> writer;
    try {
        writer.emplace(destination, media::FileType::mp4);
    } catch (const std::exception&) {
        throw Failure(Failure::cannotConvert);
    }
    writer->setShouldOptimizeForNetworkUse(true);
    writer->setMetadata(asset.metadata());
    writer->setCreationTime(asset.creationTime(), asset.modificationTime());

    Remux remux{asset, reader, *writer, {}, {}};
    for (const auto& track : asset.tracks()) remux.addTrack(track);
    remux.addGroups();
    remux.addAssociations();

    const RemuxWork work{&reader,
                         &*writer,
                         std::move(remux.pairs),
                         duration,
                         std::make_shared<platform::TranscodeCancellation>(),
                         FileCompressionProgress::currentReporter()};
    performBlockingWork(work.cancellation, [&] { work.run(); });
}

void VideoExport::RemuxWork::run() const {
    const auto fail = [&]() {
        reader->cancelReading();
        writer->cancelWriting();
        throw Failure(Failure::cannotConvert);
    };
    try {
        cancellation->throwIfStopped();
        if (!reader->startReading() || !writer->startWriting()) fail();
        writer->startSession(MediaTime(0, 1));
        const double seconds = duration.seconds();
        const double total = std::isfinite(seconds) ? std::max(seconds, 0.001) : 0.001;
        double lastReported = -1;
        std::vector<bool> finished(pairs.size(), false);
        while (std::find(finished.begin(), finished.end(), false) != finished.end()) {
            cancellation->throwIfStopped();
            bool progress = false;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const auto& [output, input] = pairs[i];
                if (finished[i] || !input->isReadyForMoreMediaData()) continue;
                progress = true;
                const auto sample = output->copyNextSample();
                if (!sample) {
                    input->markAsFinished();
                    finished[i] = true;
                    continue;
                }
                if (!input->appendSample(*sample)) fail();
                if (sample->presentationTime.isNumeric()) {
                    double fraction = sample->presentationTime.seconds() / total;
                    if (!(fraction >= 0)) fraction = 0;
                    fraction = std::min(fraction, 1.0);
                    if (fraction - lastReported >= 0.01) {
                        if (report && *report)
                            (*report)(
                                FileCompressionProgress{FileCompressionProgress::Stage::encoding, fraction});
                        lastReported = fraction;
                    }
                }
            }
            if (!progress) {
                if (writer->status() != media::Writer::Status::writing) fail();
                platform::sleepFor(std::chrono::milliseconds(2));
            }
        }
        if (reader->status() != media::Reader::Status::completed) fail();
    } catch (const Failure&) {
        throw;
    } catch (...) {
        reader->cancelReading();
        writer->cancelWriting();
        throw;
    }
    finishCopy(*writer, *cancellation);
}

}  // namespace zorvane
