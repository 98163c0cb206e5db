/*
 * Runs PNGCodec end to end on files in a temporary directory. Synthetic rasters and hand-built
 * chunk lists are written as sources and encoded at each level; the tests then read back the
 * output's chunks, pixels, generation marker and reported quality. photo and shades make
 * many-coloured pictures, encodedPNG makes the lossless reference with the engine's own encoder,
 * and colourCount and find inspect results. The cases cover quantising and the marker's effect on
 * later runs, greyscale and unsupported sources, animations, the levels' quality floors, how bKGD
 * and hIST follow the new header, and the memory a hard encode uses against its reservation.
 */
#include "engine/images/png/png_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "engine/files/generation_marker.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/images/png/png_encoder.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;
using Path = std::filesystem::path;

// A photo stand-in: gradients with noise, far more than 256 colours.
PNGRaster photo(int width, int height) {
    PNGRaster raster{width, height, {}, false, false};
    // Seed 5 makes the noise the same on every run. Each colour channel moves from its base by -6
    // to 6 and is clamped to a byte, and alpha stays 255.
    std::mt19937 random(5);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto noisy = [&](int base) {
                return static_cast<std::uint8_t>(std::clamp(base + int(random() % 13) - 6, 0, 255));
            };
            raster.pixels.insert(raster.pixels.end(),
                                 {noisy(x * 255 / width), noisy(y * 255 / height), noisy(120), 255});
        }
    }
    return raster;
}

// A screenshot stand-in: 2 × 2 blocks of 300 close shades in no order that a filter could
// predict, so a palette both holds it well and makes it smaller.
PNGRaster shades(int width, int height) {
    PNGRaster raster{width, height, {}, false, false};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // x / 2 and y / 2 make 2 × 2 blocks, and i lies in 0 to 299. Red 40 + i / 2 and green
            // 90 + i % 2 together recover i, so distinct i give distinct colours: i = 5 gives (42,
            // 91, 199) and i = 4 gives (42, 90, 199).
            const int i = (x / 2 * 7 + y / 2 * 131 + (x / 2) * (y / 2)) % 300;
            raster.pixels.insert(raster.pixels.end(), {static_cast<std::uint8_t>(40 + i / 2),
                                                       static_cast<std::uint8_t>(90 + i % 2),
                                                       static_cast<std::uint8_t>(200 - i / 3), 255});
        }
    }
    return raster;
}

Bytes encodedPNG(const PNGRaster& raster, const std::vector<PNGChunk>& kept = {}) {
    // The lossless reference uses standard effort, zopfliLimit 0 and no Zopfli preference, with
    // any extra chunks placed by headerChunks.
    const auto encoding = PNGEncoder::encode(std::span(&raster, 1), CompressionEffort::standard, 0, false);
    auto chunks = PNGEncoder::headerChunks(encoding->header, raster.width, raster.height, kept);
    chunks.push_back({"IDAT", encoding->streams.front()});
    chunks.push_back({"IEND", {}});
    return PNGChunk::assemble(chunks);
}

std::vector<PNGChunk> chunksOf(const Path& path) {
    return PNGChunk::parse(readFile(path));
}
PNGRaster rasterOf(const Path& path) {
    // Decodes with the same arguments the codec passes, so pixels compare like for like.
    return PNGRaster::decode(chunksOf(path), true);
}

std::size_t colourCount(const PNGRaster& raster) {
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < raster.pixels.size(); i += 4) {
        // Each RGBA pixel is read as one big-endian 32-bit key, so colours that differ only in
        // alpha count apart.
        colours.insert(readBigEndianUInt32(raster.pixels, i));
    }
    return colours.size();
}

// The first chunk of the type, or nullptr when there is none.
const PNGChunk* find(const std::vector<PNGChunk>& chunks, std::string_view type) {
    for (const auto& chunk : chunks) {
        if (chunk.type == type) return &chunk;
    }
    return nullptr;
}

// Each test gets its own temporary directory. encode uses the metadata policy of the level it runs
// at, so which chunks survive depends on the level.
class PNGCodecTest : public ::testing::Test {
protected:
    TempDir dir;
    PNGCodec codec;

