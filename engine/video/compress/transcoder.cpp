/*
 * Re-encodes one video track while copying all other tracks unchanged, using a media reader and
 * writer built from an asset. run() sets up the video input from the descriptor and registers it.
 * CarryOver then creates an input for each passthrough track, adds every input in source order,
 * and rebuilds alternate groups and track associations. The copy loop in BlockingWork runs on one
 * process-wide serial queue under a cancellation flag bound to the calling task. Once the writer
 * has finished, chapter references that were refused are repaired in the written file. Every
 * refusal goes through fail as encoderUnavailable with a reason text.
 */
#include "engine/video/compress/transcoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/video-containers/movie_edits.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

// The reason strings raised through here are compared word for word by the tests.
[[noreturn]] void fail(const std::string& reason) {
    throw VideoCompressorFailure::encoderUnavailable(reason);
}

// Rounds to the nearest integer and fails instead of casting a NaN, an infinity or a value outside
// int's range. For example, 29.97 becomes 30 and 1e10 fails.
int roundedInteger(double value) {
    const double rounded = std::round(value);
    if (!std::isfinite(rounded) || rounded < std::numeric_limits<int>::min() ||
        rounded > std::numeric_limits<int>::max()) {
        fail("the video size or frame rate is out of range");
    }
    return static_cast<int>(rounded);
}

// The media types that count as text when a refused chapter reference may wait for the repair.
bool isTextual(const std::string& mediaType) {
    return mediaType == "text" || mediaType == "sbtl" || mediaType == "subt";
}

}  // namespace

// Made once on first call, which the language keeps thread-safe. It is allocated and never
// deleted, so the queue outlives every static destructor.
platform::SerialQueue& Transcoder::queue() {
    static auto* made = new platform::SerialQueue("com.brimvaler.video.transcode");
    return *made;
}

// Keeps the first frame on or after each target tick; non-finite times or rates, or rates of zero
// or below, keep nothing. Example, 60 to 30: phase = 0.25 + 0.00001. A frame at i/60 seconds after
// the first gets position i/2 + 0.25001, so i=0 (0.25) is kept and nextSlot becomes 1, i=1 (0.75)
// is dropped, and i=2 (1.25) is kept.
bool Transcoder::FrameDecimator::keep(double time) {
    if (!std::isfinite(time) || !std::isfinite(source_) || source_ <= 0 || !std::isfinite(target_) || target_ <= 0)
        return false;
    // The grid starts at the first finite time that reaches here; a NaN before it was already
    // refused above.
    if (!first_) first_ = time;
    // Half a source interval in target ticks moves the grid earlier, so frame timing jitter never
    // skips a tick.
    const double phase = std::min(0.5 * target_ / source_, 0.499999) + 0.00001;
    const double position = (time - *first_) * target_ + phase;
    if (position < nextSlot_) return false;
    // The next slot becomes the tick after the one this frame fell into, so at most one frame is
    // kept per tick. After a gap, ticks that were passed are skipped rather than filled.
    nextSlot_ = std::floor(position) + 1;
    return true;
}

// The media time scale is copied only for video tracks; every other property is copied for all
// tracks.
void Transcoder::copyTrackProperties(const media::Track& track, media::WriterInput& input) {
    input.setMarksOutputTrackAsEnabled(track.isEnabled);
    input.setMetadata(track.metadata);
    input.setLanguageCode(track.languageCode);
    input.setExtendedLanguageTag(track.extendedLanguageTag);
    input.setPreferredVolume(track.preferredVolume);
    if (track.mediaType == "vide") input.setMediaTimeScale(track.naturalTimeScale);
}

// Builds one passthrough input per track, hinted with the track's first format description. A
// track with no description fails. Inputs are only registered in inputs and pairs here;
// addInputsInSourceOrder adds them to the writer.
void Transcoder::CarryOver::carryPassthroughTracks(const std::vector<const media::Track*>& tracks) {
    for (const auto* track : tracks) {
        const auto& descriptions = track->formatDescriptions();
        std::optional<media::FormatDescription> hint;
        if (!descriptions.empty()) hint = descriptions.front();
        auto input = std::make_shared<media::WriterInput>(track->mediaType, std::move(hint));
        input->setExpectsMediaDataInRealTime(false);
        copyTrackProperties(*track, *input);
        inputs[track->trackID] = input;
        if (descriptions.empty() || !writer.canAddInput(*input))
            fail("cannot carry the " + track->mediaType + " track across");
        // pairs links each passthrough reader output to its input for the copy loop.
        pairs.emplace_back(&reader.addPassthroughOutput(*track), input);
    }
}

