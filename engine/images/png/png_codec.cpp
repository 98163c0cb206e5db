/*
 * Recompresses a PNG or APNG file. recompress declines a file whose generation marker is at the
 * requested level or harder, reads at most the budget's single-image limit, parses the chunks, and
 * sends stills to recompressStill and animations to recompressAnimation. Both of those decode the
 * pixels, may build a palette version through PaletteQuantizer using the level's thresholds, and
 * gather a Context of the source's colours, the metadata chunks the policy keeps and the encoder
 * settings. writeSmaller encodes the palette version first and the lossless one second, then
 * writes whichever is smaller. recompress marks the destination only when something was written,
 * and fitToHeader rewrites or drops the kept bKGD and hIST chunks so they stay valid for the
 * colour type, depth and palette the encoder chose.
 */
#include "engine/images/png/png_codec.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "engine/files/generation_marker.h"
#include "engine/formats/images/png_error.h"
#include "engine/images/core/image_file_write.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/palette/palette_quantizer.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/images/png/apng_frames.h"
#include "engine/images/png/png_encoder.h"
#include "engine/images/png/png_metadata_chunks.h"
#include "engine/images/png/png_raster.h"
#include "platform/fs/bounded_read.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The three thresholds handed in this order to PaletteQuantizer::quantize; each level picks one
// set for stills and another for animations.
struct QuantizerSettings {
    double minimumQuality;
    double minimumChromaCoverage;
    double ditherStrength;
};

// Light asks for a minimum quality of 96 and optimal for 92, both with chroma coverage 0.5. Hard,
// and any value the switch does not name, falls through to 80 with coverage 0.25. Every case
// dithers at 0.75.
QuantizerSettings stillSettings(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::light:
            return {96, 0.5, 0.75};
        case CompressionLevel::optimal:
            return {92, 0.5, 0.75};
        case CompressionLevel::hard:
            break;
    }
    return {80, 0.25, 0.75};
}

// Animations are quantised without dithering. Hard gets 80 and 0.25, and any other level gets 92
// and 0.5, which serves optimal because recompressAnimation skips quantising at light.
QuantizerSettings animationSettings(CompressionLevel level) {
    return level == CompressionLevel::hard ? QuantizerSettings{80, 0.25, 0} : QuantizerSettings{92, 0.5, 0};
}

// Unlike a GIF frame, a PNG needs no palette that misses the thresholds: it can stay lossless.
std::optional<PaletteQuantizer::Result> quantizeWithinFloor(int width, int height,
                                                            std::span<const std::uint8_t> pixels,
                                                            const QuantizerSettings& settings) {
    // WhenUnreached::nothing makes a missed threshold come back as none, so the caller keeps only
    // the lossless path.
    return PaletteQuantizer::quantize(width, height, pixels, settings.minimumQuality,
                                      settings.minimumChromaCoverage, settings.ditherStrength,
                                      PaletteQuantizer::WhenUnreached::nothing);
}

// Hard passes a zopfliLimit of 0 with preferZopfli set; every other level passes 2,097,152 without
// it. The effort is taken as given, and the three values go unchanged to each PNGEncoder call.
struct EncoderSettings {
    CompressionEffort effort;
    std::int64_t zopfliLimit;
    bool preferZopfli;

    explicit EncoderSettings(CompressionLevel level, CompressionEffort e)
        : effort(e),
          zopfliLimit(level == CompressionLevel::hard ? 0 : 2'097'152),
          preferZopfli(level == CompressionLevel::hard) {}
};

// Used both for files the decoders refuse and for files over the memory limit.
CodecOutput unsupportedVariant() {
    return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::png));
}

// The decoded value, none when the decoder refuses the file as a variant it does not handle.
template <class Decode>
auto unlessUnsupported(Decode decode) -> std::optional<decltype(decode())> {
    // Only a PNGError of kind unsupported becomes none. A PNGError of any other kind is rethrown,
    // and exceptions of other types are not caught at all.
    try {
        return decode();
    } catch (const PNGError& error) {
        if (error.kind() == PNGError::Case::unsupported) return std::nullopt;
        throw;
    }
}

// Points at the first matching chunk inside the span's storage, or is nullptr when no chunk has
// that type.
const PNGChunk* findChunk(std::span<const PNGChunk> chunks, std::string_view type) {
    const auto it =
        std::find_if(chunks.begin(), chunks.end(), [&](const PNGChunk& c) { return c.type == type; });
    return it == chunks.end() ? nullptr : &*it;
}