    CodecOutput encode(const Path& source, const Path& destination, CompressionLevel level,
                       CompressionEffort effort = CompressionEffort::standard) {
        return codec.encode(source, destination, level, MetadataPolicy::forLevel(level), effort);
    }
};

TEST_F(PNGCodecTest, AManyColouredPictureIsQuantisedMarkedAndThenLeftAlone) {
    const PNGRaster source = shades(96, 64);
    // More than 256 colours means a palette has to lose something, so a quality must be reported.
    ASSERT_GT(colourCount(source), 256u);
    const Bytes lossless = encodedPNG(source);
    writeFile(dir / "photo.png", lossless);

    const auto output = encode(dir / "photo.png", dir / "out.png", CompressionLevel::optimal);
    ASSERT_TRUE(output.isWrote());
    EXPECT_FALSE(output.written()->pixelsUntouched);
    ASSERT_TRUE(output.written()->quality);
    EXPECT_GT(*output.written()->quality, 0);
    // The palette file must come out smaller than the lossless source, or writeSmaller would have
    // kept the lossless encoding.
    EXPECT_LT(readFile(dir / "out.png").size(), lossless.size());
    const PNGRaster result = rasterOf(dir / "out.png");
    EXPECT_LE(colourCount(result), 256u);
    // Byte 9 of IHDR is the colour type, and 3 means indexed.
    EXPECT_EQ(chunksOf(dir / "out.png")[0].data[9], 3);  // indexed
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::png, dir / "out.png"),
              (GenerationMarker{GenerationMarker::Kind::png, CompressionLevel::optimal}));

    // The marked file is done at optimal and below; hard works on it again.
    for (const auto level : {CompressionLevel::light, CompressionLevel::optimal}) {
        EXPECT_EQ(encode(dir / "out.png", dir / "again.png", level),
                  CodecOutput::declined(CodecDeclineReason::alreadyProcessed()));
    }
    // Declined runs must not create the destination.
    EXPECT_FALSE(std::filesystem::exists(dir / "again.png"));
    // Hard is harder than the marked optimal, so the file is worked on again and the new marker
    // records hard.
    EXPECT_TRUE(encode(dir / "out.png", dir / "hard.png", CompressionLevel::hard).isWrote());
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::png, dir / "hard.png")->level,
              CompressionLevel::hard);

    // Without its marker the palette file is only re-encoded losslessly.
    auto chunks = chunksOf(dir / "out.png");
    // Without its bvMk chunks the file counts as unmarked. Its palette is already in the engine's
    // order, so not even hard quantises it, and the pixels stay those of the first output.
    std::erase_if(chunks, [](const PNGChunk& c) { return c.type == "bvMk"; });
    writeFile(dir / "unmarked.png", PNGChunk::assemble(chunks));
    EXPECT_EQ(encode(dir / "unmarked.png", dir / "relossless.png", CompressionLevel::hard),
              CodecOutput::wrote(std::nullopt, true));
    EXPECT_EQ(rasterOf(dir / "relossless.png").pixels, result.pixels);
}

