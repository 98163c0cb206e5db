// The APNG writer: frames encoded together under one header, laid out as IDAT and fdAT chunks
// behind acTL and fcTL.

#include "engine/images/png/png_encoder.h"

namespace zorvane::PNGEncoder {
namespace {

// Appends value as four big-endian bytes, the byte order of every PNG integer.
void appendUInt32(Bytes& out, std::uint32_t value) {
    const auto bytes = bigEndianUInt32Bytes(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendUInt16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Builds the 26-byte fcTL body in field order. That is a 4-byte sequence, then width, height, x
// and y; then 2-byte delay numerator and denominator; then one dispose byte and one blend byte (4
// × 5 + 2 × 2 + 2 = 26).
PNGChunk frameControl(std::uint32_t sequence, const AnimationFrame& frame) {
    Bytes data;
    data.reserve(26);
    appendUInt32(data, sequence);
    appendUInt32(data, static_cast<std::uint32_t>(frame.raster.width));
    appendUInt32(data, static_cast<std::uint32_t>(frame.raster.height));
    appendUInt32(data, static_cast<std::uint32_t>(frame.x));
    appendUInt32(data, static_cast<std::uint32_t>(frame.y));
    appendUInt16(data, frame.delayNumerator);
    appendUInt16(data, frame.delayDenominator);
    data.push_back(0);  // dispose none: the frame stays
    data.push_back(0);  // blend source: it replaces its rectangle, alpha included
    return {"fcTL", std::move(data)};
}

}  // namespace

std::optional<Bytes> encodeAnimation(int width, int height, std::uint32_t plays,
                                     std::span<const AnimationFrame> frames,
                                     const std::optional<PNGRaster>& hiddenDefault,
                                     std::span<const PNGChunk> kept, CompressionEffort effort,
                                     std::int64_t zopfliLimit, bool preferZopfli) {
    if (frames.empty()) return std::nullopt;
    // All rasters go through one encode call so they share one header and colour type. A hidden
    // default, when present, comes first, so streams[0] is its data and frame i's stream sits at i
    // + 1.
    std::vector<const PNGRaster*> rasters;
    rasters.reserve(frames.size() + 1);
    if (hiddenDefault) rasters.push_back(&*hiddenDefault);
    for (const auto& frame : frames) rasters.push_back(&frame.raster);
    auto encoding = encode(std::span<const PNGRaster* const>(rasters), effort, zopfliLimit, preferZopfli);
    if (!encoding) return std::nullopt;

    auto chunks = headerChunks(encoding->header, width, height, kept);
    Bytes control;
    // acTL counts only the animation frames, never the hidden default. A plays value of 0 means
    // endless looping in APNG.
    appendUInt32(control, static_cast<std::uint32_t>(frames.size()));
    appendUInt32(control, plays);
    chunks.push_back({"acTL", std::move(control)});

    std::size_t stream = 0;
    // The hidden default is a plain IDAT image with no fcTL before it, which is what keeps it out
    // of the animation.
    if (hiddenDefault) chunks.push_back({"IDAT", std::move(encoding->streams[stream++])});
    // fcTL and fdAT share one counter from 0, and each fdAT takes the number right after its fcTL.
    // With three frames and no hidden default they run fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT
    // 4.
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        chunks.push_back(frameControl(sequence++, frames[i]));
        Bytes& data = encoding->streams[stream++];
        // Without a hidden default the first frame is also the still image. Its data therefore
        // goes out as IDAT, which carries no sequence number.
        if (!hiddenDefault && i == 0) {
            chunks.push_back({"IDAT", std::move(data)});
            continue;
        }
        Bytes frameData;
        frameData.reserve(4 + data.size());
        appendUInt32(frameData, sequence++);
        frameData.insert(frameData.end(), data.begin(), data.end());
        // Releases the stream's memory as soon as it has been copied, rather than holding it until
        // every chunk is built.
        Bytes().swap(data);
        chunks.push_back({"fdAT", std::move(frameData)});
    }
    chunks.push_back({"IEND", {}});
    return PNGChunk::assemble(chunks);
}

}  // namespace zorvane::PNGEncoder