// The source's colour type, depth and palette, which the kept bKGD and hIST chunks refer to.
struct SourceColours {
    // These defaults stand when the leading chunk is shorter than 13 bytes; a full IHDR overrides
    // them from its depth byte 8 and colour-type byte 9.
    std::uint8_t colourType = 6;
    int bitDepth = 8;
    std::optional<Bytes> palette;

    explicit SourceColours(std::span<const PNGChunk> chunks) {
        const auto& header = chunks.front().data;  // parse guarantees a leading IHDR
        if (header.size() >= 13) {
            bitDepth = header[8];
            colourType = header[9];
        }
        // Only the first PLTE is copied. Without one the palette stays empty, which fitToHeader
        // reads as having no palette.
        if (const PNGChunk* plte = findChunk(chunks, "PLTE")) palette = plte->data;
    }
};

// A sample of the source's depth as an 8-bit value, rounded as the raster decoder rounds.
std::optional<std::uint8_t> eightBitSample(std::uint32_t value, int depth) {
    // Depths outside 1 to 16, and values too large for the depth, give none. Below 16 bits the
    // division is exact for depths 1, 2, 4 and 8: at depth 2, value 2 gives 2 * 255 / 3 = 170. At
    // 16 bits the added 32,767 rounds to nearest: 0x8080 = 32,896 gives 128. The product stays
    // below 2^24, so it never overflows 32 bits.
    if (depth < 1 || depth > 16 || value >= (std::uint32_t{1} << depth)) return std::nullopt;
    if (depth == 16) return static_cast<std::uint8_t>((value * 255 + 32'767) / 65'535);
    return static_cast<std::uint8_t>(value * 255 / ((1u << depth) - 1));
}

// The source's background colour as 8-bit RGB, none when the chunk does not fit its header.
std::optional<std::array<std::uint8_t, 3>> backgroundColour(const Bytes& data, const SourceColours& source) {
    // Reads a big-endian 16-bit sample at a byte offset. Each case below checks the chunk's size
    // first, so both bytes are in range.
    const auto sixteen = [&](std::size_t at) { return std::uint32_t{data[at]} << 8 | data[at + 1]; };
    switch (source.colourType) {
        // An indexed source stores one palette index. Index 2, for example, needs bytes 6 to 8, so
        // a palette shorter than 9 bytes gives none.
        case 3: {
            if (data.size() != 1 || !source.palette) return std::nullopt;
            const std::size_t at = std::size_t{data[0]} * 3;
            if (at + 3 > source.palette->size()) return std::nullopt;
            return std::array{(*source.palette)[at], (*source.palette)[at + 1], (*source.palette)[at + 2]};
        }
        // Grey, with or without alpha, stores one 16-bit sample scaled by the source depth; it
        // becomes an equal RGB triple.
        case 0:
        case 4: {
            if (data.size() != 2) return std::nullopt;
            const auto grey = eightBitSample(sixteen(0), source.bitDepth);
            if (!grey) return std::nullopt;
            return std::array{*grey, *grey, *grey};
        }
        // Truecolour, with or without alpha, stores three 16-bit samples. Any one out of range for
        // the depth voids the whole colour.
        case 2:
        case 6: {
            if (data.size() != 6) return std::nullopt;
            const auto r = eightBitSample(sixteen(0), source.bitDepth);
            const auto g = eightBitSample(sixteen(2), source.bitDepth);
            const auto b = eightBitSample(sixteen(4), source.bitDepth);
            if (!r || !g || !b) return std::nullopt;
            return std::array{*r, *g, *b};
        }
        default:
            return std::nullopt;
    }
}

// The background colour written for the new header, none when it has no place there.
std::optional<Bytes> translatedBackground(const std::array<std::uint8_t, 3>& colour,
                                          const PNGEncoder::Header& header) {
    // Maps an 8-bit RGB colour onto the bKGD layout of the new header's colour type and depth.
    switch (header.colourType) {
        case 3: {
            if (!header.paletteChunk) return std::nullopt;
            const Bytes& palette = *header.paletteChunk;
            // The first palette entry equal in all three bytes wins; a trailing partial triple is
            // never compared.
            for (std::size_t i = 0; i + 2 < palette.size(); i += 3) {
                if (palette[i] == colour[0] && palette[i + 1] == colour[1] && palette[i + 2] == colour[2]) {
                    return Bytes{static_cast<std::uint8_t>(i / 3)};
                }
            }
            return std::nullopt;
        }
        case 0:
        case 4: {
            // Grey fits only when R, G and B agree, the depth is at most 8, and the value is an
            // exact multiple of the depth's step. At depth 1 the step is 255, so 255 becomes {0,
            // 1} and 128 has no place. At depth 8 the step is 1 and every grey fits.
            if (colour[0] != colour[1] || colour[1] != colour[2] || header.bitDepth > 8) return std::nullopt;
            const int step = 255 / ((1 << header.bitDepth) - 1);
            if (colour[0] % step != 0) return std::nullopt;
            return Bytes{0, static_cast<std::uint8_t>(colour[0] / step)};
        }
        case 2:
        case 6:
            // Truecolour is written only at depth 8, each channel as the low byte of its 16-bit
            // field.
            if (header.bitDepth != 8) return std::nullopt;
            return Bytes{0, colour[0], 0, colour[1], 0, colour[2]};
        default:
            return std::nullopt;
    }
}

// The kept chunks as they fit the new header: hIST only beside the source's own palette in its
// order, bKGD as it was when colour type, depth and palette are unchanged, else translated or
// dropped.
std::vector<PNGChunk> fitToHeader(std::span<const PNGChunk> kept, const SourceColours& source,
                                  const PNGEncoder::Header& header) {
    // Palettes count as the same when both are absent, or both are present with identical bytes.
    const bool samePalette = source.palette.has_value() == header.paletteChunk.has_value() &&
                             (!source.palette || *source.palette == *header.paletteChunk);
    const bool sameColours =
        header.colourType == source.colourType && header.bitDepth == source.bitDepth && samePalette;
    std::vector<PNGChunk> fitted;
    fitted.reserve(kept.size());
    for (const auto& chunk : kept) {
        // hIST counts pixels per palette index, so it survives only when source and output are
        // both indexed with the very same palette.
        if (chunk.type == "hIST") {
            if (header.colourType == 3 && source.colourType == 3 && samePalette) fitted.push_back(chunk);
        } else if (chunk.type == "bKGD") {
            // With colour type, depth and palette unchanged, the chunk is copied as is. Otherwise
            // it is read as RGB against the source and rewritten for the new header, and dropped
            // when either step gives none.
            if (sameColours) {
                fitted.push_back(chunk);
            } else if (const auto colour = backgroundColour(chunk.data, source)) {
                if (auto data = translatedBackground(*colour, header))
                    fitted.push_back({"bKGD", std::move(*data)});
            }
        } else {
            // Chunks of every other type pass through in their order.
            fitted.push_back(chunk);
        }
    }
    return fitted;
}

// Borrows the source colours and the kept chunks, so both must outlive the Context, as the locals
// in the recompress functions do.
struct Context {
    const SourceColours& source;
    std::span<const PNGChunk> kept;
    EncoderSettings encoder;
};

// Encodes one raster and builds the header chunks with the metadata fitted to the header the
// encoder picked. The first compressed stream is used as the only IDAT, and a failed encoding
// gives none.
std::optional<Bytes> encodeStill(const PNGRaster& raster, const Context& context) {
    const auto encoding = PNGEncoder::encode(std::span<const PNGRaster>(&raster, 1), context.encoder.effort,
                                             context.encoder.zopfliLimit, context.encoder.preferZopfli);
    if (!encoding) return std::nullopt;
    auto chunks = PNGEncoder::headerChunks(encoding->header, raster.width, raster.height,
                                           fitToHeader(context.kept, context.source, encoding->header));
    chunks.push_back({"IDAT", encoding->streams.front()});
    chunks.push_back({"IEND", {}});
    return PNGChunk::assemble(chunks);
}

// The APNG of the canvases (the hidden default image first when the animation has one): frame 0
// whole, every later frame cropped to what changed since the canvas before it.
std::optional<Bytes> animationFrames(const APNGAnimation& animation,
                                     std::span<const std::span<const std::uint8_t>> canvases,
                                     const Context& context) {
    // When a hidden default exists it is canvases[0]. The cropped frames then start at index 1 and
    // pair one to one with the delays taken from animation.frames.
    const bool hidden = animation.hiddenDefault.has_value();
    std::vector<std::pair<std::uint16_t, std::uint16_t>> delays;
    for (const auto& frame : animation.frames)
        delays.emplace_back(frame.delayNumerator, frame.delayDenominator);
    const auto frames =
        croppedAnimationFrames(canvases.subspan(hidden ? 1 : 0), delays, animation.width, animation.height,
                               animation.greyscaleSource, animation.lostPrecision);
    std::optional<PNGRaster> hiddenDefault;
    // The hidden default is copied whole into a raster of its own instead of being cropped.
    if (hidden) {
        hiddenDefault =
            PNGRaster{animation.width, animation.height, Bytes(canvases[0].begin(), canvases[0].end()),
                      animation.greyscaleSource, animation.lostPrecision};
    }
    auto bytes = PNGEncoder::encodeAnimation(animation.width, animation.height, animation.plays, frames,
                                             hiddenDefault, context.kept, context.encoder.effort,
                                             context.encoder.zopfliLimit, context.encoder.preferZopfli);
    const bool refersToColours = std::any_of(context.kept.begin(), context.kept.end(), [](const PNGChunk& c) {
        return c.type == "bKGD" || c.type == "hIST";
    });
    // Without bKGD or hIST among the kept chunks, the encoder's bytes are returned as written,
    // sparing a parse and reassembly.
    if (!bytes || !refersToColours) return bytes;

    // The writer lays out the header itself: fit the chunks that refer to colours afterwards.
    auto written = PNGChunk::parse(*bytes);
    // Reads back the colour type, depth and palette the writer chose, so fitToHeader can compare
    // the source against them.
    const SourceColours output(written);
    const PNGEncoder::Header header{output.colourType, output.bitDepth, output.palette, std::nullopt};
    std::vector<PNGChunk> fitted;
    fitted.reserve(written.size());
    // Walks the written chunks in order. Each bKGD or hIST is fitted on its own against the
    // source's colours and may vanish; every other chunk is moved across unchanged.
    for (auto& chunk : written) {
        if (chunk.type != "bKGD" && chunk.type != "hIST") {
            fitted.push_back(std::move(chunk));
            continue;
        }
        auto kept = fitToHeader(std::span(&chunk, 1), context.source, header);
        for (auto& k : kept) fitted.push_back(std::move(k));
    }
    return PNGChunk::assemble(fitted);
}

// Writes the palette encoding (made when quality says the pixels were quantised) unless the
// lossless one is smaller, or as small with tieToLossless; encode(usePalette) makes either.
template <class Encode>
CodecOutput writeSmaller(const std::filesystem::path& destination, Encode encode,
                         std::optional<double> quality, bool lostPrecision, bool tieToLossless) {
    // The first call makes the palette encoding when a quality is present, and the lossless one
    // otherwise. None at this point is treated as a malformed file.
    auto bytes = encode(quality.has_value());
    if (!bytes) throw PNGError::malformed();
    platform::checkCancellation();
    // With a palette of 1000 bytes and a lossless encoding of 1000 bytes, tieToLossless keeps the
    // lossless one and its absence keeps the palette; a lossless 999 bytes wins either way. A
    // lossless encoding that fails leaves the palette bytes in place.
    if (quality) {
        // A palette that does not make the file smaller is not worth its loss.
        auto lossless = encode(false);
        if (lossless &&
            (lossless->size() < bytes->size() || (tieToLossless && lossless->size() == bytes->size()))) {
            bytes = std::move(lossless);
            quality.reset();
        }
    }
    platform::checkCancellation();
    writeImageFile(destination, *bytes);
    // A palette result reports its quality and changed pixels. A lossless result reports no
    // quality, and reports untouched pixels only when decoding lost no precision; 16-bit samples
    // rounded to 8 bits count as lost precision.
    return CodecOutput::wrote(quality, quality ? false : !lostPrecision);
}

CodecOutput recompressStill(std::span<const PNGChunk> chunks, const std::filesystem::path& destination,
                            CompressionLevel level, bool mayQuantize, const MetadataPolicy& policy,
                            CompressionEffort effort) {
    auto decoded = unlessUnsupported([&] { return PNGRaster::decode(chunks, true); });
    if (!decoded) return unsupportedVariant();
    const PNGRaster& raster = *decoded;
    platform::checkCancellation();

    std::optional<double> quality;
    std::optional<PNGRaster> quantised;
    // Greyscale sources are never quantised. The palette raster is flagged as not greyscale and as
    // having lost precision.
    if (mayQuantize && !raster.greyscaleSource) {
        const auto settings = stillSettings(level);
        if (auto result = quantizeWithinFloor(raster.width, raster.height, raster.pixels, settings)) {
            quantised = PNGRaster{raster.width, raster.height, std::move(result->pixels), false, true};
            quality = result->quality;
        }
    }
    platform::checkCancellation();

    const SourceColours source(chunks);
    const auto kept = metadataChunks(chunks, policy);
    const Context context{source, kept, EncoderSettings(level, effort)};
    // writeSmaller calls this with true at most once, first, and only when a quantised raster
    // exists. Resetting it after that call frees its pixels before the lossless encoding.
    return writeSmaller(
        destination,
        [&](bool usePalette) {
            if (!usePalette) return encodeStill(raster, context);
            auto bytes = encodeStill(*quantised, context);
            quantised.reset();
            return bytes;
        },
        quality, raster.lostPrecision, true);
}

CodecOutput recompressAnimation(std::span<const PNGChunk> chunks, const std::filesystem::path& destination,
                                CompressionLevel level, bool mayQuantize, const MetadataPolicy& policy,
                                CompressionEffort effort) {
    auto decoded = unlessUnsupported([&] { return APNGDecoder::decode(chunks, true); });
    if (!decoded) return unsupportedVariant();
    const APNGAnimation& animation = *decoded;
    platform::checkCancellation();

    // Canvases are ordered with the hidden default first, then each frame, which is the order
    // animationFrames expects.
    std::vector<std::span<const std::uint8_t>> canvases;
    if (animation.hiddenDefault) canvases.emplace_back(*animation.hiddenDefault);
    for (const auto& frame : animation.frames) canvases.emplace_back(frame.pixels);

    std::optional<double> quality;
    // One palette for every canvas: the canvases laid side by side as one row.
    std::size_t total = 0;
    for (const auto canvas : canvases) total += canvas.size();
    Bytes joined;
    // Quantising is skipped at light, for greyscale sources, and when the pixel count would not
    // fit the quantizer's int width. The canvases are joined into one row of total / 4 RGBA pixels
    // so a single palette covers them: three 10 × 10 canvases make 1200 bytes, a row 300 pixels
    // wide and 1 high.
    if (level != CompressionLevel::light && mayQuantize && !animation.greyscaleSource &&
        total / 4 <= INT32_MAX) {
        joined.reserve(total);
        for (const auto canvas : canvases) joined.insert(joined.end(), canvas.begin(), canvas.end());
        const auto settings = animationSettings(level);
        auto result = quantizeWithinFloor(static_cast<int>(total / 4), 1, joined, settings);
        // joined now holds either the palette pixels or nothing; empty later means there is no
        // palette version.
        joined = result ? std::move(result->pixels) : Bytes{};
        if (result) quality = result->quality;
    }
    platform::checkCancellation();

    const SourceColours source(chunks);
    const auto kept = metadataChunks(chunks, policy);
    const Context context{source, kept, EncoderSettings(level, effort)};
    std::vector<std::span<const std::uint8_t>> quantisedCanvases;
    // Cuts the quantised row back into spans at each canvas's original offset and length. The
    // spans borrow joined, which lives until writeSmaller returns.
    if (!joined.empty()) {
        std::size_t offset = 0;
        for (const auto canvas : canvases) {
            quantisedCanvases.push_back(std::span<const std::uint8_t>(joined).subspan(offset, canvas.size()));
            offset += canvas.size();
        }
    }
    // On a tie the palette stays: it serves every frame with one header.
    return writeSmaller(
        destination,
        [&](bool usePalette) {
            // Both versions share one context; only the canvases differ.
            return animationFrames(animation, usePalette ? quantisedCanvases : canvases, context);
        },
        quality, animation.lostPrecision, false);
}

}  // namespace