TEST_F(PNGCodecTest, GreyscaleStillsAreNeverQuantised) {
    // Flagged as a greyscale source, so even hard skips the palette; the values (i * 7) % 256 run
    // through many greys.
    PNGRaster grey{64, 32, {}, true, false};
    for (int i = 0; i < 64 * 32; ++i) {
        const auto v = static_cast<std::uint8_t>((i * 7) % 256);
        grey.pixels.insert(grey.pixels.end(), {v, v, v, 255});
    }
    writeFile(dir / "grey.png", encodedPNG(grey));
    EXPECT_EQ(encode(dir / "grey.png", dir / "out.png", CompressionLevel::hard),
              CodecOutput::wrote(std::nullopt, true));
    EXPECT_EQ(rasterOf(dir / "out.png").pixels, grey.pixels);

    // 16-bit samples that are no 8-bit values are rounded: pixels not untouched, no quality.
    Bytes rows;
    // Sixteen 16-bit samples, 0x1234 to 0x1243, make a 4 × 4 grey image with rows of 8 bytes. None
    // is an exact 8-bit value, so decoding rounds them and the result reports changed pixels.
    for (int i = 0; i < 16; ++i) rows.insert(rows.end(), {0x12, static_cast<std::uint8_t>(0x34 + i)});
    writeFile(dir / "deep.png", pngFile({pngHeader(4, 4, 16, 0), pngChunk("IDAT", pngImageData(rows, 8)),
                                         pngChunk("IEND", {})}));
    EXPECT_EQ(encode(dir / "deep.png", dir / "deep-out.png", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
}

TEST_F(PNGCodecTest, UnsupportedVariantsAreDeclined) {
    const auto declined = CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::png));
    writeFile(dir / "interlaced.png",
              pngFile({pngHeader(2, 2, 8, 6, 1), pngChunk("IDAT", pngImageData(Bytes(16), 8)),
                       pngChunk("IEND", {})}));
    // The file named interlaced is refused by the raster decoder as unsupported.
    EXPECT_EQ(encode(dir / "interlaced.png", dir / "a.png", CompressionLevel::optimal), declined);

    // acTL announces three frames, the file has two.
    const Bytes pixel{255, 0, 0, 255};
    writeFile(
        dir / "frames.png",
        pngFile({pngHeader(1, 1, 8, 6), pngChunk("acTL", concatenated({bigEndian32(3), bigEndian32(0)})),
                 pngChunk("fcTL", pngFrameControl(0, 1, 1, 0, 0, 1, 10, 0, 0)),
                 pngChunk("IDAT", pngImageData(pixel, 4)),
                 pngChunk("fcTL", pngFrameControl(1, 1, 1, 0, 0, 1, 10, 0, 0)),
                 pngChunk("fdAT", concatenated({bigEndian32(2), pngImageData(pixel, 4)})),
                 pngChunk("IEND", {})}));
    // acTL claims three frames while only two carry image data, which the animation decoder
    // refuses as unsupported.
    EXPECT_EQ(encode(dir / "frames.png", dir / "b.png", CompressionLevel::optimal), declined);
    // Neither declined file leaves a destination behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "b.png"));
}

TEST_F(PNGCodecTest, AnimationsKeepTheirCanvases) {
    // The sample with a red background and a histogram that refers to no palette.
    auto sample = PNGChunk::parse(sampleAPNG());
    // Inserted right after IHDR: a truecolour bKGD of red, as 16-bit samples 255, 0, 0, and a hIST
    // with a single entry.
    sample.insert(sample.begin() + 1, {{"bKGD", {0, 255, 0, 0, 0, 0}}, {"hIST", {0, 1}}});
    writeFile(dir / "anim.png", PNGChunk::assemble(sample));
    const auto original = APNGDecoder::decode(chunksOf(dir / "anim.png"), true);
    const auto output = encode(dir / "anim.png", dir / "out.png", CompressionLevel::light);
    // Light never quantises an animation, so the canvases come back exact and untouched.
    EXPECT_EQ(output, CodecOutput::wrote(std::nullopt, true));
    const auto result = APNGDecoder::decode(chunksOf(dir / "out.png"), true);
    EXPECT_EQ(result.plays, original.plays);
    EXPECT_EQ(result.frames, original.frames);
    EXPECT_EQ(result.hiddenDefault, original.hiddenDefault);
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::png, dir / "out.png")->level,
              CompressionLevel::light);
    const auto chunks = chunksOf(dir / "out.png");
    // The histogram refers to no source palette, so it is dropped.
    EXPECT_FALSE(find(chunks, "hIST"));
    const PNGChunk* background = find(chunks, "bKGD");
    ASSERT_TRUE(background);
    // The encoder may choose indexed or truecolour. An indexed output must point bKGD at a red
    // entry; a truecolour output keeps the chunk's bytes.
    if (const PNGChunk* plte = find(chunks, "PLTE")) {
        ASSERT_EQ(background->data.size(), 1u);
        EXPECT_EQ(Bytes(plte->data.begin() + background->data[0] * 3,
                        plte->data.begin() + background->data[0] * 3 + 3),
                  (Bytes{255, 0, 0}));
    } else {
        EXPECT_EQ(background->data, (Bytes{0, 255, 0, 0, 0, 0}));
    }
}

