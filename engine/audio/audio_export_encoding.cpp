/*
 * Converts a source's sound into an M4A file, either by decoding and AAC-encoding it or, for
 * extraction of AAC, by copying the stored packets unchanged. encode and extractTrack each open
 * the asset and refuse unsupported variants first. They then build a Reader, a Writer carrying the
 * source's metadata and dates, a WriterInput and a track output, and hand these to run, which adds
 * the input and drives pumpSamples on the queue. Each returns an ExpectedAudio with rate,
 * channels, duration and stated creation time, the shape validate takes to check the written copy.
 */
#include <cmath>
#include <memory>
#include <optional>

#include "engine/audio/audio_export.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/media/asset.h"
#include "engine/media/reader.h"
#include "engine/media/writer.h"
#include "platform/media/media_error.h"
#include "platform/runtime/task_context.h"

namespace zorvane::AudioExport {
namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;

// The message argument is ignored, so every failure built here is the same cannotConvert wrapped
// as an exception_ptr; pumpSamples passes this helper to both of its steps.
std::exception_ptr cannotConvert(const char*) {
    return std::make_exception_ptr(Failure(Failure::cannotConvert));
}

// NaN, infinities, zero and negative rates all fail, for example 0 or -44100 return false and
// 44100 returns true.
bool usableRate(double rate) {
    return std::isfinite(rate) && rate > 0;
}

// A time that is not numeric fails before seconds() is read, so callers treat it like a zero
// duration.
bool positive(MediaTime time) {
    return time.isNumeric() && time.seconds() > 0;
}

// The copy is held to the source's recording date only where the source states one.
std::optional<std::uint64_t> statedCreationTime(const media::Asset& asset) {
    // Zero is read as no date stated, which gives nullopt, and validate then checks no date at
    // all.
    if (asset.creationTime() == 0) return std::nullopt;
    return asset.creationTime();
}

// A cancellation passes through unchanged so a stopped task still ends as a stop; any other
// failure to create the destination becomes cannotConvert.
std::unique_ptr<media::Writer> makeWriter(const Path& destination) {
    try {
        return std::make_unique<media::Writer>(destination, media::FileType::m4a);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw Failure(Failure::cannotConvert);
    }
}

// A copy goes on without the metadata it cannot read.
std::vector<media::MetadataItem> readableMetadata(const media::Asset& asset) {
    // Only MediaError is absorbed here, and the copy then carries an empty metadata list; other
    // exceptions still propagate.
    try {
        return asset.metadata();
    } catch (const platform::media::MediaError&) {
        return {};
    }
}

// AAC encoding of decoded samples, refused before anything is read when the encoder would not take
// the rate or the channels as they are: nothing is ever resampled.
std::shared_ptr<media::WriterInput> encodingInput(const media::FormatDescription& description) {
    // The bit rate comes from aacSettings, 80000 per channel, and the check runs before any
    // WriterInput is created.
    const auto settings = aacSettings(description.sampleRate, description.channels);
    if (!media::canApply(media::FileType::m4a, settings)) throw Failure(Failure::unsupportedVariant);
    return std::make_shared<media::WriterInput>(settings);
}

// The tail every job shares: the input added, the pump run on the queue while this task waits.
void run(media::Reader& reader, media::TrackOutput& output, media::Writer& writer,
         const std::shared_ptr<media::WriterInput>& input, MediaTime duration) {
    // Samples are pushed as fast as the pump can read them rather than at playback pace.
    input->setExpectsMediaDataInRealTime(false);
    // A writer that cannot take the input fails as cannotConvert before anything is added to it.
    if (!writer.canAddInput(*input)) throw Failure(Failure::cannotConvert);
    writer.addInput(input);
    ReaderSampleSource source(reader, output);
    WriterSampleSink sink(writer, *input);
    // The work gets a fresh cancellation token and the reporter bound to the calling task, so
    // progress reaches whoever bound that reporter.
    const EncodeWork work{&source, &sink, duration, std::make_shared<platform::TranscodeCancellation>(),
                          FileCompressionProgress::currentReporter()};
    // Declared before queue().run so the token stays bound to this task for the whole pump and is
    // released only when run returns.
    const platform::TranscodeCancellation::TaskBinding binding(work.cancellation);
    queue().run([&] { pumpSamples(work); });
}

}  // namespace

media::AudioSettings aacSettings(double sampleRate, int channels) {
    media::AudioSettings settings;
    settings.sampleRate = sampleRate;
    settings.channels = channels;
    // 80000 per channel gives 160000 for stereo and 80000 for mono; the widening cast keeps the
    // product in 64 bits for any channel count.
    settings.averageBitRate = static_cast<std::int64_t>(channels) * 80000;
    return settings;
}

// The sample loop runs first and the finishing step second, and both map their failures through
// cannotConvert.
void pumpSamples(const EncodeWork& work) {
    pumpAudioSamples(work, cannotConvert);
    finishAudioPump(work, cannotConvert);
}

