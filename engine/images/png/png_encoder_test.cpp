/*
 * Exercises the PNG encoder on rasters built in memory. Helpers make solid, noisy and flecked RGBA
 * images, encode one as a still, wrap its header chunks, first stream and IEND into a file, and
 * check that the engine's decoder and libpng both give back the same pixels. The tests pin the
 * chosen colour type, depth and palette order, the trial counts, when zopfli runs, and that
 * parallel and serial runs give equal bytes. They also cover how repeated rasters share streams,
 * that empty input gives none and that a stop cancels promptly, then check headerChunks ordering
 * and hasCanonicalPalette.
 */
#include "engine/images/png/png_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <stop_token>
#include <thread>

#include "engine/images/core/parallel_trials.h"
#include "engine/images/png/libpng_test_support.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PNGEncoder::Encoding;

// Every byte starts at 255, so a fresh raster is opaque white in row-major RGBA, four bytes a
// pixel; tests paint only the pixels that differ.
PNGRaster raster(int width, int height, bool grey = false) {
    PNGRaster r;
    r.width = width;
    r.height = height;
    r.pixels.assign(static_cast<std::size_t>(width) * height * 4, 255);
    r.greyscaleSource = grey;
    return r;
}

// Writes the four bytes at (y × width + x) × 4; for example (2, 1) in a 40-wide raster starts at
// byte 168.
void setPixel(PNGRaster& r, int x, int y, std::array<std::uint8_t, 4> rgba) {
    std::copy(rgba.begin(), rgba.end(),
              r.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * r.width + x) * 4);
}

// A photo-like image: smooth gradients with a little noise, so no palette fits.
PNGRaster photo(int width, int height, unsigned seed, bool withAlpha = false) {
    // A fixed seed makes the image the same on every call, so two calls with one seed can be
    // compared byte for byte.
    std::mt19937 random(seed);
    PNGRaster r = raster(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each call draws afresh, giving each channel its own offset of 0 to 6.
            const auto noise = [&] { return static_cast<int>(random() % 7); };
            setPixel(r, x, y,
                     {static_cast<std::uint8_t>((x * 255 / width + noise()) & 255),
                      static_cast<std::uint8_t>((y * 255 / height + noise()) & 255),
                      static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + noise()) & 255),
                      static_cast<std::uint8_t>(withAlpha ? 128 + (x + y) % 128 : 255)});
        }
    }
    return r;
}

// A gradient with a few flecks: over 256 colours, and room for zopfli to beat zlib.
PNGRaster flecked(int width, int height, unsigned seed) {
    PNGRaster r = raster(width, height);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // About one pixel in sixteen gets a second draw of 0 to 49 added to red; the cast
            // wraps modulo 256, so at x = 63 red 252 plus 10 becomes 6.
            const auto fleck = static_cast<std::uint8_t>(random() % 16 == 0 ? random() % 50 : 0);
            setPixel(r, x, y,
                     {static_cast<std::uint8_t>(x * 4 + fleck), static_cast<std::uint8_t>(y * 5), 90, 255});
        }
    }
    return r;
}

// A failed encode is recorded by EXPECT_TRUE but returns an empty Encoding, so the calling test
// keeps running and reports its own mismatches too.
Encoding encodeStill(const PNGRaster& r, CompressionEffort effort = CompressionEffort::standard,
                     std::int64_t zopfliLimit = 0, bool preferZopfli = false) {
    auto encoding = PNGEncoder::encode(std::span<const PNGRaster>(&r, 1), effort, zopfliLimit, preferZopfli);
    EXPECT_TRUE(encoding);
    return encoding ? std::move(*encoding) : Encoding{};
}

// Only the first stream becomes the single IDAT; multi-raster encodings are never written this
// way.
Bytes fileOf(const Encoding& encoding, int width, int height, std::span<const PNGChunk> kept = {}) {
    auto chunks = PNGEncoder::headerChunks(encoding.header, width, height, kept);
    chunks.push_back({"IDAT", encoding.streams.at(0)});
    chunks.push_back({"IEND", {}});
    return PNGChunk::assemble(chunks);
}