CodecOutput PNGCodec::recompress(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, CompressionLevel level,
                                 const MetadataPolicy& metadata, CompressionEffort effort) const {
    // A marker at the requested level or harder declines. A file marked optimal is declined at
    // light and at optimal, but processed again at hard.
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::png, source);
    if (marker && marker->level >= level)
        return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());

    // A file larger than any image the budget admits is refused rather than read whole.
    const auto limit = static_cast<std::size_t>(ImageMemoryBudget::singleImageLimit());
    // Reading one byte past the limit separates a file exactly at the limit, which is kept, from a
    // larger one, which is declined.
    const Bytes bytes = platform::fs::readFileUpTo(source, limit + 1);
    if (bytes.size() > limit) return unsupportedVariant();
    const auto chunks = PNGChunk::parse(bytes);

    // A palette already in this engine's order was quantised by an earlier run: once is enough,
    // unless a harder level asks again.
    const bool mayQuantize = marker.has_value() || !PNGEncoder::hasCanonicalPalette(chunks);
    // A marker can be present here only when the requested level is harder than the marked one. An
    // unmarked file whose palette is already in the engine's order is encoded losslessly only.
    const CodecOutput output =
        APNGDecoder::isAnimated(chunks)
            ? recompressAnimation(chunks, destination, level, mayQuantize, metadata, effort)
            : recompressStill(chunks, destination, level, mayQuantize, metadata, effort);
    // Only a written result is marked, and it records the requested level.
    if (output.isWrote()) GenerationMarker{GenerationMarker::Kind::png, level}.write(destination);
    return output;
}

}  // namespace zorvane