// Needs an input for every source track, the video one included. A source track with none, such as
// a second video track not listed as passthrough, fails here.
void Transcoder::CarryOver::addInputsInSourceOrder() {
    for (const auto& track : asset.tracks()) {
        const auto found = inputs.find(track.trackID);
        if (found == inputs.end() || !writer.canAddInput(*found->second)) fail("cannot preserve the track order");
        writer.addInput(found->second);
    }
}

// Rebuilds each source group of two or more tracks from the inputs already added. The enabled
// member, if any, becomes the default; two enabled members fail. Groups of one are skipped.
void Transcoder::CarryOver::rebuildAlternateGroups() {
    for (const auto& group : asset.trackGroups()) {
        if (group.size() < 2) continue;
        media::WriterInputGroup rebuilt;
        std::vector<std::shared_ptr<media::WriterInput>> enabled;
        for (const auto id : group) {
            const auto found = inputs.find(id);
            const auto* track = asset.track(id);
            if (found == inputs.end() || track == nullptr) fail("cannot preserve an alternate track group");
            rebuilt.inputs.push_back(found->second);
            if (track->isEnabled) enabled.push_back(found->second);
        }
        if (enabled.size() > 1) fail("the alternate group has multiple default tracks");
        if (!enabled.empty()) rebuilt.defaultInput = enabled.front();
        if (!writer.canAddInputGroup(rebuilt)) fail("cannot write an alternate track group");
        writer.addInputGroup(std::move(rebuilt));
    }
}

// Walks each source track that has an input, and each association type and target ID it holds. If
// accepts is given it decides; otherwise the writer's own test does. A refused "chap" between two
// textual tracks only sets chapterRepair; any other refusal, or a target with no input, fails.
void Transcoder::CarryOver::rebuildAssociations(
    const std::function<bool(const media::WriterInput&, const media::WriterInput&, const std::string&)>& accepts) {
    for (const auto& track : asset.tracks()) {
        const auto source = inputs.find(track.trackID);
        if (source == inputs.end()) continue;
        for (const auto& [type, ids] : track.associations) {
            for (const auto id : ids) {
                const auto target = inputs.find(id);
                const auto* associated = asset.track(id);
                if (target == inputs.end() || associated == nullptr) fail("cannot find the associated track");
                const bool accepted = accepts ? accepts(*source->second, *target->second, type)
                                              : source->second->canAddTrackAssociation(*target->second, type);
                if (accepted) {
                    source->second->addTrackAssociation(*target->second, type);
                } else if (type == "chap" && isTextual(track.mediaType) && isTextual(associated->mediaType)) {
                    chapterRepair = true;
                } else {
                    fail("cannot preserve a track association " + type);
                }
            }
        }
    }
}

// Maps avc1 to avc1, and hvc1 or hev1 to hvc1; any other codec is refused as an unsupported
// container. The coded size is used when both its sides are positive, otherwise the natural size.
// Sizes and the frame rate go through roundedInteger.
media::VideoSettings Transcoder::videoOutputSettings() const {
    media::VideoSettings settings;
    if (descriptor.codec == fourCharCode("avc1")) {
        settings.codec = "avc1";
    } else if (descriptor.codec == fourCharCode("hvc1") || descriptor.codec == fourCharCode("hev1")) {
        settings.codec = "hvc1";
    } else {
        throw VideoCompressorFailure::unsupportedContainer();
    }
    settings.averageBitRate = bitrate;
    settings.expectedFrameRate = roundedInteger(targetFrameRate);
    // The stored picture keeps its size and pixel shape; the display size goes to the track header.
    const bool coded = descriptor.codedSize.width > 0 && descriptor.codedSize.height > 0;
    const auto& size = coded ? descriptor.codedSize : descriptor.naturalSize;
    settings.width = roundedInteger(size.width);
    settings.height = roundedInteger(size.height);
    settings.pixelAspect = descriptor.pixelAspect;
    if (settings.width <= 0 || settings.height <= 0) fail("cannot write the video track");
    settings.colorPrimaries = descriptor.colorPrimaries;
    settings.transferFunction = descriptor.transferFunction;
    settings.ycbcrMatrix = descriptor.ycbcrMatrix;
    settings.highDynamicRange = descriptor.isHighDynamicRange;
    // The encoder is given as many threads as there are active processors.
    settings.threads = platform::activeProcessorCount();
    return settings;
}