// Accepts only a file whose single track is sound with one format description, one or two
// channels, a usable rate and a positive duration. For example, a six-channel FLAC is
// unsupportedVariant and a WAV whose header announces no samples is unreadable. Note that the
// writer is created before encodingInput's encoder check.
ExpectedAudio encode(const Path& source, const Path& destination) {
    const auto asset = media::Asset::open(source);
    if (asset.hasProtectedContent()) throw Failure(Failure::unsupportedVariant);
    // A file with a video track beside its sound, or with a single track of another type, is
    // refused here.
    if (asset.tracks().size() != 1 || asset.tracks().front().mediaType != "soun")
        throw Failure(Failure::unsupportedVariant);
    const auto& track = asset.tracks().front();
    const auto& descriptions = track.formatDescriptions();
    if (descriptions.size() != 1) throw Failure(Failure::unsupportedVariant);
    const auto& description = descriptions.front();
    if (description.channels < 1 || description.channels > 2 || !usableRate(description.sampleRate))
        throw Failure(Failure::unsupportedVariant);
    const auto duration = asset.duration();
    // A zero or non-numeric duration is unreadable rather than unsupported.
    if (!positive(duration)) throw Failure(Failure::unreadable);

    media::Reader reader(asset);
    const auto writer = makeWriter(destination);
    writer->setMetadata(readableMetadata(asset));
    const auto input = encodingInput(description);
    // The source's dates are passed straight through, so a zero creation time stays zero in the
    // copy.
    writer->setCreationTime(asset.creationTime(), asset.modificationTime());
    auto& output = reader.addAudioOutput(track);
    run(reader, output, *writer, input, duration);
    // The cast is sound because channels was checked to be 1 or 2 above.
    return {description.sampleRate, static_cast<std::uint32_t>(description.channels), duration.seconds(),
            statedCreationTime(asset)};
}

// Takes the first sound track of a file that may also hold video and other tracks. AAC is copied
// packet for packet whatever its channel count, and any other codec is encoded only with one or
// two channels. For example, six-channel AAC is copied while six-channel PCM is refused.
ExpectedAudio extractTrack(const Path& source, const Path& destination) {
    const auto asset = media::Asset::open(source);
    if (asset.hasProtectedContent()) throw Failure(Failure::unsupportedVariant);
    const auto sound = asset.tracks("soun");
    if (sound.empty()) throw Failure(Failure::noAudioTrack);
    const auto& track = *sound.front();
    const auto& descriptions = track.formatDescriptions();
    // Only the first description is checked and used; more than one is allowed here, unlike
    // encode.
    if (descriptions.empty() || descriptions.front().channels < 1 ||
        !usableRate(descriptions.front().sampleRate)) {
        throw Failure(Failure::unsupportedVariant);
    }
    const auto& description = descriptions.front();
    // The track's own duration is preferred, and a track header stating none falls back to the
    // movie's duration. For example, a 1.5 s tone with a zeroed track duration still yields 1.5 s.
    auto duration = track.timeRange.duration;
    if (!positive(duration)) duration = asset.duration();
    if (!positive(duration)) throw Failure(Failure::unreadable);

    media::Reader reader(asset);
    const auto writer = makeWriter(destination);
    writer->setMetadata(readableMetadata(asset));
    std::shared_ptr<media::WriterInput> input;
    media::TrackOutput* output = nullptr;
    writer->setCreationTime(asset.creationTime(), asset.modificationTime());
    if (description.mediaSubType == fourCharCode("aac ")) {
        // Plain AAC is copied as stored, with its own description as the entry's source.
        input = std::make_shared<media::WriterInput>("soun", description);
        // A late start plays in step with the video; the priming before it stays hidden.
        if (track.timeRange.start.isNumeric()) input->setPresentationStart(track.timeRange.start);
        // Passthrough output hands over stored packets, so no channel or rate limit of the encoder
        // applies on this branch.
        output = &reader.addPassthroughOutput(track);
    } else {
        // The two-channel limit applies only when encoding.
        if (description.channels > 2) throw Failure(Failure::unsupportedVariant);
        input = encodingInput(description);
        output = &reader.addAudioOutput(track);
    }
    // Language, extended tag and volume of the source track are set for both branches before the
    // input is added in run.
    input->setLanguageCode(track.languageCode);
    input->setExtendedLanguageTag(track.extendedLanguageTag);
    input->setPreferredVolume(track.preferredVolume);
    run(reader, *output, *writer, input, duration);
    // The duration returned is the one chosen above, so the check compares against the track's
    // length when the track states one.
    return {description.sampleRate, static_cast<std::uint32_t>(description.channels), duration.seconds(),
            statedCreationTime(asset)};
}

}  // namespace zorvane::AudioExport