// The written file gives back the raster's pixels through the engine's decoder and libpng alike.
void expectRoundTrip(const Encoding& encoding, const PNGRaster& r) {
    const auto file = fileOf(encoding, r.width, r.height);
    // Precision loss is not allowed, so any 16-bit output that needed rounding would throw instead
    // of comparing.
    const auto decoded = PNGRaster::decode(PNGChunk::parse(file), false);
    EXPECT_EQ(decoded.pixels, r.pixels);
    EXPECT_EQ(libpng_test::readRGBA(file).rgba, r.pixels);
}

TEST(PNGEncoderEncode, TwoOpaqueColoursGiveADepthOnePaletteTriedThreeWaysTwice) {
    // White from the default fill plus red on alternate three-pixel stripes that shift one stripe
    // per row: two opaque colours, so one bit an index and no tRNS.
    PNGRaster r = raster(40, 9);
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 40; ++x) {
            if ((x / 3 + y) % 2) setPixel(r, x, y, {200, 10, 30, 255});
        }
    }
    const auto encoding = encodeStill(r);
    EXPECT_EQ(encoding.header.colourType, 3);
    EXPECT_EQ(encoding.header.bitDepth, 1);
    EXPECT_EQ(encoding.header.transparencyChunk, std::nullopt);
    EXPECT_EQ(encoding.statistics.trials, 6);  // adaptive, none and sub filters × standard and run-length
    // The two-entry palette is 6 bytes of PLTE data, plus 12 bytes of length, type and CRC
    // framing; with no tRNS nothing else is counted.
    EXPECT_EQ(encoding.total, static_cast<std::int64_t>(encoding.streams[0].size()) + 12 + 6);
    expectRoundTrip(encoding, r);
}

TEST(PNGEncoderEncode, PaletteIsOrderedByAlphaThenLightnessAndTransparencyIsTrimmed) {
    // Six distinct colours need more than the four a two-bit index holds, so depth 4 is expected.
    const std::array<std::array<std::uint8_t, 4>, 6> colours{{{255, 255, 255, 255},
                                                              {10, 20, 30, 128},
                                                              {1, 2, 3, 0},
                                                              {0, 0, 0, 255},
                                                              {255, 0, 0, 255},
                                                              {0, 255, 0, 255}}};
    PNGRaster r = raster(30, 20);
    std::mt19937 random(4);
    // 600 draws cover the whole 30 × 20 raster: x is i % 30 and y is i / 30.
    for (int i = 0; i < 600; ++i) setPixel(r, i % 30, i / 30, colours[random() % 6]);
    const auto encoding = encodeStill(r);
    EXPECT_EQ(encoding.header.colourType, 3);
    EXPECT_EQ(encoding.header.bitDepth, 4);
    // Transparent, half transparent, then the opaque ones by Oklab lightness: black, red, green, white.
    EXPECT_EQ(encoding.header.paletteChunk,
              (Bytes{1, 2, 3, 10, 20, 30, 0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255}));
    // Only two alphas are written; the four opaque entries sorted after them are left out of tRNS.
    EXPECT_EQ(encoding.header.transparencyChunk, (Bytes{0, 128}));
    expectRoundTrip(encoding, r);
}

TEST(PNGEncoderEncode, OverTwoHundredFiftySixColoursAreTruecolour) {
    for (const bool withAlpha : {false, true}) {
        // The noise pushes the colour count past 256; with alpha the alpha channel runs 128 to
        // 255, so the alpha flag alone chooses between colour types 6 and 2.
        const auto r = photo(30, 20, 3, withAlpha);
        const auto encoding = encodeStill(r);
        EXPECT_EQ(encoding.header.colourType, withAlpha ? 6 : 2);
        EXPECT_EQ(encoding.header.bitDepth, 8);
        EXPECT_FALSE(encoding.header.paletteChunk);
        EXPECT_EQ(encoding.statistics.trials, 2);  // adaptive filters × standard and filtered
        expectRoundTrip(encoding, r);
    }
}

