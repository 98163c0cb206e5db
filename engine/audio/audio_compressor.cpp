/*
 * Recompresses an M4A's single AAC track at a bit rate set by the compression level. compress
 * declines a source that is already marked at this level or higher, or whose user data holds boxes
 * other than meta. It also declines track layouts, codecs, channel counts or edit lists it does
 * not rewrite, and sources already within 5 % of the target rate. Otherwise it connects a Reader
 * output to a Writer input that carries over metadata, times, language, volume and the enabled
 * flag. It then runs the pump on the serial queue and writes a generation marker into the
 * destination.
 */
#include "engine/audio/audio_compressor.h"

#include <cmath>

#include "engine/files/generation_marker.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/media/asset.h"
#include "engine/media/writer.h"
#include "platform/media/media_error.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

// Given to the shared pump helpers so their errors surface as AudioCompressor::Failure.
std::exception_ptr invalid(const char* reason) {
    return std::make_exception_ptr(AudioCompressor::Failure::invalid(reason));
}

CodecOutput unsupportedVariant() {
    return CodecOutput::declined(CodecDeclineReason::unsupportedAudioVariant());
}

// A single media edit, or none, that the reader follows.
bool followsEditList(const media::Track& track) {
    // Only whether presentationShift throws matters; its result is discarded.
    try {
        track.presentationShift();
        return true;
    } catch (const platform::media::MediaError&) {
        return false;
    }
}

}  // namespace

platform::SerialQueue& AudioCompressor::queue() {
    // Created once on the heap and never deleted, so no destructor runs at process exit.
    static auto* made = new platform::SerialQueue("com.brimvaler.audio");
    return *made;
}

void AudioCompressor::startPump(const Work& work) {
    // Pumping and finishing run in this order in one queued task, so the writer is finished only
    // after the samples have moved.
    queue().run([&] {
        pumpSamples(work);
        finishPump(work);
    });
}

void AudioCompressor::pumpSamples(const Work& work) {
    pumpAudioSamples(work, invalid);
}

void AudioCompressor::finishPump(const Work& work) {
    finishAudioPump(work, invalid);
}

bool AudioCompressor::supports(const MediaFormat& format) const {
    return format.kind() == MediaFormat::Kind::audio;
}

std::int64_t AudioCompressor::targetPerChannel(CompressionLevel level) {
    // A level value of 0 gives 112000 per channel, 1 gives 80000 and 2 gives 48000.
    return 112000 - 32000 * static_cast<std::int64_t>(level.value);
}

bool AudioCompressor::exceedsTarget(float estimatedDataRate, int channels, CompressionLevel level) {
    // Example: stereo at level 1 has a target of 160000 and a threshold of 168000; an estimate of
    // 170000 exceeds it and 165000 does not. A non-finite estimate never exceeds it.
    const auto target = static_cast<std::int64_t>(channels) * targetPerChannel(level);
    return std::isfinite(estimatedDataRate) &&
           static_cast<double>(estimatedDataRate) > static_cast<double>(target) * 1.05;
}

bool AudioCompressor::userDataHoldsOnlyMetadata(const std::filesystem::path& url) {
    const auto movie = ISOBaseMedia::readMovie(url);
    // Only the movie box's own children and each trak's direct children are searched for udta.
    const auto top = ISOBaseMedia::parseAtoms(movie.atom.payload);
    std::vector<const ISOBaseMedia::Atom*> userData;
    std::vector<std::vector<ISOBaseMedia::Atom>> trackChildren;
    // userData points into these parsed lists, so they must outlive the check; the reservation
    // (the top-level count is an upper bound on tracks) stops the outer vector from reallocating.
    trackChildren.reserve(top.size());
    for (const auto& atom : top) {
        if (atom.type == "udta") userData.push_back(&atom);
    }
    for (const auto& atom : top) {
        if (atom.type != "trak") continue;
        trackChildren.push_back(ISOBaseMedia::parseAtoms(atom.payload));
        for (const auto& child : trackChildren.back()) {
            if (child.type == "udta") userData.push_back(&child);
        }
    }
    for (const auto* box : userData) {
        for (const auto& child : ISOBaseMedia::parseAtoms(box->payload)) {
            // One non-meta child in any udta rejects the file; a udta with no children passes.
            if (child.type != "meta") return false;
        }
    }
    return true;
}

