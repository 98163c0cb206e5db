/*
 * Proves that a written candidate really is the MP4 it claims to be before the copy is kept. Both
 * proofs first sniff the output's own leading bytes, then open it through the media layer. The
 * remux proof compares the output with its source: track kinds in order, duration, first video
 * track geometry and pixel aspect. The GIF proof compares against the canvas size. Each proof ends
 * by decoding the first frame, and any mismatch throws cannotConvert.
 */
#include <cmath>
#include <string>
#include <vector>

#include "engine/formats/video/video_format.h"
#include "engine/video/export/video_export.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/regular_file.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;

// The output must be an MP4 by its own first bytes, whatever the media layer would open.
void requireMP4Container(const Path& output) {
    // A wrong container fails here before the media layer is asked to open the file.
    if (VideoFormat::detect(platform::fs::readPrefix(output, 1024)) != VideoFormat::mp4)
        throw Failure(Failure::cannotConvert);
}

const media::Track& firstVideoTrack(const media::Asset& asset) {
    // Both remux inputs and GIF outputs must have a video track; an asset with none throws
    // cannotConvert.
    const auto tracks = asset.tracks("vide");
    if (tracks.empty()) throw Failure(Failure::cannotConvert);
    return *tracks.front();
}

// The first frame must decode; the decoder's error is the failure.
void requireFirstFrame(const media::Asset& asset) {
    (void)media::decodeFirstFrame(asset, platform::media::PixelFormat::yuv420Planar8);
}

}  // namespace

bool VideoExport::remuxDurationsAgree(double source, double output) {
    // For example, a source of 10.00 s and an output of 10.08 s agree, but 10.20 s does not. NaN,
    // infinity or an output of 0 always disagree.
    return std::isfinite(source) && std::isfinite(output) && output > 0 && std::fabs(source - output) <= 0.1;
}

void VideoExport::verifyRemux(const Path& source, const Path& output) {
    requireMP4Container(output);
    const auto original = media::Asset::open(source);
    const auto result = media::Asset::open(output);
    const auto kinds = [](const media::Asset& asset) {
        std::vector<std::string> types;
        for (const auto& track : asset.tracks()) types.push_back(track.mediaType);
        return types;
    };
    // Kinds are compared as ordered lists, so a reordered, dropped or added track fails even when
    // the set of kinds is the same.
    if (kinds(original) != kinds(result)) throw Failure(Failure::cannotConvert);
    if (!remuxDurationsAgree(original.duration().seconds(), result.duration().seconds()))
        throw Failure(Failure::cannotConvert);
    const auto& before = firstVideoTrack(original);
    const auto& after = firstVideoTrack(result);
    // Size and transform must match exactly, so a rotation flag lost in the remux is caught here.
    if (!(before.naturalSize == after.naturalSize) ||
        !(before.preferredTransform == after.preferredTransform))
        throw Failure(Failure::cannotConvert);
    const auto pixelShape = [](const media::Track& track) {
        const auto& descriptions = track.storedFormatDescriptions();
        const std::pair<std::uint32_t, std::uint32_t> square{1, 1};
        // A track with no stored description, or with no pixel aspect, counts as square (1:1), so
        // an output that merely omits a square aspect still matches.
        return descriptions.empty() ? square : descriptions.front().pixelAspect().value_or(square);
    };
    if (pixelShape(before) != pixelShape(after)) throw Failure(Failure::cannotConvert);
    requireFirstFrame(result);
}

void VideoExport::checkGIFOutput(const Path& output, int width, int height) {
    requireMP4Container(output);
    const auto asset = media::Asset::open(output);
    const auto& track = firstVideoTrack(asset);
    // Natural size is rounded before the comparison, so an encoder-reported 319.9999 matches a
    // 320-pixel canvas.
    if (std::round(track.naturalSize.width) != width || std::round(track.naturalSize.height) != height)
        throw Failure(Failure::cannotConvert);
    const double seconds = asset.duration().seconds();
    // A NaN or zero duration means the frames were never timed, and the output fails.
    if (!std::isfinite(seconds) || seconds <= 0) throw Failure(Failure::cannotConvert);
    requireFirstFrame(asset);
}

}  // namespace zorvane