TEST(PNGEncoderEncode, GreyscaleSourcesPackWhenOpaqueAndNeverTakeAPalette) {
    struct Case {
        std::vector<std::uint8_t> levels;
        bool transparent;
        std::uint8_t colourType;
        int depth;
    };
    // Levels that are all multiples of 85 fit two bits and multiples of 17 fit four; 1 is neither,
    // so the third case needs eight bits, and one transparent pixel forces grey plus alpha.
    const std::vector<Case> cases{{{0, 255}, false, 0, 1},
                                  {{0, 85, 170, 255}, false, 0, 2},
                                  {{0, 17, 34, 255}, false, 0, 4},
                                  {{0, 1, 255}, false, 0, 8},
                                  {{0, 255}, true, 4, 8}};
    for (const auto& c : cases) {
        // The odd width 67 leaves partial bytes at low depths: at depth 1 a row is 8 bytes and 3
        // bits, rounded up to 9.
        PNGRaster r = raster(67, 31, true);
        std::mt19937 random(8);
        for (int i = 0; i < 67 * 31; ++i) {
            const std::uint8_t v = c.levels[random() % c.levels.size()];
            setPixel(r, i % 67, i / 67,
                     {v, v, v, static_cast<std::uint8_t>(c.transparent && i == 7 ? 0 : 255)});
        }
        const auto encoding = encodeStill(r);
        // The second level labels a failure, since it differs in every case but the last.
        EXPECT_EQ(encoding.header.colourType, c.colourType) << int(c.levels[1]);
        EXPECT_EQ(encoding.header.bitDepth, c.depth) << int(c.levels[1]);
        EXPECT_FALSE(encoding.header.paletteChunk);
        expectRoundTrip(encoding, r);
    }
}

TEST(PNGEncoderEncode, ZopfliRunsUpToTheLimitOnlyAtMaximumEffort) {
    const PNGRaster r = flecked(64, 48, 11);
    // Three bytes a pixel with no filter bytes gives 64 × 3 × 48 = 9,216; a limit one below must
    // leave zopfli off, and a limit equal to it must turn it on.
    const std::int64_t estimate = 64 * 3 * 48;  // truecolour without alpha
    const auto standard = encodeStill(r);
    const auto above = encodeStill(r, CompressionEffort::maximum, estimate - 1, false);
    const auto at = encodeStill(r, CompressionEffort::maximum, estimate, false);
    const auto preferred = encodeStill(r, CompressionEffort::maximum, 0, true);
    // Standard effort must ignore both a large limit and preferZopfli.
    const auto standardPreferring = encodeStill(r, CompressionEffort::standard, estimate, true);
    ASSERT_EQ(standard.header.colourType, 2);
    EXPECT_EQ(above.streams, standard.streams);
    EXPECT_EQ(standardPreferring.streams, standard.streams);
    EXPECT_LT(at.total, standard.total);
    EXPECT_GT(at.statistics.zopfliTime, std::chrono::steady_clock::duration::zero());
    // preferZopfli with a zero limit must reach the same zopfli result as the limit that just
    // admits the image.
    EXPECT_EQ(preferred.streams, at.streams);
    EXPECT_EQ(standard.statistics.zopfliTime, std::chrono::steady_clock::duration::zero());
    expectRoundTrip(at, r);
}