CodecOutput AudioCompressor::compress(const std::filesystem::path& source,
                                      const std::filesystem::path& destination, CompressionLevel level,
                                      CompressionEffort) const {
    platform::checkCancellation();
    // A marker at a lower level still allows a further, stronger pass.
    if (const auto marker = GenerationMarker::verify(GenerationMarker::Kind::audio, source);
        marker && marker->level.value >= level.value) {
        return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());
    }
    if (!userDataHoldsOnlyMetadata(source)) return unsupportedVariant();

    const auto asset = media::Asset::open(source);
    // A file without tracks throws, while every other shape mismatch below declines.
    if (asset.tracks().empty()) throw Failure::invalid("No readable audio track");
    if (asset.tracks().size() > 1) return unsupportedVariant();
    const auto& track = asset.tracks().front();
    if (track.mediaType != "soun") return unsupportedVariant();
    if (asset.hasProtectedContent()) return unsupportedVariant();
    if (!asset.availableChapterLocales().empty()) return unsupportedVariant();
    const auto& descriptions = track.formatDescriptions();
    if (descriptions.size() != 1) return unsupportedVariant();
    const auto& description = descriptions.front();
    if (description.mediaSubType != fourCharCode("aac ") || description.channels < 1 ||
        description.channels > 2 || !std::isfinite(description.sampleRate) || !(description.sampleRate > 0)) {
        return unsupportedVariant();
    }
    // An edit list the rewrite could not carry over is a structure, found before anything is decoded.
    const auto duration = track.timeRange.duration;
    // The track must start at zero and have a positive numeric duration.
    if (!(track.timeRange.start == MediaTime(0, 1)) || !duration.isNumeric() || !(duration.seconds() > 0) ||
        !followsEditList(track)) {
        return unsupportedVariant();
    }
    if (!exceedsTarget(track.estimatedDataRate, description.channels, level))
        return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());

    media::Reader reader(asset);
    media::Writer writer(destination, media::FileType::m4a);
    writer.setMetadata(asset.metadata());
    writer.setCreationTime(asset.creationTime(), asset.modificationTime());
    auto& output = reader.addAudioOutput(track);
    media::AudioSettings settings;
    settings.sampleRate = description.sampleRate;
    settings.channels = description.channels;
    // Example: stereo at level 0 asks for 224000.
    settings.averageBitRate = description.channels * targetPerChannel(level);
    if (!media::canApply(media::FileType::m4a, settings)) return unsupportedVariant();
    auto input = std::make_shared<media::WriterInput>(settings);
    input->setMarksOutputTrackAsEnabled(track.isEnabled);
    input->setMetadata(track.metadata);
    input->setLanguageCode(track.languageCode);
    input->setExtendedLanguageTag(track.extendedLanguageTag);
    input->setPreferredVolume(track.preferredVolume);
    if (!writer.canAddInput(*input)) throw Failure::invalid("Audio encoder unavailable");
    writer.addInput(input);

    ReaderSampleSource samples(reader, output);
    WriterSampleSink sink(writer, *input);
    // Work holds pointers to the stack-local samples and sink, which stay alive until the end of
    // compress.
    const Work work{&samples, &sink, duration, std::make_shared<platform::TranscodeCancellation>(),
                    FileCompressionProgress::currentReporter()};
    {
        // The binding is scoped so the token is bound only while the pump runs.
        const platform::TranscodeCancellation::TaskBinding binding(work.cancellation);
        startPump(work);
    }
    // A cancellation during the pump stops here, before the marker is written.
    platform::checkCancellation();
    // The marker records the level, so a later run at the same or a lower level declines at the
    // marker check.
    GenerationMarker{GenerationMarker::Kind::audio, level}.write(destination);
    return CodecOutput::wrote(std::nullopt, false);
}

}  // namespace zorvane
