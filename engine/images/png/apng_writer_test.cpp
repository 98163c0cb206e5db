/*
 * Tests the APNG writer by parsing its output back into chunks and checking their order, sequence
 * numbers, fcTL fields and header colour type. The write helper encodes an 8 × 6 animation with 3
 * plays at standard effort. layout flattens parsed chunks into strings carrying each fcTL and fdAT
 * sequence number and the acTL frame count and plays, so a whole chunk sequence is checked in one
 * expectation.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/images/png/png_encoder.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every pixel gets the same RGBA value, so the raster holds one colour.
PNGRaster filled(int width, int height, std::array<std::uint8_t, 4> rgba) {
    PNGRaster r;
    r.width = width;
    r.height = height;
    for (int i = 0; i < width * height; ++i) r.pixels.insert(r.pixels.end(), rgba.begin(), rgba.end());
    return r;
}

std::uint32_t uint32At(const Bytes& data, std::size_t offset) {
    return readBigEndianUInt32(data, offset);
}

// The chunk types in order, with the sequence number of every fcTL and fdAT.
std::vector<std::string> layout(const std::vector<PNGChunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) {
        std::string entry = c.type;
        if (c.type == "fcTL" || c.type == "fdAT") entry += " " + std::to_string(uint32At(c.data, 0));
        if (c.type == "acTL")
            entry += " " + std::to_string(uint32At(c.data, 0)) + "," + std::to_string(uint32At(c.data, 4));
        out.push_back(entry);
    }
    return out;
}

// Fields run raster, x, y, delay numerator, delay denominator. The frames are a full 8 × 6 red
// frame, a 3 × 2 green frame at (2, 1) with delay 0/0, and a 1 × 1 green frame at the origin with
// delay 7/100.
std::vector<PNGEncoder::AnimationFrame> threeFrames() {
    return {{filled(8, 6, {255, 0, 0, 255}), 0, 0, 1, 10},
            {filled(3, 2, {0, 255, 0, 255}), 2, 1, 0, 0},
            {filled(1, 1, {0, 255, 0, 255}), 0, 0, 7, 100}};
}

std::vector<PNGChunk> write(const std::vector<PNGEncoder::AnimationFrame>& frames,
                            const std::optional<PNGRaster>& hidden = std::nullopt,
                            const std::vector<PNGChunk>& kept = {}) {
    const auto bytes =
        PNGEncoder::encodeAnimation(8, 6, 3, frames, hidden, kept, CompressionEffort::standard, 0, true);
    EXPECT_TRUE(bytes);
    return bytes ? PNGChunk::parse(*bytes) : std::vector<PNGChunk>{};
}

TEST(PNGEncoderEncodeAnimation, ChunkSequencesAndSequenceNumbers) {
    const std::vector<PNGChunk> kept{{"tEXt", {'k', 0, 'v'}}, {"gAMA", {0, 0, 0xB1, 0x8F}}};
    auto chunks = write(threeFrames(), std::nullopt, kept);
    // The kept chunks are placed by the header code, gAMA ahead of PLTE and tEXt after it, all
    // before acTL. The PLTE shows the two colours were encoded as a palette.
    EXPECT_EQ(layout(chunks),
              (std::vector<std::string>{"IHDR", "gAMA", "PLTE", "tEXt", "acTL 3,3", "fcTL 0", "IDAT",
                                        "fcTL 1", "fdAT 2", "fcTL 3", "fdAT 4", "IEND"}));
    chunks = write(threeFrames(), filled(8, 6, {0, 0, 255, 255}));
    EXPECT_EQ(layout(chunks),
              (std::vector<std::string>{"IHDR", "PLTE", "acTL 3,3", "IDAT", "fcTL 0", "fdAT 1", "fcTL 2",
                                        "fdAT 3", "fcTL 4", "fdAT 5", "IEND"}));

    // The second frame's control: its size and offset, its delay, dispose none and blend source; the
    // 1 × 1 unchanged frame keeps its own control and data.
    const auto& control = chunks[6].data;
    ASSERT_EQ(control.size(), 26u);
    // Offsets count past the 4-byte sequence: width at 4, height at 8, x at 12, y at 16, the delay
    // pair at 20 and 22, and dispose and blend at 24 and 25.
    EXPECT_EQ(uint32At(control, 4), 3u);
    EXPECT_EQ(uint32At(control, 8), 2u);
    EXPECT_EQ(uint32At(control, 12), 2u);
    EXPECT_EQ(uint32At(control, 16), 1u);
    EXPECT_EQ(Bytes(control.begin() + 20, control.end()), (Bytes{0, 0, 0, 0, 0, 0}));
    // In the hidden-default layout chunks[8] is the third frame's fcTL and chunks[9] its fdAT,
    // which must hold more than its 4-byte sequence number.
    const auto& last = chunks[8].data;
    EXPECT_EQ(uint32At(last, 4), 1u);
    EXPECT_EQ(uint32At(last, 8), 1u);
    EXPECT_EQ(Bytes(last.begin() + 20, last.begin() + 24), (Bytes{0, 7, 0, 100}));
    EXPECT_GT(chunks[9].data.size(), 4u);
}

// Each frame alone fits a palette (colour type 3), but the colours of both frames together exceed
// 256. The shared header must therefore use truecolour, and IHDR byte 9 holds the colour type.
TEST(PNGEncoderEncodeAnimation, AColourUnionOverTwoHundredFiftySixIsTruecolour) {
    // Two frames of 200 colours each, 400 together.
    std::vector<PNGEncoder::AnimationFrame> frames;
    for (int f = 0; f < 2; ++f) {
        PNGRaster r = filled(100, 50, {0, 0, 0, 255});
        // The first 200 pixels get red i and green f, so each frame adds its own set of colours
        // and the two sets barely overlap.
        for (int i = 0; i < 200; ++i) {
            r.pixels[4 * i] = static_cast<std::uint8_t>(i);
            r.pixels[4 * i + 1] = static_cast<std::uint8_t>(f);
        }
        frames.push_back({r, 0, 0, 1, 10});
    }
    const auto only = PNGEncoder::encode(std::span<const PNGRaster>(&frames[0].raster, 1),
                                         CompressionEffort::standard, 0, true);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->header.colourType, 3);
    const auto chunks = PNGEncoder::encodeAnimation(100, 50, 0, frames, std::nullopt, {},
                                                    CompressionEffort::standard, 0, true);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(PNGChunk::parse(*chunks)[0].data[9], 2);
}

// An empty frame list yields no file, even when a hidden default is given.
TEST(PNGEncoderEncodeAnimation, NoFramesGiveNone) {
    EXPECT_FALSE(PNGEncoder::encodeAnimation(8, 6, 0, {}, filled(8, 6, {0, 0, 0, 255}), {},
                                             CompressionEffort::standard, 0, true));
}

}  // namespace
}  // namespace zorvane
