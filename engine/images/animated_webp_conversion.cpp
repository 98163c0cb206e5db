#include "engine/images/animated_webp_conversion.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/files/converted_copy_placement.h"
#include "engine/files/file_compression_progress.h"
#include "engine/files/scratch_directory.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/formats/images/gif_error.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/images/webp/webp_codec.h"
#include "engine/images/webp/webp_container.h"
#include "platform/fs/bounded_read.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_source.h"
#include "platform/runtime/concurrent_perform.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using Failure = CompressionError::ExportFailure;

constexpr std::int64_t maximumCanvas = 16383;
constexpr std::int64_t maximumLoopCount = 65535;
// Canvases up to a megapixel are encoded a frame per core.
constexpr double parallelCanvasBytes = 4 << 20;

struct Rectangle {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// The bounding box of the pixels that differ between two canvases, its edges moved to even
// offsets; the 1 × 1 rectangle at the origin when none differ.
Rectangle changedRectangle(const std::uint8_t* previous, const std::uint8_t* current, std::int64_t width,
                           std::int64_t height) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    std::int64_t top = -1, bottom = -1;
    for (std::int64_t y = 0; y < height; ++y) {
        if (std::memcmp(previous + y * rowBytes, current + y * rowBytes, rowBytes) != 0) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    if (top < 0) return {0, 0, 1, 1};
    std::int64_t left = width, right = -1;
    for (std::int64_t y = top; y <= bottom; ++y) {
        const auto* a = reinterpret_cast<const std::uint8_t*>(previous + y * rowBytes);
        const auto* b = reinterpret_cast<const std::uint8_t*>(current + y * rowBytes);
        for (std::int64_t x = 0; x < left; ++x) {
            if (std::memcmp(a + 4 * x, b + 4 * x, 4) != 0) {
                left = x;
                break;
            }
        }
        for (std::int64_t x = width - 1; x > right; --x) {
            if (std::memcmp(a + 4 * x, b + 4 * x, 4) != 0) {
                right = x;
                break;
            }
        }
    }
    Rectangle r{left, top, right - left + 1, bottom - top + 1};
    if (r.x % 2) --r.x, ++r.width;
    if (r.y % 2) --r.y, ++r.height;
    return r;
}

// The assembled file read back: a WebP animation of the frame count whose first and last frames
// decode at the canvas size.
bool readsBack(const std::vector<std::uint8_t>& bytes, std::size_t frames, std::int64_t width,
               std::int64_t height) {
    const auto source = platform::image::ImageSource::createWithData(
        bytes, {.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit())});
    if (!source || source->type() != platform::image::types::webp || source->count() != frames) return false;
    for (const std::size_t index : {std::size_t{0}, frames - 1}) {
        const auto frame = source->decodeFrame(index);
        if (!frame || !frame->complete || frame->image.width != width || frame->image.height != height)
            return false;
    }
    return true;
}

}  // namespace

CompressionOutcome exportAnimatedWebPFromGIF(const std::filesystem::path& source) {
    const FileVersion version = FileVersion::capture(source);
    GIFRaster raster;
    try {
        raster = GIFRaster::decode(source);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const GIFError& error) {
        throw Failure(error.kind() == GIFError::Case::unsupported ? Failure::unsupportedVariant
                                                                  : Failure::unreadable);
    } catch (const std::exception&) {
        throw Failure(Failure::unreadable);
    }
    if (raster.frames.empty()) throw Failure(Failure::unreadable);
    // GIF counts repeats, WebP plays.
    const std::int64_t loops = !raster.loopCount ? 1
                               : *raster.loopCount == 0
                                   ? 0
                                   : std::min<std::int64_t>(*raster.loopCount + 1, maximumLoopCount);
    std::vector<AnimatedWebPFrame> frames;
    frames.reserve(raster.frames.size());
    for (auto& frame : raster.frames) {
        frames.push_back({std::move(frame.pixels), std::int64_t{std::max(0, frame.delayCentiseconds)} * 10});
    }
    return writeAnimatedWebP(source, version, raster.width, raster.height, loops, std::nullopt, frames);
}

CompressionOutcome exportAnimatedWebPFromAPNG(const std::filesystem::path& source) {
    const FileVersion version = FileVersion::capture(source);
    std::vector<PNGChunk> chunks;
    try {
        const auto bytes = platform::fs::readFileUpTo(
            source, static_cast<std::size_t>(ImageMemoryBudget::singleImageLimit()));
        chunks = PNGChunk::parse(bytes);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        throw Failure(Failure::unreadable);
    }
    if (!APNGDecoder::isAnimated(chunks)) throw Failure(Failure::unsupportedFormat);
    for (const auto& chunk : chunks) {
        if (chunk.type == "cICP" && chunk.data.size() > 1 && (chunk.data[1] == 16 || chunk.data[1] == 18)) {
            throw Failure(Failure::highDynamicRange);
        }
    }
    APNGAnimation animation;
    try {
        animation = APNGDecoder::decode(chunks, false);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const PNGError& error) {
        throw Failure(error.kind() == PNGError::Case::unsupported ? Failure::unsupportedVariant
                                                                  : Failure::unreadable);
    } catch (const std::exception&) {
        throw Failure(Failure::unreadable);
    }
    if (animation.frames.empty()) throw Failure(Failure::unreadable);

    // The profile of an RGB picture that is neither sRGB nor on a BT.2100 curve.
    std::optional<std::vector<std::uint8_t>> icc;
    if (const auto image = platform::image::ImageSource::createWithFile(source, {})) {
        if (const auto properties = image->properties(0)) {
            const auto& space = properties->colorSpace;
            if (space.model() == platform::image::ColorModel::rgb && !space.usesBT2100TransferFunction() &&
                space.name() != platform::image::ColorSpace::Name::sRGB && space.iccData()) {
                icc = *space.iccData();
            }
        }
    }
    std::vector<AnimatedWebPFrame> frames;
    frames.reserve(animation.frames.size());
    for (auto& frame : animation.frames) {
        const double denominator = frame.delayDenominator == 0 ? 100.0 : frame.delayDenominator;
        frames.push_back({std::move(frame.pixels), static_cast<std::int64_t>(std::round(
                                                       frame.delayNumerator * 1000.0 / denominator))});
    }
    return writeAnimatedWebP(source, version, animation.width, animation.height,
                             std::min<std::int64_t>(animation.plays, maximumLoopCount), icc, frames);
}