// Order matters: every input is created and registered first, then added to the writer in source
// order. Groups and associations are built only after that, and both sides are started only after
// the whole structure is in place. The session starts at time zero.
void Transcoder::run() const {
    media::Reader reader(*asset);
    media::Writer writer(destination, fileType);
    writer.setMetadata(asset->metadata());
    writer.setCreationTime(asset->creationTime(), asset->modificationTime());
    writer.setShouldOptimizeForNetworkUse(asset->movieBeforeMedia());

    // HDR sources are read as 10-bit bi-planar frames; everything else as 8-bit planar.
    const auto format = descriptor.isHighDynamicRange ? platform::media::PixelFormat::yuv420BiPlanar10VideoRange
                                                      : platform::media::PixelFormat::yuv420Planar8;
    auto& videoOutput = reader.addVideoOutput(*videoTrack, format);
    auto settings = videoOutputSettings();
    if (descriptor.isHighDynamicRange) {
        // The static HDR metadata goes into the stream and the sample entry as the source holds it.
        for (const auto& description : videoTrack->formatDescriptions()) {
            if (const auto* box = description.atom("mdcv")) settings.masteringDisplay = *box;
            if (const auto* box = description.atom("clli")) settings.contentLight = *box;
        }
    }
    auto videoInput = std::make_shared<media::WriterInput>(settings);
    videoInput->setExpectsMediaDataInRealTime(false);
    videoInput->setTransform(descriptor.transform);
    videoInput->setNaturalSize(descriptor.naturalSize);
    copyTrackProperties(*videoTrack, *videoInput);

    // Starts with no inputs, no pairs and no pending chapter repair.
    CarryOver carry{*asset, reader, writer, {}, {}, false};
    carry.inputs[videoTrack->trackID] = videoInput;
    // The video input is only checked here; it joins the writer through addInputsInSourceOrder
    // like every other track.
    if (!writer.canAddInput(*videoInput)) fail("cannot write the video track");
    carry.carryPassthroughTracks(passthroughTracks);
    carry.addInputsInSourceOrder();
    carry.rebuildAlternateGroups();
    carry.rebuildAssociations(acceptsAssociation);

    if (!reader.startReading()) fail(reader.error().value_or("reader would not start"));
    if (!writer.startWriting()) fail(writer.error().value_or("writer would not start"));
    writer.startSession(MediaTime(0, 1));

    // A fresh flag for each run. It is bound to the calling task only while the queue runs the
    // work.
    auto cancellation = std::make_shared<platform::TranscodeCancellation>();
    double timelineStart = 0;
    // Progress runs over the whole duration, unless the first "vide" entry of the track semantics
    // gives a start and duration of its own.
    double timelineDuration = descriptor.duration.seconds();
    for (const auto& semantics : descriptor.trackSemantics) {
        if (semantics.mediaType == "vide") {
            timelineStart = semantics.start;
            timelineDuration = semantics.duration;
            break;
        }
    }
    const BlockingWork work{&reader,        &writer,       {&videoOutput, videoInput},     carry.pairs,
                            sourceFrameRate, targetFrameRate, cancellation, timelineStart, timelineDuration,
                            FileCompressionProgress::currentReporter()};
    {
        // The binding lasts only as long as queue().run. A stop that lands after the work returned
        // is caught by checkCancellation, so the chapter repair then never runs.
        const platform::TranscodeCancellation::TaskBinding binding(cancellation);
        queue().run([&] { work.run(); });
    }
    platform::checkCancellation();
    // The repair rewrites the finished file, so it must follow the writer's finish.
    if (carry.chapterRepair) ISOBaseMedia::repairChapterReferences(destination, descriptor.trackSemantics);
}

