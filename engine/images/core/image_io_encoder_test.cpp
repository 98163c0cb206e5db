/*
 * Tests the encoder in two layers. destinationProperties is compared field by field with expected
 * structs for each level, and imageIOQuality is checked against fixed rows. Whole encodes start
 * from a JPEG fixture built with the convert and exiftool commands, and each PNG output is read
 * back chunk by chunk and through the image layer.
 */
#include "engine/images/core/image_io_encoder.h"

#include <gtest/gtest.h>

#include "engine/images/core/exif_sanitizer.h"
#include "engine/formats/images/png_chunk.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;
using Properties = ImageIOEncoder::DestinationProperties;

TEST(ImageIOEncoder, DestinationPropertiesPerLevel) {
    platform::image::FrameProperties rotated;
    rotated.orientation = 6;
    Properties light;
    light.lossyCompressionQuality = 0.5;
    light.embedThumbnail = true;
    light.orientation = 6;
    // Light keeps everything: quality, thumbnail and orientation are set, and no remove flag is.
    EXPECT_EQ(ImageIOEncoder::destinationProperties(0.5, false, true, true, true, true, rotated), light);

    Properties optimal;
    optimal.lossyCompressionQuality = 0.5;
    optimal.orientation = 6;
    // Optimal keeps capture information but drops location and every ancillary group, XMP
    // included.
    optimal.removeGPS = optimal.removeIPTC = optimal.removeExifAuxiliary = optimal.removeMakerNotes = true;
    optimal.excludeXMP = true;
    EXPECT_EQ(ImageIOEncoder::destinationProperties(0.5, false, true, true, false, false, rotated), optimal);

    // Hard on a source without orientation: no orientation key at all.
    Properties hard = optimal;
    hard.orientation.reset();
    hard.removeExif = hard.removeTIFF = true;
    // Passing an empty FrameProperties shows that the orientation is copied from the source and
    // never invented, even when keepOrientation is true.
    EXPECT_EQ(ImageIOEncoder::destinationProperties(0.5, false, true, false, false, false, {}), hard);

    // Lossless: no quality key.
    EXPECT_FALSE(
        ImageIOEncoder::destinationProperties(0.5, true, true, true, true, true, {}).lossyCompressionQuality);
}

TEST(ImageIOEncoder, QualityOfJPEGQualityNumbers) {
    // The rows cover both clamps (23 and 100) and points inside the table; the middle values are
    // interpolations between table rows.
    const std::vector<std::pair<int, double>> rows{
        {23, 0.05}, {24, 0.10},  {60, 0.375}, {75, 0.45 + 0.1 / 6}, {85, 0.55 + 0.05 * 2 / 3},
        {96, 0.90}, {98, 0.975}, {100, 1.0}};
    for (const auto& [q, expected] : rows)
        EXPECT_NEAR(ImageIOEncoder::imageIOQuality(q), expected, 1e-9) << q;
}

class Encode : public ::testing::Test {
protected:
    void SetUp() override {
        const auto p3 = platform::image::ColorSpace::displayP3();
        writeFile(dir / "p3.icc", *p3->iccData());
        // A gradient tagged with a Display P3 profile gives the encoder ICC bytes to carry.
        ASSERT_TRUE(runCommand("convert -size 64x48 gradient:red-blue -profile " +
                               shellQuoted(dir / "p3.icc") + " " + shellQuoted(source)));
        // Orientation 6, a maker, GPS and an XMP title give each metadata group something to keep
        // or drop.
        ASSERT_TRUE(
            runCommand("exiftool -q -overwrite_original -n -Orientation=6 -Make=Maker -GPSLatitude=48.1 "
                       "-GPSLatitudeRef=N -XMP-dc:Title=Holiday " +
                       shellQuoted(source)));
        auto image = platform::image::ImageSource::createWithFile(source, {});
        ASSERT_TRUE(image);
        properties = *image->properties(0);
        // Guards the fixture: every later test relies on Exif, XMP and ICC being present.
        ASSERT_TRUE(properties.exif && properties.xmp && properties.colorSpace.iccData());
        ASSERT_EQ(properties.orientation, 6);
    }

    std::map<std::string, Bytes> chunksOf(const std::filesystem::path& png) {
        std::map<std::string, Bytes> chunks;
        // Keyed by chunk type, so emplace keeps only the first chunk of each type.
        for (const auto& chunk : PNGChunk::parse(readFile(png))) chunks.emplace(chunk.type, chunk.data);
        return chunks;
    }

