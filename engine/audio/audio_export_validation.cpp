/*
 * Checks a written copy against what its source promised. The file must detect as audio, carry the
 * source's creation time where one was stated, and decode on the queue to the same channel count,
 * a rate within 1 Hz and a duration within 0.1 s. validate does the header checks on the calling
 * task, then binds a fresh cancellation token and runs verifyDecoding on the queue.
 */
#include <cmath>
#include <memory>
#include <optional>

#include "engine/audio/audio_export.h"
#include "engine/media/asset.h"
#include "engine/media/audio_file.h"
#include "engine/vocabulary/media_format.h"

namespace zorvane::AudioExport {
namespace {

using Failure = CompressionError::ExportFailure;

}  // namespace

void validate(const std::filesystem::path& candidate, const ExpectedAudio& expected) {
    const auto format = MediaFormat::detect(candidate);
    if (!format || format->kind() != MediaFormat::Kind::audio) throw Failure(Failure::cannotConvert);
    // The recording date is read from the movie header alone, before any sample is decoded.
    if (expected.creationTime && media::Asset::open(candidate).creationTime() != *expected.creationTime)
        throw Failure(Failure::cannotConvert);
    const auto cancellation = std::make_shared<platform::TranscodeCancellation>();
    const platform::TranscodeCancellation::TaskBinding binding(cancellation);
    queue().run([&] { verifyDecoding(candidate, expected, *cancellation); });
}

void verifyDecoding(const std::filesystem::path& candidate, const ExpectedAudio& expected,
                    const platform::TranscodeCancellation& cancellation) {
    media::AudioFile file(candidate);
    if (file.channels() < 0 || static_cast<std::uint32_t>(file.channels()) != expected.channels ||
        !(std::fabs(file.sampleRate() - expected.sampleRate) < 1)) {
        throw Failure(Failure::cannotConvert);
    }
    std::optional<std::int64_t> frames;
    try {
        frames = decodeEveryFrame(file, cancellation);
    } catch (const std::bad_alloc&) {
        throw Failure(Failure::cannotConvert);
    }
    if (!frames || *frames <= 0) throw Failure(Failure::cannotConvert);
    // A late start (an empty edit) counts as it counted in the source's duration: up to the end.
    const double seconds = file.startSeconds() + static_cast<double>(*frames) / file.sampleRate();
    // For example, a 1.0 s copy passes against 1.05 but fails against 1.2; a NaN sum also fails.
    if (!(std::fabs(seconds - expected.duration) <= 0.1)) throw Failure(Failure::cannotConvert);
}

}  // namespace zorvane::AudioExport