TEST_F(PNGCodecTest, ManyColouredAnimationsShareOnePaletteAboveLight) {
    // Two frames of a photo, the second shifted: one palette serves both.
    const PNGRaster first = photo(48, 32);
    PNGRaster second = first;
    // Rotating by 4 * 48 * 3 bytes shifts the picture up three rows with wrap-around, so the two
    // frames share their colours.
    std::rotate(second.pixels.begin(), second.pixels.begin() + 4 * 48 * 3, second.pixels.end());
    std::vector<PNGEncoder::AnimationFrame> frames{{first, 0, 0, 1, 10}, {second, 0, 0, 1, 10}};
    writeFile(dir / "anim.png", *PNGEncoder::encodeAnimation(48, 32, 0, frames, std::nullopt, {},
                                                             CompressionEffort::standard, 0, false));
    const auto output = encode(dir / "anim.png", dir / "out.png", CompressionLevel::hard);
    ASSERT_TRUE(output.isWrote());
    // Hard joins both frames into one row and finds one palette for them.
    EXPECT_TRUE(output.written()->quality);
    EXPECT_FALSE(output.written()->pixelsUntouched);
    const auto result = APNGDecoder::decode(chunksOf(dir / "out.png"), true);
    ASSERT_EQ(result.frames.size(), 2u);
    // The shared palette makes the output's header indexed.
    EXPECT_EQ(chunksOf(dir / "out.png")[0].data[9], 3);

    // At light animations are not quantised, so the same file comes back lossless.
    EXPECT_EQ(encode(dir / "anim.png", dir / "light.png", CompressionLevel::light),
              CodecOutput::wrote(std::nullopt, true));
}

// A palette that misses the level's quality floor is no result: the file stays lossless. A picture
// a palette holds well is still quantised.
TEST_F(PNGCodecTest, PalettesBelowTheLevelsFloorAreNotKept) {
    // noisyRGBA's near-random colours are something no palette holds well at the stricter floors.
    const PNGRaster noise{64, 64, noisyRGBA(64, 64, 3), false, false};
    const PNGRaster bands = shades(64, 64);
    ASSERT_GT(colourCount(bands), 256u);
    writeFile(dir / "noise.png", encodedPNG(noise));
    writeFile(dir / "bands.png", encodedPNG(bands));
    const std::map<CompressionLevel::Value, double> floors{
        {CompressionLevel::light, 96}, {CompressionLevel::optimal, 92}, {CompressionLevel::hard, 80}};
    // Each level is checked against its own floor from the map.
    for (const CompressionLevel level : CompressionLevel::allCases) {
        const auto name = std::string(level.rawValue());
        // Random colours: no palette reaches light's or optimal's floor; hard's is lower.
        const auto noisy = encode(dir / "noise.png", dir / ("noise-" + name + ".png"), level);
        ASSERT_TRUE(noisy.isWrote()) << name;
        // Noise reaches no floor at light or optimal. At hard it may, and then its quality must be
        // at least 80.
        if (level != CompressionLevel::hard || !noisy.written()->quality) {
            EXPECT_EQ(noisy, CodecOutput::wrote(std::nullopt, true)) << name;
            EXPECT_EQ(rasterOf(dir / ("noise-" + name + ".png")).pixels, noise.pixels) << name;
        } else {
            EXPECT_GE(*noisy.written()->quality, floors.at(level)) << name;
        }

        // The shaded blocks are quantised at every level, each within its floor.
        const auto output = encode(dir / "bands.png", dir / ("bands-" + name + ".png"), level);
        ASSERT_TRUE(output.isWrote()) << name;
        ASSERT_TRUE(output.written()->quality) << name;
        EXPECT_GE(*output.written()->quality, floors.at(level)) << name;
        EXPECT_LE(colourCount(rasterOf(dir / ("bands-" + name + ".png"))), 256u) << name;
    }

    // An animation of noise keeps its canvases too.
    std::vector<PNGEncoder::AnimationFrame> frames{
        {noise, 0, 0, 1, 10}, {PNGRaster{64, 64, noisyRGBA(64, 64, 4), false, false}, 0, 0, 1, 10}};
    writeFile(dir / "anim.png", *PNGEncoder::encodeAnimation(64, 64, 0, frames, std::nullopt, {},
                                                             CompressionEffort::standard, 0, false));
    EXPECT_EQ(encode(dir / "anim.png", dir / "anim-out.png", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, true));
    const auto result = APNGDecoder::decode(chunksOf(dir / "anim-out.png"), true);
    ASSERT_EQ(result.frames.size(), 2u);
    // The later frame, which the writer crops to what changed, must still decode to the original
    // pixels.
    EXPECT_EQ(result.frames[1].pixels, frames[1].raster.pixels);
}

