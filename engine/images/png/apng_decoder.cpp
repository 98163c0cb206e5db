/*
 * Decodes an animated PNG by rebuilding each frame as a still PNG of its own and compositing those
 * on a full canvas. decode checks IHDR and acTL and refuses animations whose canvases would exceed
 * the image memory budget. It then walks the chunks once, collecting fcTL controls and each
 * frame's IDAT or fdAT data, and tells a default image that is frame 0 apart from one kept outside
 * the animation. Frames are decoded by PNGRaster and blended and disposed through AnimationCanvas,
 * which calls back into draw and disposalOf.
 */
#include "engine/images/png/apng_decoder.h"

#include <algorithm>
#include <limits>

#include "engine/formats/images/png_error.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/png/png_raster.h"
#include "platform/image/animation_canvas.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::image::APNGFrameControl;

// The high byte comes first, so {0x01, 0x02} gives 258; frameControl's 26-byte check keeps both
// offsets in range.
std::uint16_t readBigEndianUInt16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

bool isDimension(std::uint32_t value) {
    return value >= 1 && value <= 65'535;
}

APNGFrameControl frameControl(std::span<const std::uint8_t> data, std::uint32_t canvasWidth,
                              std::uint32_t canvasHeight) {
    // The payload is 26 bytes. The sequence number (bytes 0–3) is not read; width, height, x and y
    // are 32-bit, then come two 16-bit delay parts and the dispose and blend bytes.
    if (data.size() < 26) throw PNGError::malformed();
    APNGFrameControl c;
    c.width = readBigEndianUInt32(data, 4);
    c.height = readBigEndianUInt32(data, 8);
    c.x = readBigEndianUInt32(data, 12);
    c.y = readBigEndianUInt32(data, 16);
    c.delayNumerator = readBigEndianUInt16(data, 20);
    c.delayDenominator = readBigEndianUInt16(data, 22);
    c.dispose = data[24];
    c.blend = data[25];
    // The sums are taken in 64 bits so that a huge x or y cannot wrap past 32 bits and pass.
    // dispose must be 0 to 2 and blend 0 or 1.
    if (c.width == 0 || c.height == 0 || std::uint64_t{c.x} + c.width > canvasWidth ||
        std::uint64_t{c.y} + c.height > canvasHeight || c.dispose > 2 || c.blend > 1) {
        throw PNGError::malformed();
    }
    return c;
}

// A PNG of its own for one image of the file: the IHDR with another size, the shared PLTE and tRNS
// chunks and the data as one IDAT.
std::vector<PNGChunk> standalone(const PNGChunk& header, std::uint32_t width, std::uint32_t height,
                                 const std::vector<PNGChunk>& shared, Bytes data) {
    // Only the first 8 IHDR bytes (width, height) change; bit depth, colour type and the rest stay
    // the file's, so every frame decodes in the same pixel format.
    PNGChunk ihdr = header;
    const auto w = bigEndianUInt32Bytes(width);
    const auto h = bigEndianUInt32Bytes(height);
    std::copy(w.begin(), w.end(), ihdr.data.begin());
    std::copy(h.begin(), h.end(), ihdr.data.begin() + 4);
    std::vector<PNGChunk> chunks{std::move(ihdr)};
    chunks.insert(chunks.end(), shared.begin(), shared.end());
    chunks.push_back({"IDAT", std::move(data)});
    return chunks;
}

}  // namespace

bool APNGDecoder::isAnimated(std::span<const PNGChunk> chunks) {
    // The first acTL or IDAT decides, so an acTL after image data leaves the file a still image.
    for (const auto& chunk : chunks) {
        if (chunk.type == "acTL") return true;
        if (chunk.type == "IDAT") return false;
    }
    return false;
}