// Any exception from the copy loop cancels both the reader and the writer before it is rethrown.
void Transcoder::BlockingWork::run() const {
    try {
        copySamples();
    } catch (...) {
        reader->cancelReading();
        writer->cancelWriting();
        throw;
    }
    // The loop treats every empty copy as the end of a track, so a read failure only shows up in
    // the reader's status here.
    if (reader->status() == media::Reader::Status::failed) {
        writer->cancelWriting();
        fail(reader->error().value_or("read failed"));
    }
    const bool finished = writer->finishWriting();
    // The stop check comes before the finish result is judged, so a stop during the finish ends as
    // Cancelled rather than as a write failure.
    cancellation->throwIfStopped();
    if (!finished || writer->status() != media::Writer::Status::completed)
        fail(writer->error().value_or("write did not complete"));
}

// Each round offers the video, then each passthrough pair, a sample whenever its input is ready.
// The loop ends only when every input has been marked finished. The stop flag is checked once per
// round.
void Transcoder::BlockingWork::copySamples() const {
    std::vector<bool> finished(others.size(), false);
    bool videoFinished = false;
    // Decimates only when the target is more than 0.01 frames per second below the source. For
    // example, 60 to 30 decimates, and 30 to 30 does not.
    const bool decimating = targetFrameRate < sourceFrameRate - 0.01;
    FrameDecimator decimator(sourceFrameRate, targetFrameRate);
    double lastFraction = 0;
    auto lastReport = std::chrono::steady_clock::now();
    const auto unfinished = [&] {
        return !videoFinished || std::find(finished.begin(), finished.end(), false) != finished.end();
    };
    while (unfinished()) {
        cancellation->throwIfStopped();
        bool progress = false;
        auto& [videoOutput, videoInput] = video;
        if (!videoFinished && videoInput->isReadyForMoreMediaData()) {
            progress = true;
            if (auto sample = videoOutput->copyNextSample()) {
                const double time = sample->presentationTime.seconds();
                // Example: a timeline from 0 lasting 10 s and a sample at 4 s give 0.4. The 0.001
                // floor avoids dividing by zero, NaN or negative values become 0, and the value is
                // capped at 0.99.
                double fraction = (time - timelineStart) / std::max(timelineDuration, 0.001);
                if (!(fraction >= 0)) fraction = 0;
                fraction = std::min(fraction, 0.99);
                const auto now = std::chrono::steady_clock::now();
                // Reports only a rising fraction, at most every 250 ms, except for the first
                // report while lastFraction is still 0.
                if (fraction > lastFraction && (now - lastReport >= std::chrono::milliseconds(250) || lastFraction == 0)) {
                    // Both the reporter reference and the reporter it holds must be set.
                    if (report && *report) (*report)(FileCompressionProgress{FileCompressionProgress::Stage::encoding, fraction});
                    lastReport = now;
                    lastFraction = fraction;
                }
                // The encoder would drop it, and nothing after the encode would notice.
                if (sample->frame && sample->frame->picture && sample->frame->picture->dynamicHDRMetadata)
                    fail("cannot preserve dynamic HDR metadata");
                // A frame the decimator drops is never appended, but it still advanced the
                // progress above.
                if ((!decimating || decimator.keep(time)) && !videoInput->appendSample(*sample))
                    fail("a video sample could not be written");
            } else {
                videoInput->markAsFinished();
                videoFinished = true;
            }
        }
        // Each passthrough pair finishes on its own; one that is finished or not ready is skipped
        // this round.
        for (std::size_t i = 0; i < others.size(); ++i) {
            const auto& [output, input] = others[i];
            if (finished[i] || !input->isReadyForMoreMediaData()) continue;
            progress = true;
            if (auto sample = output->copyNextSample()) {
                if (!input->appendSample(*sample)) fail("a passthrough sample could not be written");
            } else {
                input->markAsFinished();
                finished[i] = true;
            }
        }
        // No input took a sample this round, so the loop waits 2 ms instead of spinning.
        if (!progress) platform::sleepFor(std::chrono::milliseconds(2));
    }
}

}  // namespace zorvane
