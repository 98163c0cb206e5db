/*
 * Tests PNGRaster::decode against libpng's own RGBA expansion and against chunk lists built by
 * hand. Files written by libpng_test::write go through PNGChunk::parse before decoding. Hand-built
 * lists from ihdr and chunksOf skip parsing, so a test can vary a single chunk. randomBytes gives
 * data that repeats for the same seed. rasterFailureOf turns a thrown PNGError into its case so
 * tests can compare it.
 */
#include "engine/images/png/png_raster.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/images/core/deflate.h"
#include "engine/formats/images/png_error.h"
#include "engine/images/png/libpng_test_support.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using libpng_test::Image;

// Parses the whole file into chunks first, so these tests also pass through PNGChunk::parse;
// precision loss is refused unless a caller asks for it.
PNGRaster decodeFile(const Bytes& file, bool allowPrecisionLoss = false) {
    return PNGRaster::decode(PNGChunk::parse(file), allowPrecisionLoss);
}

PNGError::Case rasterFailureOf(const std::vector<PNGChunk>& chunks, bool allowPrecisionLoss = false) {
    try {
        PNGRaster::decode(chunks, allowPrecisionLoss);
    } catch (const PNGError& error) {
        return error.kind();
    }
    // Reached only when decoding succeeded: the test is marked failed with "decoded", and
    // malformed is returned so the caller's comparison still has a value.
    ADD_FAILURE() << "decoded";
    return PNGError::Case::malformed;
}

// Builds the 13-byte IHDR body: width and height as big-endian 32-bit values, then depth, colour
// type, compression 0, filter 0 and the interlace flag, e.g. ihdr(1, 1, 8, 0) gives 00 00 00 01 00
// 00 00 01 08 00 00 00 00.
Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colourType,
           std::uint8_t interlace = 0) {
    Bytes data;
    for (auto v : {width, height}) {
        const auto b = bigEndianUInt32Bytes(v);
        data.insert(data.end(), b.begin(), b.end());
    }
    data.insert(data.end(), {depth, colourType, 0, 0, interlace});
    return data;
}

// The chunks of an image given as unfiltered rows (each row gets filter byte 0 unless a row
// already carries its own filter byte).
std::vector<PNGChunk> chunksOf(Bytes header, const Bytes& filteredRows, std::vector<PNGChunk> extra = {}) {
    std::vector<PNGChunk> chunks{{"IHDR", std::move(header)}};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    // The bytes are compressed at level 9 exactly as given, so callers write each row's filter
    // byte themselves, as in Bytes{0, 7} for one 1-pixel grey row; extra chunks land between IHDR
    // and the single IDAT.
    chunks.push_back({"IDAT", *Deflate::compress(filteredRows, 9, Deflate::Strategy::standard)});
    chunks.push_back({"IEND", {}});
    return chunks;
}