TEST(PNGEncoderEncode, OverThirtyTwoMebibytesUsesLevelSixAndOneStrategy) {
    // Opaque 8-bit grey: the raw estimate is the pixel count.
    for (const std::int64_t pixels : {std::int64_t{33'554'432}, std::int64_t{33'554'433}}) {
        // 8192 × 4096 is exactly 33,554,432 pixels, 32 MiB of opaque grey; 4051 × 8283 is one
        // pixel more, enough to drop from two trials to one.
        const int width = pixels == 33'554'432 ? 8192 : 4051;
        const int height = static_cast<int>(pixels / width);
        PNGRaster r = raster(width, height, true);
        // One level of 100 (runs compress quickly) and a fleck of 1: needs 8 bits.
        for (std::size_t i = 0; i < r.pixels.size(); i += 4)
            r.pixels[i] = r.pixels[i + 1] = r.pixels[i + 2] = 100;
        // Pixel 0 becomes level 1 and the rest stay at 100: neither is a multiple of 17, so eight
        // bits are needed.
        r.pixels[0] = r.pixels[1] = r.pixels[2] = 1;
        const auto encoding = encodeStill(r);
        EXPECT_EQ(encoding.header.colourType, 0);
        EXPECT_EQ(encoding.header.bitDepth, 8);
        EXPECT_EQ(encoding.statistics.trials, pixels == 33'554'432 ? 2 : 1);
        // Only the engine's decoder checks these very large files.
        EXPECT_EQ(PNGRaster::decode(PNGChunk::parse(fileOf(encoding, width, height)), false).pixels,
                  r.pixels);
    }
}

TEST(PNGEncoderEncode, SameBytesOnEveryRunAndWithTrialsOneAfterAnother) {
    PNGRaster screenshot = raster(200, 120);
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 200; ++x) {
            // Flat blocks of 10 × 6 pixels, like an interface screenshot.
            const auto v = static_cast<std::uint8_t>(((x / 10) * 37 + (y / 6) * 11) % 200);
            setPixel(screenshot, x, y,
                     {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2), 255});
        }
    }
    for (const auto& r : {screenshot, photo(90, 70, 5, true)}) {
        // A limit of 2,097,152 admits both images (72,000 and 25,200 raw bytes), so the zopfli
        // pass is part of what must repeat exactly.
        const auto first = encodeStill(r, CompressionEffort::maximum, 1 << 21, false);
        const auto second = encodeStill(r, CompressionEffort::maximum, 1 << 21, false);
        Encoding serial;
        {
            // The scope ends at the closing brace, so only the third encoding runs under it.
            ParallelTrials::SerialScope scope;
            serial = encodeStill(r, CompressionEffort::maximum, 1 << 21, false);
        }
        EXPECT_EQ(first.streams, second.streams);
        EXPECT_EQ(first.streams, serial.streams);
        EXPECT_EQ(first.header, serial.header);
        expectRoundTrip(first, r);
    }
}

// Rows are filtered in bands at once: on images tall enough for several bands, the last one short,
// the streams are those of bands filtered one after another and decode to the pixels.
TEST(PNGEncoderEncode, TallImagesFilteredInBandsKeepTheirBytes) {
    // Red-free dark pixels where (7x + 3y) % 5 is zero, white elsewhere: a two-colour image that
    // takes the palette path.
    PNGRaster twoColours = raster(5, 600);
    for (int y = 0; y < 600; ++y) {
        for (int x = 0; x < 5; ++x) {
            if ((x * 7 + y * 3) % 5 == 0) setPixel(twoColours, x, y, {10, 20, 30, 255});
        }
    }
    // The heights 1000, 777, 530 and 600 give several bands with a short last one; the widths
    // differ, so SCOPED_TRACE by width tells the cases apart.
    for (const auto& r : {photo(8, 1000, 9), photo(3, 777, 4, true), flecked(40, 530, 2), twoColours}) {
        SCOPED_TRACE(r.width);
        const auto parallel = encodeStill(r, CompressionEffort::standard);
        Encoding serial;
        {
            ParallelTrials::SerialScope scope;
            serial = encodeStill(r, CompressionEffort::standard);
        }
        EXPECT_EQ(parallel.streams, serial.streams);
        EXPECT_EQ(parallel.header, serial.header);
        expectRoundTrip(parallel, r);
    }
}

