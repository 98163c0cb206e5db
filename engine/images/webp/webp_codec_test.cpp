#include "engine/images/webp/webp_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stop_token>

#include "engine/images/core/image_memory_budget.h"
#include "engine/images/webp/webp_container.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using zorvane::CodecDeclineReason;
using zorvane::CodecOutput;
using zorvane::CompressionLevel;
using zorvane::ImageFormat;
using zorvane::MetadataPolicy;
using zorvane::WebPCodec;
using zorvane::WebPContainer;

// A screenshot-like picture: flat bands with sharp edges, opaque unless told.
Bytes screenshot(int width, int height, std::optional<std::uint8_t> firstAlpha = std::nullopt) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool band = (x / 16 + y / 8) % 2 == 0;
            pixels.insert(pixels.end(), {std::uint8_t(band ? 240 : 30), std::uint8_t(band ? 240 : 60),
                                         std::uint8_t(band ? 250 : 200), 255});
        }
    }
    if (firstAlpha) pixels[3] = *firstAlpha;
    return pixels;
}

// A photo-like picture: smooth with some texture.
Bytes photo(int width, int height) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int n = (x * 7919 + y * 104729) % 23;
            pixels.insert(pixels.end(), {std::uint8_t((x * 255) / width + n),
                                         std::uint8_t((y * 255) / height), std::uint8_t(128 + n * 3), 255});
        }
    }
    return pixels;
}

fs::path writeWebP(const TempDir& dir, const std::string& name, const Bytes& file) {
    writeFile(dir / name, file);
    return dir / name;
}

std::vector<std::string> chunkTypes(const Bytes& file) {
    std::vector<std::string> types;
    for (const auto& c : WebPContainer::parse(file)) types.push_back(c.type);
    return types;
}

const MetadataPolicy optimal = MetadataPolicy::forLevel(CompressionLevel::optimal);

TEST(WebPCodec, ALosslessScreenshotIsReencodedLossy) {
    TempDir dir;
    const auto source =
        writeWebP(dir, "shot.webp", WebPCodec::encodeSimple(128, 64, screenshot(128, 64), {100, true}));
    const auto output = WebPCodec().encode(source, dir / "out.webp", CompressionLevel::optimal, optimal);
    EXPECT_EQ(output, CodecOutput::wrote(std::nullopt, false));
    const Bytes result = readFile(dir / "out.webp");
    const auto features = WebPCodec::features(result);
    ASSERT_TRUE(features);
    EXPECT_TRUE(features->lossy);
    EXPECT_EQ(features->width, 128);
    const auto image = platform::image::ImageSource::createWithFile(dir / "out.webp", {});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->properties(0)->pixelHeight, 64);
    // The same bytes as the one-call encoder at quality 84: there was no metadata to wrap.
    const auto decoded = WebPCodec::decodeRGBA(readFile(source));
    EXPECT_EQ(result, WebPCodec::encodeSimple(128, 64, decoded->pixels, {84, false}));
}

TEST(WebPCodec, ALosslessPictureStaysLosslessAtLight) {
    TempDir dir;
    const Bytes pixels = photo(96, 64);
    const auto source = writeWebP(dir, "shot.webp", WebPCodec::encodeSimple(96, 64, pixels, {100, true}));
    ASSERT_EQ(WebPCodec().encode(source, dir / "out.webp", CompressionLevel::light,
                                 MetadataPolicy::forLevel(CompressionLevel::light)),
              CodecOutput::wrote(std::nullopt, false));
    const Bytes result = readFile(dir / "out.webp");
    ASSERT_TRUE(WebPCodec::features(result));
    EXPECT_FALSE(WebPCodec::features(result)->lossy);
    EXPECT_EQ(WebPCodec::decodeRGBA(result)->pixels, pixels);
}

