#include "engine/images/gif/gif_codec.h"

#include <climits>
#include <optional>

#include "engine/files/generation_marker.h"
#include "engine/formats/images/gif_error.h"
#include "engine/images/core/image_file_write.h"
#include "engine/images/gif/gif_frame_builder.h"
#include "engine/images/gif/gif_frame_comparison.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/images/palette/palette_quantizer.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<std::span<const std::uint8_t>>;

double minimumQuality(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::light:
            return 96;
        case CompressionLevel::optimal:
            return 92;
        case CompressionLevel::hard:
            break;
    }
    return 80;
}

double minimumChromaCoverage(CompressionLevel level) {
    return level == CompressionLevel::hard ? 0.25 : 0.5;
}

CodecOutput unsupportedVariant() {
    return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::gif));
}

// The frames of a joined buffer, cut by the frames' byte counts.
Frames splitFrames(const Bytes& joined, std::span<const std::size_t> byteCounts) {
    Frames frames;
    frames.reserve(byteCounts.size());
    std::size_t offset = 0;
    for (const auto count : byteCounts) {
        frames.push_back(std::span<const std::uint8_t>(joined).subspan(offset, count));
        offset += count;
    }
    return frames;
}

// All frames quantised together as one row, so they share one colour set and are never dithered.
// The frames move into one buffer one at a time, so the animation is held once. Gives the quality
// reached, none when the frames keep their decoded colours.
std::optional<double> quantizeFrames(std::vector<GIFFrame>& decoded, std::span<const int> delays,
                                     Bytes& joined, std::vector<std::size_t>& byteCounts,
                                     CompressionLevel level) {
    std::size_t total = 0;
    for (const auto& frame : decoded) total += frame.pixels.size();
    joined.reserve(total);
    for (auto& frame : decoded) {
        byteCounts.push_back(frame.pixels.size());
        joined.insert(joined.end(), frame.pixels.begin(), frame.pixels.end());
        frame.pixels = {};
    }
    if (total / 4 > INT_MAX) return std::nullopt;
    auto result = PaletteQuantizer::quantize(static_cast<int>(total / 4), 1, joined, minimumQuality(level),
                                             minimumChromaCoverage(level), 0);
    if (!result) return std::nullopt;

    // Shades the palette merges can make two shown frames equal, or an alpha byte move: the result
    // check would then refuse the file on every run, so such an animation keeps its colours.
    if (!sameGIFAnimation(splitFrames(joined, byteCounts), delays, splitFrames(result->pixels, byteCounts),
                          delays, false)) {
        return std::nullopt;
    }
    joined = std::move(result->pixels);
    return result->quality;
}

}  // namespace

CodecOutput GIFCodec::recompress(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, CompressionLevel level,
                                 const MetadataPolicy&, CompressionEffort) const {
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::gif, source);
    if (marker && marker->level >= level)
        return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());

    GIFRaster raster;
    try {
        raster = GIFRaster::decode(source);
    } catch (const GIFError& error) {
        if (error.kind() == GIFError::Case::unsupported) return unsupportedVariant();
        throw;
    }
    // The writer keeps no colour profile, and the frames were drawn through it: a rewrite would
    // lose what every level keeps.
    if (raster.colorProfile) return unsupportedVariant();
    std::vector<int> delays;
    for (const auto& frame : raster.frames) delays.push_back(frame.delayCentiseconds);
    platform::checkCancellation();

    std::optional<double> quality;
    Bytes joined;
    std::vector<std::size_t> byteCounts;
    if (level != CompressionLevel::light)
        quality = quantizeFrames(raster.frames, delays, joined, byteCounts, level);
    platform::checkCancellation();

    Frames frames;
    if (joined.empty()) {
        for (const auto& frame : raster.frames) frames.emplace_back(frame.pixels);
    } else {
        frames = splitFrames(joined, byteCounts);
    }
    std::vector<GIFFrameBuilder::OutputFrame> built;
    try {
        built =
            GIFFrameBuilder::build(frames, delays, raster.width, raster.height, raster.loopCount.has_value());
    } catch (const GIFError& error) {
        if (error.kind() == GIFError::Case::unsupported) return unsupportedVariant();
        throw;
    }
    // A still gets no loop extension.
    const auto loopCount = raster.frames.size() >= 2 ? raster.loopCount : std::nullopt;
    const Bytes bytes = GIFFrameBuilder::write(raster.width, raster.height, loopCount, built);
    writeImageFile(destination, bytes);
    GenerationMarker{GenerationMarker::Kind::gif, level}.write(destination);
    return CodecOutput::wrote(quality, false);
}

}  // namespace zorvane