APNGAnimation APNGDecoder::decode(std::span<const PNGChunk> chunks, bool allowPrecisionLoss) {
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().data.size() < 13) {
        throw PNGError::malformed();
    }
    const PNGChunk& header = chunks.front();
    const auto control =
        std::find_if(chunks.begin(), chunks.end(), [](const PNGChunk& c) { return c.type == "acTL"; });
    if (control == chunks.end() || control->data.size() < 8) throw PNGError::malformed();
    const std::uint32_t width = readBigEndianUInt32(header.data, 0);
    const std::uint32_t height = readBigEndianUInt32(header.data, 4);
    const std::uint32_t frameCount = readBigEndianUInt32(control->data, 0);
    if (!isDimension(width) || !isDimension(height) || frameCount < 1) throw PNGError::malformed();

    // The budget counts frameCount + 1 canvases of width·height·4 bytes, in double so nothing
    // overflows. For example, 65,535 × 65,535 with 3 frames is about 6.9 × 10^10 bytes before the
    // cost factor.
    const double canvasBytes = static_cast<double>(width) * height * 4;
    if (ImageMemoryBudget::cost(ImageMemoryBudget::Kind::animatedPNG, (frameCount + 1.0) * canvasBytes) >
        ImageMemoryBudget::singleImageLimit()) {
        throw PNGError::unsupported();
    }

    std::vector<PNGChunk> shared;
    for (const auto& chunk : chunks) {
        if (chunk.type == "PLTE" || chunk.type == "tRNS") shared.push_back(chunk);
    }

    std::vector<APNGFrameControl> controls;
    std::vector<Bytes> frameData;
    Bytes defaultData;
    bool firstFrameIsDefault = false;
    bool seenImageData = false;
    // One pass over the chunks. An fcTL seen before any IDAT makes the IDAT stream frame 0's data;
    // otherwise every IDAT belongs to a default image outside the animation. Each fcTL opens a new
    // empty buffer for the fdATs that follow it.
    for (const auto& chunk : chunks) {
        if (chunk.type == "fcTL") {
            if (controls.empty() && !seenImageData) firstFrameIsDefault = true;
            controls.push_back(frameControl(chunk.data, width, height));
            frameData.emplace_back();
        } else if (chunk.type == "IDAT") {
            seenImageData = true;
            if (firstFrameIsDefault) {
                // Only frame 0 uses the default image's data.
                if (controls.size() == 1)
                    frameData[0].insert(frameData[0].end(), chunk.data.begin(), chunk.data.end());
            } else {
                defaultData.insert(defaultData.end(), chunk.data.begin(), chunk.data.end());
            }
        } else if (chunk.type == "fdAT") {
            // fdAT must carry more than its 4-byte sequence number and follow some fcTL. It may
            // not belong to frame 0 when the IDATs are frame 0. The sequence number is skipped,
            // not checked.
            if (chunk.data.size() <= 4 || controls.empty() || (firstFrameIsDefault && controls.size() == 1)) {
                throw PNGError::malformed();
            }
            frameData.back().insert(frameData.back().end(), chunk.data.begin() + 4, chunk.data.end());
        }
    }
    // An fcTL with no fdAT or IDAT after it leaves an empty buffer, which is unsupported, as is a
    // count that differs from acTL.
    if (controls.size() != frameCount ||
        std::any_of(frameData.begin(), frameData.end(), [](const Bytes& data) { return data.empty(); })) {
        throw PNGError::unsupported();
    }

    APNGAnimation animation;
    animation.width = static_cast<int>(width);
    animation.height = static_cast<int>(height);
    animation.plays = readBigEndianUInt32(control->data, 4);
    if (firstFrameIsDefault) {
        const auto& first = controls.front();
        // Frame 0's data are the IHDR image, so its fcTL must cover exactly the canvas from the
        // origin.
        if (first.x != 0 || first.y != 0 || first.width != width || first.height != height) {
            throw PNGError::malformed();
        }
    } else {
        // Decoded at canvas size and kept only as hiddenDefault, though its precision loss still
        // counts.
        auto hidden = PNGRaster::decode(standalone(header, width, height, shared, std::move(defaultData)),
                                        allowPrecisionLoss);
        animation.lostPrecision = hidden.lostPrecision;
        animation.hiddenDefault = std::move(hidden.pixels);
    }

    platform::image::Image layout;
    layout.width = width;
    layout.height = height;
    layout.bitsPerComponent = 8;
    layout.componentsPerPixel = 4;
    layout.alphaInfo = platform::image::AlphaInfo::last;
    layout.bytesPerRow = std::size_t{width} * 4;
    platform::image::AnimationCanvas canvas(std::move(layout));
    // The canvas calls this to draw frame k onto pixels. The cancellation check here is what
    // raises platform::Cancelled between frames. frameData[k] is moved out and left empty, and
    // greyscaleSource keeps the value of the last frame drawn.
    const auto draw = [&](std::size_t k, std::vector<std::uint8_t>& pixels) {
        platform::checkCancellation();
        const auto& c = controls[k];
        const auto frame = PNGRaster::decode(
            standalone(header, c.width, c.height, shared, std::move(frameData[k])), allowPrecisionLoss);
        animation.lostPrecision = animation.lostPrecision || frame.lostPrecision;
        animation.greyscaleSource = frame.greyscaleSource;
        platform::image::blendAPNGFrame(pixels, canvas.layout(), frame.pixels, c);
        return true;
    };
    // The index travels with the control, so a "previous" on frame 0 can act as clearing to
    // background, as the tests expect.
    const auto disposalOf = [&](std::size_t k) { return platform::image::apngDisposal(controls[k], k); };
    animation.frames.reserve(controls.size());
    for (std::size_t k = 0; k < controls.size(); ++k) {
        APNGAnimation::Frame& frame = animation.frames.emplace_back();
        frame.delayNumerator = controls[k].delayNumerator;
        frame.delayDenominator = controls[k].delayDenominator;
        // frames[k].pixels receives the whole canvas after frame k; a false from composeInto
        // becomes unsupported.
        if (!canvas.composeInto(k, std::numeric_limits<std::uint64_t>::max(), draw, disposalOf, frame.pixels))
            throw PNGError::unsupported();
    }
    return animation;
}

}  // namespace zorvane