TEST(WebPCodec, DeclinesAnimationsAndRepeatedLossyCompression) {
    TempDir dir;
    // A lossy source already at low quality: another pass cannot take a quarter off.
    const auto lossy =
        writeWebP(dir, "lossy.webp", WebPCodec::encodeSimple(96, 96, photo(96, 96), {40, false}));
    EXPECT_EQ(WebPCodec().encode(lossy, dir / "a.webp", CompressionLevel::light, optimal),
              CodecOutput::declined(CodecDeclineReason::repeatedLossyCompression(ImageFormat::webp)));
    EXPECT_FALSE(fs::exists(dir / "a.webp"));

    WebPContainer::AnimationFrame frame;
    frame.width = frame.height = 2;
    frame.encoded = WebPCodec::encodeSimple(2, 2, Bytes(16, 200), {100, true});
    const auto animation = writeWebP(
        dir, "anim.webp", WebPContainer::assembleAnimation(2, 2, 0, false, std::nullopt, {frame, frame}));
    EXPECT_EQ(WebPCodec().encode(animation, dir / "b.webp", CompressionLevel::optimal, optimal),
              CodecOutput::declined(CodecDeclineReason::animated(ImageFormat::webp)));

    const auto broken =
        writeWebP(dir, "broken.webp", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'});
    EXPECT_THROW(WebPCodec().encode(broken, dir / "c.webp", CompressionLevel::optimal, optimal),
                 WebPContainer::Failure);
}

TEST(WebPCodec, MetadataIsKeptByLevelAndAlphaIsFlagged) {
    TempDir dir;
    const auto plain =
        writeWebP(dir, "plain.webp",
                  WebPCodec::encodeSimple(64, 32, screenshot(64, 32, std::uint8_t{254}), {100, true}));
    // Exif with an orientation and a GPS directory, added with webpmux like the ICC profile and XMP.
    writeFile(dir / "exif.bin",
              Bytes{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 2,  0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                    0x25, 0x88, 4,    0, 1, 0, 0, 0, 38, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    writeFile(dir / "xmp.xml", std::string_view("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"));
    writeFile(dir / "profile.icc", Bytes(132, 7));
    const auto q = [&](const fs::path& p) { return shellQuoted(p); };
    ASSERT_TRUE(runCommand("webpmux -set icc " + q(dir / "profile.icc") + " " + q(plain) + " -o " +
                           q(dir / "1.webp")));
    ASSERT_TRUE(runCommand("webpmux -set exif " + q(dir / "exif.bin") + " " + q(dir / "1.webp") + " -o " +
                           q(dir / "2.webp")));
    ASSERT_TRUE(runCommand("webpmux -set xmp " + q(dir / "xmp.xml") + " " + q(dir / "2.webp") + " -o " +
                           q(dir / "3.webp")));

    ASSERT_TRUE(
        WebPCodec().encode(dir / "3.webp", dir / "out.webp", CompressionLevel::optimal, optimal).isWrote());
    const Bytes result = readFile(dir / "out.webp");
    const auto types = chunkTypes(result);
    EXPECT_EQ(types.front(), "VP8X");
    EXPECT_EQ(std::count(types.begin(), types.end(), "ICCP"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "EXIF"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "XMP "), 0);
    EXPECT_EQ(result[20] & 0x10, 0x10);
    for (const auto& c : WebPContainer::parse(result)) {
        if (c.type == "ICCP") {
            EXPECT_EQ(c.payload, Bytes(132, 7));
        } else if (c.type == "EXIF") {
            EXPECT_NE(c.payload, readFile(dir / "exif.bin"));  // GPS gone
        }
    }
    ASSERT_TRUE(WebPCodec()
                    .encode(dir / "3.webp", dir / "light.webp", CompressionLevel::light,
                            MetadataPolicy::forLevel(CompressionLevel::light))
                    .isWrote());
    const auto lightTypes = chunkTypes(readFile(dir / "light.webp"));
    EXPECT_EQ(std::count(lightTypes.begin(), lightTypes.end(), "XMP "), 1);
}

TEST(WebPCodec, WrappersRefuseWhatTheyCannotHold) {
    EXPECT_FALSE(WebPCodec::features(Bytes{1, 2, 3}));
    EXPECT_FALSE(WebPCodec::decodeRGBA(Bytes(40, 0)));
    EXPECT_THROW(WebPCodec::encodeSimple(4, 4, Bytes(10, 0), {84, false}), WebPContainer::Failure);
    EXPECT_THROW(WebPCodec::encodeAdvanced(0, 4, Bytes(10, 0), true), WebPContainer::Failure);
    const auto decoded =
        WebPCodec::decodeRGBA(WebPCodec::encodeSimple(2, 1, Bytes{1, 2, 3, 0, 4, 5, 6, 255}, {100, true}));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->hasTransparency);
}

TEST(WebPCodec, TheAdvancedEncoderIsExactAndStops) {
    const Bytes pixels = screenshot(32, 16, std::uint8_t{0});
    const auto lossless = WebPCodec::encodeAdvanced(32, 16, pixels, true);
    const auto back = WebPCodec::decodeRGBA(lossless);
    ASSERT_TRUE(back);
    // Exact: even the colour under the transparent pixel survives.
    EXPECT_EQ(back->pixels, pixels);
    EXPECT_TRUE(WebPCodec::features(WebPCodec::encodeAdvanced(32, 16, pixels, false))->lossy);

    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(WebPCodec::encodeAdvanced(32, 16, pixels, true), platform::Cancelled);
}

TEST(WebPCodec, ALosslessWebPAtLightStaysWithinWhatItReserves) {
    // Light keeps a lossless file lossless and searches hardest: the costly case, with a sensor's
    // noise over the photo, so that nearly every pixel differs from its neighbours.
    TempDir dir;
    Bytes pixels = photo(1600, 1200);
    std::mt19937 random(3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (i % 4 != 3)
            pixels[i] = static_cast<std::uint8_t>(std::clamp<int>(pixels[i] + int(random() % 9) - 4, 0, 255));
    }
    const auto source =
        writeWebP(dir, "photo.webp", WebPCodec::encodeSimple(1600, 1200, pixels, {100, true}));
    zorvane::ImageMemoryBudget::Permits budget(0);
    const auto reservation = budget.estimate(source, std::nullopt, CompressionLevel::light);
    ASSERT_TRUE(reservation);
    std::optional<CodecOutput> output;
    const std::int64_t peak = peakResidentGrowth([&] {
        output = budget.withPermit(source, std::nullopt, CompressionLevel::light, [&] {
            return WebPCodec().encode(source, dir / "out.webp", CompressionLevel::light,
                                      MetadataPolicy::forLevel(CompressionLevel::light));
        });
    });
    ASSERT_TRUE(output);
    EXPECT_LE(peak, *reservation) << "peak " << peak / 1048576 << " MiB";
}

}  // namespace