// Rasters of one family are compressed in groups that fill the worker pool and their zopfli passes
// run together, yet each gets the stream it would get alone; a raster equal to an earlier one
// takes its stream.
TEST(PNGEncoderEncode, EachRasterGetsTheStreamItWouldGetAloneAndRepeatsShareIt) {
    const auto a = flecked(60, 40, 3);
    const auto b = flecked(45, 50, 4);
    const auto c = flecked(30, 64, 5);
    const auto alone = [](const PNGRaster& r, CompressionEffort effort) {
        // A zero limit with preferZopfli true means zopfli runs only at maximum effort, so each
        // alone stream is that raster's best single-image result.
        return encodeStill(r, effort, 0, true).streams.at(0);
    };
    for (const auto effort : {CompressionEffort::standard, CompressionEffort::maximum}) {
        const auto streamOfA = alone(a, effort);
        const auto streamOfB = alone(b, effort);
        const auto streamOfC = alone(c, effort);
        if (effort == CompressionEffort::maximum) {
            // These checks make sure the zopfli pass actually changed the bytes, so the grouped
            // comparison below would notice if it were skipped.
            EXPECT_LT(streamOfA.size(), alone(a, CompressionEffort::standard).size());
            EXPECT_LT(streamOfB.size(), alone(b, CompressionEffort::standard).size());
        }
        // a appears three times and b twice, so repeats must reuse the streams of their first
        // copies.
        const std::vector<PNGRaster> rasters{a, b, a, c, a, b};
        // One candidate a group, two a group, and all in one.
        for (const int processors : {1, 3, 64}) {
            // With one, three and 64 processors the grouping changes while the streams must not.
            const platform::ScopedProcessorCount count(processors);
            const auto together = PNGEncoder::encode(std::span<const PNGRaster>(rasters), effort, 0, true);
            ASSERT_TRUE(together);
            ASSERT_EQ(together->header.colourType, 2);
            EXPECT_EQ(together->streams,
                      (std::vector<Bytes>{streamOfA, streamOfB, streamOfA, streamOfC, streamOfA, streamOfB}))
                << processors;
            // The header is truecolour with no PLTE or tRNS, so the total is only the six streams'
            // sizes.
            EXPECT_EQ(together->total, static_cast<std::int64_t>(3 * streamOfA.size() + 2 * streamOfB.size() +
                                                                 streamOfC.size()));
            // Six trials for three distinct rasters, the truecolour still image's two each; the
            // three repeats add none.
            EXPECT_EQ(together->statistics.trials, 3 * 2);
        }
    }
}

TEST(PNGEncoderEncode, NothingToEncodeGivesNone) {
    // An empty span has nothing to encode and must give none rather than an empty encoding.
    EXPECT_FALSE(PNGEncoder::encode(std::span<const PNGRaster>(), CompressionEffort::standard, 0, false));
}

TEST(PNGEncoderEncode, AStopDuringZopfliEndsCancelledPromptly) {
    // About 14 MB of raw data: zopfli would work on it for many minutes.
    const auto r = photo(2400, 2000, 21);
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] {
        // The token is installed for the worker thread's task, which is where encode looks for a
        // stop.
        platform::StopTokenScope scope(stop.get_token());
        return PNGEncoder::encode(std::span<const PNGRaster>(&r, 1), CompressionEffort::maximum, 0, true);
    });
    // Let the zlib trials end and zopfli begin, then stop.
    running.wait_for(std::chrono::seconds(3));
    stop.request_stop();
    ASSERT_EQ(running.wait_for(std::chrono::minutes(2)), std::future_status::ready)
        << "the stop was not seen";
    // get rethrows the exception the asynchronous task ended with.
    EXPECT_THROW(running.get(), platform::Cancelled);
}

