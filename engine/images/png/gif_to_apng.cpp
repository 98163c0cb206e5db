/*
 * Converts a GIF file into a lossless APNG copy placed beside it. The GIF is decoded into full
 * canvases and checked against size and memory limits. The canvases are then turned into cropped
 * frames and encoded. The encoded bytes are decoded again and compared pixel for pixel with the
 * GIF's canvases before anything is written. The copy goes into a scratch directory and is
 * committed next to the source with the file version captured at the start. Cancellation passes
 * through untouched, and other failures become ExportFailure cases.
 */
#include "engine/images/png/gif_to_apng.h"

#include <algorithm>

#include "engine/files/converted_copy_placement.h"
#include "engine/files/file_version.h"
#include "engine/files/scratch_directory.h"
#include "engine/images/core/image_file_write.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/formats/images/gif_error.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/images/png/apng_frames.h"
#include "engine/images/png/png_encoder.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using ExportFailure = CompressionError::ExportFailure;

// Maps decoder failures onto export failures: an unsupported GIF becomes unsupportedVariant, and
// any other error becomes unreadable. Cancellation is rethrown so a stop is not reported as a bad
// file.
GIFRaster decodeGIF(const std::filesystem::path& source) {
    try {
        return GIFRaster::decode(source);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const GIFError& error) {
        if (error.kind() == GIFError::Case::unsupported)
            throw ExportFailure(ExportFailure::unsupportedVariant);
        throw ExportFailure(ExportFailure::unreadable);
    } catch (...) {
        throw ExportFailure(ExportFailure::unreadable);
    }
}

// Plays of the APNG: a GIF without a loop extension plays once, one that repeats n times plays n + 1.
std::uint32_t playsOf(const std::optional<int>& loopCount) {
    // Example: loopCount 2 gives 3 plays, while 0 or a negative count gives 0, which means endless
    // in APNG.
    if (!loopCount) return 1;
    if (*loopCount <= 0) return 0;
    return static_cast<std::uint32_t>(*loopCount) + 1;
}

// Whether the APNG decodes to exactly the GIF's canvases.
bool decodesTo(const std::vector<std::uint8_t>& data, const GIFRaster& raster) {
    APNGAnimation animation;
    try {
        // Any parse or decode error counts as a mismatch instead of propagating; only cancellation
        // escapes.
        animation = APNGDecoder::decode(PNGChunk::parse(data), false);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        return false;
    }
    if (animation.width != raster.width || animation.height != raster.height ||
        animation.frames.size() != raster.frames.size()) {
        return false;
    }
    for (std::size_t i = 0; i < raster.frames.size(); ++i) {
        if (animation.frames[i].pixels != raster.frames[i].pixels) return false;
    }
    return true;
}

}  // namespace

CompressionOutcome convertGIFToAPNG(const std::filesystem::path& source) {
    const FileVersion version = FileVersion::capture(source);
    const GIFRaster raster = decodeGIF(source);
    if (raster.frames.empty()) throw ExportFailure(ExportFailure::unreadable);
    if (raster.width < 1 || raster.width > 65'535 || raster.height < 1 || raster.height > 65'535) {
        throw ExportFailure(ExportFailure::tooLarge);
    }
    // Computed in double so that frames × width × height × 4 cannot overflow an integer. For
    // example, 10 frames of 100 × 50 cost 200,000 bytes.
    const double decoded = static_cast<double>(raster.frames.size()) * raster.width * raster.height * 4;
    if (ImageMemoryBudget::cost(ImageMemoryBudget::Kind::animatedPNG, decoded) >
        ImageMemoryBudget::singleImageLimit()) {
        throw ExportFailure(ExportFailure::tooLarge);
    }

    std::vector<std::span<const std::uint8_t>> canvases;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> delays;
    for (const auto& frame : raster.frames) {
        // The spans borrow raster's pixel buffers, so raster must outlive canvases and frames.
        canvases.emplace_back(frame.pixels);
        // GIF delays are hundredths of a second, so each becomes n/100 with n clamped to 16 bits.
        // A delay of 70,000 becomes 65,535/100, and a negative one becomes 0/100.
        delays.emplace_back(static_cast<std::uint16_t>(std::clamp(frame.delayCentiseconds, 0, 65'535)), 100);
    }
    const auto frames = croppedAnimationFrames(canvases, delays, raster.width, raster.height, false, false);
    platform::checkCancellation();

    // zlib trials only: a copy is made once, and proven, not squeezed.
    const auto data =
        PNGEncoder::encodeAnimation(raster.width, raster.height, playsOf(raster.loopCount), frames,
                                    std::nullopt, {}, CompressionEffort::standard, 0, true);
    // Both an encoding failure and a decoded mismatch are reported as cannotConvert, and at this
    // point nothing is on disk yet.
    if (!data || !decodesTo(*data, raster)) throw ExportFailure(ExportFailure::cannotConvert);

    std::unique_ptr<ScratchDirectory> scratch;
    std::filesystem::path written;
    try {
        // Scratch creation and the write share one handler, so any std::exception from either
        // becomes cannotSave.
        scratch = std::make_unique<ScratchDirectory>(source, ScratchDirectory::Use::compression);
        written = scratch->url() / "export.png";
        writeImageFile(written, *data);
    } catch (const std::exception&) {
        throw ExportFailure(ExportFailure::cannotSave);
    }
    platform::checkCancellation();
    const auto destination = commitConvertedCopy(*scratch, written, source, version, "png");

    auto outcome = CompressionOutcome::withResult(
        source, CompressionOutcome::Result::converted(destination, static_cast<std::int64_t>(data->size())));
    outcome.pixelsUntouched = false;
    return outcome;
}

}  // namespace zorvane