    TempDir dir;
    std::filesystem::path source = dir / "photo.jpg";
    platform::image::FrameProperties properties;
};

TEST_F(Encode, HardKeepsTheProfileAndAnOrientationAlone) {
    // Hard: a lossless PNG with orientation kept and capture, location and ancillary data dropped.
    ImageIOEncoder::encode(source, dir / "hard.png", "public.png", 0.5, true, true, false, false, false, 0);
    const auto chunks = chunksOf(dir / "hard.png");
    const auto orientation = orientationExifBlock(6);
    // With Exif removed, the eXIf chunk holds only the standalone orientation block; no iTXt
    // chunk, where PNG keeps XMP, means the XMP was excluded.
    EXPECT_EQ(chunks.at("eXIf"), Bytes(orientation.begin(), orientation.end()));
    EXPECT_FALSE(chunks.count("iTXt"));
    ASSERT_TRUE(chunks.count("iCCP"));
    auto written = platform::image::ImageSource::createWithFile(dir / "hard.png", {});
    ASSERT_TRUE(written);
    EXPECT_EQ(*written->properties(0)->colorSpace.iccData(), *properties.colorSpace.iccData());
    EXPECT_EQ(written->properties(0)->orientation, 6);
}

TEST_F(Encode, LightKeepsTheExifUnchanged) {
    ImageIOEncoder::encode(source, dir / "light.png", "public.png", 0.5, true, true, true, true, true, 0);
    auto written = platform::image::ImageSource::createWithFile(dir / "light.png", {});
    ASSERT_TRUE(written);
    // The test expects sanitising with every group kept to leave the Exif equal to the source's.
    EXPECT_EQ(written->properties(0)->exif, properties.exif);
    EXPECT_EQ(written->properties(0)->xmp, properties.xmp);
}

TEST_F(Encode, OptimalDropsLocationAndXMP) {
    ImageIOEncoder::encode(source, dir / "optimal.png", "public.png", 0.5, true, true, true, false, false, 0);
    auto written = platform::image::ImageSource::createWithFile(dir / "optimal.png", {});
    const auto p = written->properties(0);
    // The expected block is the sanitiser's own output with location and ancillary off, which
    // matches what destinationOptions passes.
    EXPECT_EQ(p->exif, ExifSanitizer::sanitize(*properties.exif, true, false, false));
    EXPECT_FALSE(p->xmp);
    EXPECT_EQ(p->orientation, 6);
}

TEST_F(Encode, Failures) {
    const auto failure = [](const std::function<void()>& f) -> std::optional<ImageIOEncoder::Failure::Value> {
        try {
            f();
        } catch (const ImageIOEncoder::Failure& e) {
            return e.value;
        }
        return std::nullopt;
    };
    EXPECT_EQ(failure([&] {
                  // Frame index 1 of a one-frame JPEG is past count(), which gives
                  // sourceUnreadable.
                  ImageIOEncoder::encode(source, dir / "x.png", "public.png", 0.5, true, true, true, true,
                                         true, 1);
              }),
              ImageIOEncoder::Failure::sourceUnreadable);
    writeFile(dir / "notes.txt", std::string_view("text"));
    EXPECT_EQ(failure([&] {
                  ImageIOEncoder::encode(dir / "notes.txt", dir / "x.png", "public.png", 0.5, true, true,
                                         true, true, true, 0);
              }),
              ImageIOEncoder::Failure::sourceUnreadable);
    EXPECT_EQ(failure([&] {
                  // The test expects ImageDestination::create to refuse GIF as a destination type.
                  ImageIOEncoder::encode(source, dir / "x.gif", "com.compuserve.gif", 0.5, false, true, true,
                                         true, true, 0);
              }),
              ImageIOEncoder::Failure::destinationUnavailable);
    EXPECT_EQ(failure([&] {
                  // The test expects create to accept a path in a missing directory and the write
                  // itself to fail, which is reported as encodeFailed.
                  ImageIOEncoder::encode(source, dir / "missing" / "x.png", "public.png", 0.5, true, true,
                                         true, true, true, 0);
              }),
              ImageIOEncoder::Failure::encodeFailed);
}

}  // namespace
}  // namespace zorvane