CompressionOutcome writeAnimatedWebP(const std::filesystem::path& source, const FileVersion& sourceVersion,
                                     std::int64_t width, std::int64_t height, std::int64_t loopCount,
                                     const std::optional<std::vector<std::uint8_t>>& iccProfile,
                                     const std::vector<AnimatedWebPFrame>& frames) {
    if (width < 1 || height < 1 || width > maximumCanvas || height > maximumCanvas || frames.empty())
        throw Failure(Failure::tooLarge);
    const double canvasBytes = double(width) * double(height) * 4;
    if (ImageMemoryBudget::cost(ImageMemoryBudget::Kind::gif, canvasBytes * double(frames.size())) >
        ImageMemoryBudget::singleImageLimit()) {
        throw Failure(Failure::tooLarge);
    }
    const auto canvas = static_cast<std::size_t>(canvasBytes);
    for (const auto& frame : frames) {
        if (frame.pixels.size() != canvas) throw Failure(Failure::cannotConvert);
    }

    // Frames are independent once composed, so small canvases are encoded on every core; a large
    // canvas goes one frame at a time, keeping libwebp's working memory to one frame's.
    std::vector<WebPContainer::AnimationFrame> encoded(frames.size());
    std::vector<char> alpha(frames.size(), 0);
    std::atomic<std::size_t> finished{0};
    const auto reporter = FileCompressionProgress::currentReporter();
    const auto encodeFrame = [&](std::size_t i) {
        platform::checkCancellation();
        const std::uint8_t* current = frames[i].pixels.data();
        const Rectangle r = i == 0 ? Rectangle{0, 0, width, height}
                                   : changedRectangle(frames[i - 1].pixels.data(), current, width, height);
        const std::size_t rowBytes = static_cast<std::size_t>(r.width) * 4;
        std::vector<std::uint8_t> crop(rowBytes * static_cast<std::size_t>(r.height));
        for (std::int64_t y = 0; y < r.height; ++y) {
            std::memcpy(crop.data() + y * rowBytes, current + ((r.y + y) * width + r.x) * 4, rowBytes);
        }
        for (std::size_t k = 3; k < crop.size(); k += 4) {
            if (crop[k] != 255) {
                alpha[i] = 1;
                break;
            }
        }
        WebPContainer::AnimationFrame& frame = encoded[i];
        frame.x = r.x;
        frame.y = r.y;
        frame.width = r.width;
        frame.height = r.height;
        frame.durationMilliseconds = frames[i].durationMilliseconds;
        try {
            frame.encoded =
                WebPCodec::encodeAdvanced(static_cast<int>(r.width), static_cast<int>(r.height), crop, true);
        } catch (const WebPContainer::Failure&) {
            throw Failure(Failure::cannotConvert);
        }
        const std::size_t done = ++finished;
        if (reporter)
            (*reporter)({FileCompressionProgress::Stage::encoding, double(done) / double(frames.size())});
    };
    if (frames.size() > 1 && canvasBytes <= parallelCanvasBytes) {
        platform::concurrentPerform(frames.size(), encodeFrame);
    } else {
        for (std::size_t i = 0; i < frames.size(); ++i) encodeFrame(i);
    }
    const bool hasAlpha = std::any_of(alpha.begin(), alpha.end(), [](char a) { return a != 0; });

    platform::checkCancellation();
    if (reporter) (*reporter)({FileCompressionProgress::Stage::validating, 1.0});
    std::vector<std::uint8_t> bytes;
    try {
        bytes = WebPContainer::assembleAnimation(width, height, static_cast<std::uint16_t>(loopCount),
                                                 hasAlpha, iccProfile, encoded);
    } catch (const WebPContainer::Failure&) {
        throw Failure(Failure::cannotConvert);
    }
    encoded.clear();
    if (!readsBack(bytes, frames.size(), width, height)) throw Failure(Failure::cannotConvert);

    std::optional<ScratchDirectory> scratch;
    std::filesystem::path written;
    try {
        scratch.emplace(source, ScratchDirectory::Use::compression);
        written = scratch->url() / "export.webp";
        platform::fs::writeNewFile(written, bytes);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        throw Failure(Failure::cannotSave);
    }
    platform::checkCancellation();
    const auto placed = commitConvertedCopy(*scratch, written, source, sourceVersion, "webp");
    CompressionOutcome outcome = CompressionOutcome::withResult(
        source, CompressionOutcome::Result::converted(placed, static_cast<std::int64_t>(bytes.size())));
    return outcome;
}

}  // namespace zorvane