// Each byte is the low 8 bits of one mt19937 output, so the same seed gives the same bytes and
// failures reproduce.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// Every colour type and depth libpng writes, each with and without tRNS, under each single filter
// and all of them, decodes to what libpng expands it to.
TEST(PNGRasterDecode, EqualsLibpngsExpansionOverEveryColourTypeDepthAndTransparency) {
    struct Kind {
        int colourType;
        std::vector<int> depths;
    };
    const std::vector<Kind> kinds{{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                                  {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                                  {PNG_COLOR_TYPE_RGB, {8, 16}},
                                  {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                                  {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                           PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
    unsigned seed = 1;
    for (const auto& kind : kinds) {
        for (const int depth : kind.depths) {
            for (const bool withTransparency : {false, true}) {
                // Colour types 4 and 6 set the alpha mask bit, and tRNS does not apply to them, so
                // only their opaque variant runs.
                if (withTransparency && (kind.colourType & PNG_COLOR_MASK_ALPHA)) continue;
                for (const int filter : filters) {
                    Image image;
                    image.width = 13;
                    image.height = 7;
                    image.colourType = kind.colourType;
                    image.depth = depth;
                    image.filters = filter;
                    // Few distinct values, so that tRNS colours occur and rows repeat.
                    image.rows = randomBytes(image.rowBytes() * image.height, ++seed);
                    if (depth >= 8) {
                        // Masking with 0xC1 keeps bits 7, 6 and 0, so each byte takes one of 8
                        // values.
                        for (auto& b : image.rows) b &= 0xC1;
                    }
                    if (depth == 16) {  // exact 8-bit values: equal halves
                        // Copying each high byte into the low byte makes every sample a multiple
                        // of 257, e.g. 0xC1C1, which maps exactly to 0xC1, so decoding needs no
                        // permission and lostPrecision stays false.
                        for (std::size_t i = 0; i + 1 < image.rows.size(); i += 2)
                            image.rows[i + 1] = image.rows[i];
                    }
                    // 2, 4, 16 or 256 entries for depths 1, 2, 4 and 8, so every index a row can
                    // hold is in the palette.
                    const int entries = 1 << std::min(depth, 8);
                    if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
                        image.palette = randomBytes(3 * static_cast<std::size_t>(entries), seed + 100);
                        // entries / 2 + 1 alpha values cover both entries at depth 1; at higher
                        // depths the later entries have no alpha and must come out opaque.
                        if (withTransparency) image.transparency = randomBytes(entries / 2 + 1, seed + 200);
                    } else if (withTransparency) {
                        // The colour of the first pixel, so that it matches somewhere.
                        const std::size_t bytes = depth == 16 ? 2 : 1;
                        Bytes t;
                        for (int c = 0; c < image.channels(); ++c) {
                            unsigned v;
                            if (depth < 8) {
                                // Below depth 8 only greyscale reaches this branch (one channel),
                                // and its first sample sits in the top bits of the first byte.
                                v = image.rows[0] >> (8 - depth);
                            } else {
                                v = bytes == 2 ? (image.rows[2 * c] << 8) | image.rows[2 * c + 1]
                                               : image.rows[c];
                            }
                            // tRNS stores each channel as a 16-bit big-endian value whatever the
                            // depth, so an 8-bit sample gets a zero high byte.
                            t.push_back(static_cast<std::uint8_t>(v >> 8));
                            t.push_back(static_cast<std::uint8_t>(v));
                        }
                        image.transparency = t;
                    }
                    const auto file = libpng_test::write(image);
                    const auto reference = libpng_test::readRGBA(file);
                    const auto raster = decodeFile(file);
                    SCOPED_TRACE("colour type " + std::to_string(kind.colourType) + " depth " +
                                 std::to_string(depth) + (withTransparency ? " tRNS" : "") + " filter " +
                                 std::to_string(filter));
                    EXPECT_EQ(raster.width, 13);
                    EXPECT_EQ(raster.height, 7);
                    EXPECT_EQ(raster.pixels, reference.rgba);
                    EXPECT_EQ(raster.greyscaleSource, kind.colourType == 0 || kind.colourType == 4);
                    EXPECT_FALSE(raster.lostPrecision);
                }
            }
        }
    }
}

TEST(PNGRasterDecode, InexactSixteenBitSamplesAreRoundedOnlyWithPermission) {
    // 16-bit greyscale, 3 × 1: multiples of 257, then 0x1234.
    Image image;
    image.width = 3;
    image.colourType = PNG_COLOR_TYPE_GRAY;
    image.depth = 16;
    image.rows = {0x00, 0x00, 0xAB, 0xAB, 0xFF, 0xFF};
    const auto exact = libpng_test::write(image);
    // Exact samples decode the same whether or not loss is allowed; greyscale spreads each value
    // over R, G and B, with alpha 255.
    for (const bool allow : {false, true}) {
        const auto raster = decodeFile(exact, allow);
        EXPECT_FALSE(raster.lostPrecision);
        EXPECT_EQ(raster.pixels, (Bytes{0, 0, 0, 255, 0xAB, 0xAB, 0xAB, 255, 255, 255, 255, 255}));
    }

    image.rows[2] = 0x12;
    image.rows[3] = 0x34;
    const auto chunks = PNGChunk::parse(libpng_test::write(image));
    // 0x1234 = 4660 has no exact 8-bit value, so it is refused without permission; with
    // permission, (4660 × 255 + 32,767) / 65,535 = 1,221,067 / 65,535 = 18.
    EXPECT_EQ(rasterFailureOf(chunks), PNGError::Case::unsupported);
    const auto rounded = PNGRaster::decode(chunks, true);
    EXPECT_TRUE(rounded.lostPrecision);
    EXPECT_EQ(rounded.pixels, (Bytes{0, 0, 0, 255, 18, 18, 18, 255, 255, 255, 255, 255}));

    // RGBA 16-bit with every sample inexact: (v × 255 + 32,767) / 65,535 per sample.
    Image rgba;
    rgba.width = 4;
    rgba.height = 3;
    rgba.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.depth = 16;
    rgba.rows = randomBytes(rgba.rowBytes() * 3, 99);
    const auto raster = decodeFile(libpng_test::write(rgba), true);
    // 4 × 3 pixels × 4 channels give 48 bytes, each compared with the rounded value of its own
    // big-endian 16-bit sample.
    ASSERT_EQ(raster.pixels.size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) {
        const unsigned v = (rgba.rows[2 * i] << 8) | rgba.rows[2 * i + 1];
        EXPECT_EQ(raster.pixels[i], (v * 255 + 32'767) / 65'535) << i;
    }
    EXPECT_TRUE(raster.lostPrecision);
}

TEST(PNGRasterDecode, SixteenBitTransparencyComparesWholeSamples) {
    // 16-bit RGB, 2 × 1: the tRNS colour and one differing only in a low byte (which is inexact).
    Image image;
    image.width = 2;
    image.colourType = PNG_COLOR_TYPE_RGB;
    image.depth = 16;
    image.rows = {0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x10, 0x10, 0x20, 0x20, 0x30, 0x31};
    image.transparency = Bytes{0x10, 0x10, 0x20, 0x20, 0x30, 0x30};
    // Permission is needed because 0x3031 is inexact. Both blue samples round to 0x30, so only a
    // comparison of whole 16-bit values keeps the second pixel opaque while the exact match gets
    // alpha 0.
    const auto raster = decodeFile(libpng_test::write(image), true);
    EXPECT_EQ(raster.pixels[3], 0);
    EXPECT_EQ(raster.pixels[7], 255);

    auto chunks = chunksOf(ihdr(1, 1, 16, 0), Bytes{0, 0x10, 0x10}, {{"tRNS", {0x10, 0x10, 0}}});
    EXPECT_EQ(rasterFailureOf(chunks), PNGError::Case::malformed);  // 16-bit grey tRNS must be 2 bytes
}

TEST(PNGRasterDecode, LowDepthGreysScaleToFullRange) {
    struct Case {
        std::uint8_t depth;
        std::uint8_t packed;  // the first sample in the top bits
        std::uint8_t grey;
    };
    // Each sample scales by 255 / (2^depth − 1): depth 1 sample 1 gives 255, depth 2 sample 2
    // gives 2 × 85 = 170, depth 4 sample 1 gives 1 × 17 = 17.
    for (const auto& c : {Case{1, 0x80, 255}, Case{2, 0x80, 170}, Case{4, 0x10, 17}}) {
        const auto raster = PNGRaster::decode(chunksOf(ihdr(1, 1, c.depth, 0), Bytes{0, c.packed}), false);
        EXPECT_EQ(raster.pixels, (Bytes{c.grey, c.grey, c.grey, 255})) << int(c.depth);
        EXPECT_TRUE(raster.greyscaleSource);
    }
}

TEST(PNGRasterDecode, TransparencyChunksOfTruecolourAndIndexedImages) {
    // Pure red is transparent under tRNS 00 FF 00 00 00 00; a value above 255 never matches.
    const Bytes redAndGreen{0, 255, 0, 0, 0, 255, 0};
    // 8-bit RGB, 2 × 1, red then green; the tRNS values are R = 0x00FF, G = 0, B = 0, so red
    // matches and gets alpha 0.
    auto raster =
        PNGRaster::decode(chunksOf(ihdr(2, 1, 8, 2), redAndGreen, {{"tRNS", {0, 255, 0, 0, 0, 0}}}), false);
    EXPECT_EQ(raster.pixels, (Bytes{255, 0, 0, 0, 0, 255, 0, 255}));
    // R = 0x01FF = 511 is beyond any 8-bit sample, so both pixels stay opaque.
    raster =
        PNGRaster::decode(chunksOf(ihdr(2, 1, 8, 2), redAndGreen, {{"tRNS", {1, 255, 0, 0, 0, 0}}}), false);
    EXPECT_EQ(raster.pixels, (Bytes{255, 0, 0, 255, 0, 255, 0, 255}));

    // Indexed: a tRNS shorter than the palette leaves the later entries opaque.
    const std::vector<PNGChunk> paletteAndAlpha{{"PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"tRNS", {10}}};
    // Indices 0, 1 and 2 pick the triples 1 2 3, 4 5 6 and 7 8 9; only index 0 has a tRNS alpha,
    // 10.
    raster = PNGRaster::decode(chunksOf(ihdr(3, 1, 8, 3), Bytes{0, 0, 1, 2}, paletteAndAlpha), false);
    EXPECT_EQ(raster.pixels, (Bytes{1, 2, 3, 10, 4, 5, 6, 255, 7, 8, 9, 255}));
    EXPECT_FALSE(raster.greyscaleSource);

    // An index past the palette, or no palette at all.
    EXPECT_EQ(rasterFailureOf(chunksOf(ihdr(3, 1, 8, 3), Bytes{0, 0, 1, 3}, paletteAndAlpha)),
              PNGError::Case::malformed);
    EXPECT_EQ(rasterFailureOf(chunksOf(ihdr(1, 1, 8, 3), Bytes{0, 0})), PNGError::Case::malformed);
}

TEST(PNGRasterDecode, ImageDataSplitAroundAnotherChunkIsJoined) {
    const Bytes rows{0, 1, 2, 3, 0, 4, 5, 6};
    const auto stream = *Deflate::compress(rows, 9, Deflate::Strategy::standard);
    // The deflate stream is cut after 3 bytes with a tEXt chunk between the halves, so decoding
    // must join the IDAT data in list order past the other chunk.
    const std::vector<PNGChunk> chunks{{"IHDR", ihdr(1, 2, 8, 2)},
                                       {"IDAT", Bytes(stream.begin(), stream.begin() + 3)},
                                       {"tEXt", {'a', 0, 'b'}},
                                       {"IDAT", Bytes(stream.begin() + 3, stream.end())},
                                       {"IEND", {}}};
    EXPECT_EQ(PNGRaster::decode(chunks, false).pixels, (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(PNGRasterDecode, Failures) {
    using enum PNGError::Case;
    // One 1-pixel grey row, filter byte 0 and sample 7: a valid base that each case below varies
    // in one way.
    const Bytes oneGreyRow{0, 7};
    Image interlaced;
    interlaced.width = 9;
    interlaced.height = 9;
    interlaced.interlaced = true;
    interlaced.rows = randomBytes(interlaced.rowBytes() * 9, 5);
    struct Case {
        std::string name;
        std::vector<PNGChunk> chunks;
        PNGError::Case expected;
    };
    Bytes shortHeader = ihdr(1, 1, 8, 0);
    // Dropping the interlace byte leaves a 12-byte IHDR.
    shortHeader.pop_back();
    // Width 2 needs 3 bytes per row but gets 2, while width 1 gets two rows' worth. Filter type 5
    // is past PNG's five filters 0 to 4. The last case asks for 65,535 × 65,535 × 4 =
    // 17,179,344,900 bytes of RGBA although its IDAT holds one row.
    const std::vector<Case> cases{
        {"no chunks", {}, malformed},
        {"short IHDR", chunksOf(shortHeader, oneGreyRow), malformed},
        {"zero width", chunksOf(ihdr(0, 1, 8, 0), oneGreyRow), malformed},
        {"65,536 wide", chunksOf(ihdr(65'536, 1, 8, 0), oneGreyRow), malformed},
        {"bad filter type", chunksOf(ihdr(1, 1, 8, 0), Bytes{5, 7}), malformed},
        {"too little data", chunksOf(ihdr(2, 1, 8, 0), oneGreyRow), malformed},
        {"too much data", chunksOf(ihdr(1, 1, 8, 0), Bytes{0, 7, 0, 7}), malformed},
        {"interlaced", PNGChunk::parse(libpng_test::write(interlaced)), unsupported},
        {"colour type 5", chunksOf(ihdr(1, 1, 8, 5), oneGreyRow), unsupported},
        {"depth 3", chunksOf(ihdr(1, 1, 3, 0), oneGreyRow), unsupported},
        {"indexed depth 16", chunksOf(ihdr(1, 1, 16, 3), oneGreyRow), unsupported},
        // Refused before anything is inflated or allocated.
        {"over the memory limit", chunksOf(ihdr(65'535, 65'535, 8, 6), oneGreyRow), unsupported},
    };
    for (const auto& c : cases) EXPECT_EQ(rasterFailureOf(c.chunks), c.expected) << c.name;

    // The unchanged base decodes to grey 7, so each failure above comes from its one change.
    EXPECT_EQ(PNGRaster::decode(chunksOf(ihdr(1, 1, 8, 0), oneGreyRow), false).pixels, (Bytes{7, 7, 7, 255}));
}

}  // namespace
}  // namespace zorvane