TEST(PNGEncoderHeaderChunks, ColourChunksFirstThenPaletteThenTheRest) {
    // iCCP and sRGB are colour chunks and must move ahead of PLTE; tEXt and pHYs keep their
    // relative order after tRNS.
    const std::vector<PNGChunk> kept{{"tEXt", {'a', 0, 'b'}}, {"iCCP", {1}}, {"pHYs", {2}}, {"sRGB", {0}}};
    const PNGEncoder::Header header{3, 4, Bytes{1, 2, 3}, Bytes{0}};
    const auto chunks = PNGEncoder::headerChunks(header, 300, 70'000, kept);
    std::vector<std::string> types;
    for (const auto& c : chunks) types.push_back(c.type);
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "iCCP", "sRGB", "PLTE", "tRNS", "tEXt", "pHYs"}));
    // IHDR is big-endian: width 300 is 0x012C, height 70,000 is 0x00011170, then depth 4, type 3
    // and three zero method bytes, 13 bytes in all.
    EXPECT_EQ(chunks[0].data, (Bytes{0, 0, 1, 44, 0, 1, 0x11, 0x70, 4, 3, 0, 0, 0}));
    EXPECT_EQ(chunks[3].data, (Bytes{1, 2, 3}));
}

TEST(PNGEncoderHasCanonicalPalette, TrueOnlyForDuplicateFreePalettesInCanonicalOrder) {
    PNGRaster r = raster(40, 30);
    // Every third pixel is transparent grey and the next opaque orange, with white between: three
    // colours, so the file is indexed.
    for (int i = 0; i < 1200; i += 3) {
        setPixel(r, i % 40, i / 40, {9, 9, 9, 0});
        setPixel(r, (i + 1) % 40, (i + 1) / 40, {200, 100, 0, 255});
    }
    const auto written = PNGChunk::parse(fileOf(encodeStill(r), 40, 30));
    // The first chunk is IHDR, and byte 9 of its data is the colour type.
    ASSERT_EQ(written[0].data[9], 3);
    EXPECT_TRUE(PNGEncoder::hasCanonicalPalette(written));

    // The IDAT is left untouched; only the palette chunks are swapped, PLTE straight after IHDR
    // and tRNS after PLTE.
    const auto withPalette = [&](Bytes plte, std::optional<Bytes> trns) {
        auto chunks = written;
        std::erase_if(chunks, [](const PNGChunk& c) { return c.type == "PLTE" || c.type == "tRNS"; });
        chunks.insert(chunks.begin() + 1, {"PLTE", std::move(plte)});
        if (trns) chunks.insert(chunks.begin() + 2, {"tRNS", std::move(*trns)});
        return chunks;
    };
    EXPECT_TRUE(PNGEncoder::hasCanonicalPalette(withPalette({0, 0, 0, 255, 255, 255}, std::nullopt)));
    // White before black breaks the ascending lightness order.
    EXPECT_FALSE(PNGEncoder::hasCanonicalPalette(withPalette({255, 255, 255, 0, 0, 0}, std::nullopt)));
    EXPECT_FALSE(PNGEncoder::hasCanonicalPalette(withPalette({0, 0, 0, 0, 0, 0}, std::nullopt)));
    // The same colour twice, told apart only by transparency, is no duplicate.
    EXPECT_TRUE(PNGEncoder::hasCanonicalPalette(withPalette({0, 0, 0, 0, 0, 0}, Bytes{0})));
    // Four bytes are not a whole number of RGB triples.
    EXPECT_FALSE(PNGEncoder::hasCanonicalPalette(withPalette({0, 0, 0, 0}, std::nullopt)));
    EXPECT_FALSE(PNGEncoder::hasCanonicalPalette(withPalette({}, std::nullopt)));

    const auto truecolour = PNGChunk::parse(fileOf(encodeStill(photo(20, 20, 1)), 20, 20));
    EXPECT_FALSE(PNGEncoder::hasCanonicalPalette(truecolour));
}

}  // namespace
}  // namespace zorvane