// At light the kept bKGD and hIST chunks are fitted to the header the encoder picked.
TEST_F(PNGCodecTest, BackgroundAndHistogramFollowTheNewHeader) {
    // 64 × 16 pixels of three colours in no order, so that a palette beats truecolour.
    constexpr int width = 64, height = 16;
    // Seed 1 picks index 0, 1 or 2 for each pixel, in no order a filter could predict.
    std::mt19937 random(1);
    Bytes indices(width * height);
    for (auto& index : indices) index = static_cast<std::uint8_t>(random() % 3);
    // Turns every index into a pixel through sample, then hands the rows to pngImageData with a
    // stride of width times bytesPerPixel.
    const auto rowsOf = [&](auto sample, std::size_t bytesPerPixel) {
        Bytes rows;
        for (const auto index : indices) {
            const Bytes pixel = sample(index);
            rows.insert(rows.end(), pixel.begin(), pixel.end());
        }
        return pngImageData(rows, width * bytesPerPixel);
    };
    const Bytes palette{255, 255, 255, 0, 0, 0, 255, 0, 0};  // white, black, red: not the encoder's order
    // Three 16-bit counts, one per palette entry.
    const Bytes histogram{0, 2, 0, 1, 0, 1};
    // map gives each pixel's stored index, so a file with a reordered palette still shows the same
    // colours.
    const auto indexed = [&](const Bytes& plte, const Bytes& background,
                             const std::array<std::uint8_t, 3>& map) {
        return pngFile({pngHeader(width, height, 8, 3), pngChunk("PLTE", plte), pngChunk("bKGD", background),
                        pngChunk("hIST", histogram),
                        pngChunk("IDAT", rowsOf([&](std::uint8_t i) { return Bytes{map[i]}; }, 1)),
                        pngChunk("IEND", {})});
    };
    // The encoder's palette of the same pixels, to build a source that already has it.
    writeFile(dir / "probe.png", indexed(palette, Bytes{2}, {0, 1, 2}));
    ASSERT_TRUE(encode(dir / "probe.png", dir / "probe-out.png", CompressionLevel::light).isWrote());
    const auto probeChunks = chunksOf(dir / "probe-out.png");
    const PNGChunk* probePalette = find(probeChunks, "PLTE");
    ASSERT_TRUE(probePalette);
    const Bytes canonical = probePalette->data;
    ASSERT_EQ(canonical.size(), 9u);
    // The source order must differ from the encoder's, or the reordering cases would test nothing.
    ASSERT_NE(canonical, palette);
    std::array<std::uint8_t, 3> map{};  // old index to new
    // map[i] becomes the canonical index of source entry i; redIndex is where red, source entry 2,
    // lands.
    for (std::uint8_t i = 0; i < 3; ++i) {
        for (std::uint8_t j = 0; j < 3; ++j) {
            if (std::equal(palette.begin() + i * 3, palette.begin() + i * 3 + 3, canonical.begin() + j * 3))
                map[i] = j;
        }
    }
    const std::uint8_t redIndex = map[2];

    // A 16-bit grey source of black or white pixels, so the encoder can drop to one bit. 0xFFFF
    // becomes 255 and fits as {0, 1}; 0x8080 becomes 128, which is no multiple of 255.
    const auto grey = [&](std::array<std::uint8_t, 2> background) {
        return pngFile({pngHeader(width, height, 16, 0), pngChunk("bKGD", {background[0], background[1]}),
                        pngChunk("IDAT", rowsOf(
                                             [](std::uint8_t i) {
                                                 return i ? Bytes{0xFF, 0xFF} : Bytes{0, 0};
                                             },
                                             2)),
                        pngChunk("IEND", {})});
    };
    // Truecolour pixels in the same three colours. A red bKGD maps to redIndex, and grey (9, 9, 9)
    // has no palette entry, so it is dropped.
    const auto truecolour = [&](const Bytes& background) {
        return pngFile({pngHeader(width, height, 8, 2), pngChunk("bKGD", background),
                        pngChunk("IDAT", rowsOf(
                                             [&](std::uint8_t i) {
                                                 return Bytes(palette.begin() + i * 3,
                                                              palette.begin() + i * 3 + 3);
                                             },
                                             3)),
                        pngChunk("IEND", {})});
    };
    struct Case {
        std::string name;
        Bytes file;
        std::optional<Bytes> background;  // expected bKGD, none when dropped
        bool histogram;
    };
    // A reordered palette drops hIST and moves bKGD from index 2 to redIndex. The canonical
    // palette copies both chunks because colour type, depth and palette all match. Index 7 points
    // past a nine-byte palette, so that bKGD is dropped.
    const std::vector<Case> cases{
        {"palette reordered", indexed(palette, Bytes{2}, {0, 1, 2}), Bytes{redIndex}, false},
        {"palette kept", indexed(canonical, Bytes{redIndex}, map), Bytes{redIndex}, true},
        {"index past the palette", indexed(palette, Bytes{7}, {0, 1, 2}), std::nullopt, false},
        {"16-bit grey to one bit", grey({0xFF, 0xFF}), Bytes{0, 1}, false},
        {"grey with no place at one bit", grey({0x80, 0x80}), std::nullopt, false},
        {"truecolour to indexed", truecolour({0, 255, 0, 0, 0, 0}), Bytes{redIndex}, false},
        {"truecolour colour not in the palette", truecolour({0, 9, 0, 9, 0, 9}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        writeFile(dir / "source.png", c.file);
        // Each case overwrites the same source and output files.
        ASSERT_TRUE(encode(dir / "source.png", dir / "out.png", CompressionLevel::light).isWrote()) << c.name;
        const auto chunks = chunksOf(dir / "out.png");
        const PNGChunk* background = find(chunks, "bKGD");
        EXPECT_EQ(background ? std::optional(background->data) : std::nullopt, c.background) << c.name;
        EXPECT_EQ(find(chunks, "hIST") != nullptr, c.histogram) << c.name;
    }
    // Above light the chunks are not kept at all.
    writeFile(dir / "source.png", indexed(canonical, Bytes{redIndex}, map));
    ASSERT_TRUE(encode(dir / "source.png", dir / "out.png", CompressionLevel::optimal).isWrote());
    EXPECT_FALSE(find(chunksOf(dir / "out.png"), "bKGD"));
}

TEST(PNGCodecMemoryTest, AHardPNGWithAlphaStaysWithinWhatItReserves) {
    // A photo fading out across the picture, as a cut-out does: with the alpha most pixels are a
    // colour of their own, the costly case of the palette search.
    auto raster = photo(800, 600);
    // Alpha ramps across each row from 40 at column 0 to 254 at column 799, since 40 + 215 * 799 /
    // 800 = 254.
    for (std::size_t i = 3; i < raster.pixels.size(); i += 4) {
        raster.pixels[i] = static_cast<std::uint8_t>(40 + 215 * ((i / 4) % 800) / 800);
    }
    TempDir dir;
    const auto source = dir / "cut-out.png";
    writeFile(source, encodedPNG(raster));

    // The smallest budget there is; the peak is the process's, above what it held before.
    ImageMemoryBudget::Permits budget(0);
    const auto reservation = budget.estimate(source, std::nullopt, CompressionLevel::hard);
    ASSERT_TRUE(reservation);
    std::optional<CodecOutput> output;
    // Measures how far the process's resident peak rises above its earlier level while the encode
    // runs under the permit.
    const std::int64_t peak = peakResidentGrowth([&] {
        output = budget.withPermit(source, std::nullopt, CompressionLevel::hard, [&] {
            return PNGCodec().encode(source, dir / "out.png", CompressionLevel::hard,
                                     MetadataPolicy::forLevel(CompressionLevel::hard),
                                     CompressionEffort::standard);
        });
    });
    EXPECT_TRUE(output->isWrote());
    // The measured peak must fit the reservation, and the reservation must fit the shared limit.
    EXPECT_LE(peak, *reservation) << "peak " << peak / 1048576 << " MiB";
    EXPECT_LE(*reservation, budget.sharedLimit());
}

}  // namespace
}  // namespace zorvane
