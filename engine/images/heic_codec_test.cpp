/*
 * Tests the HEIC codec end to end on real files: sources come from the heif-enc, avifenc and cjpeg
 * command-line tools and from libheif and box-building fixtures, each written into a per-test
 * TempDir, then run through the codec's public encode. The first tests check re-encoding, the
 * generation marker, the no-smaller exit, declines and the carrying of auxiliary images and crops.
 * The later tests use libheif's own decoder and a raw box walk, not the engine's readers, to check
 * that every HEIC written states its stored size and descriptions ahead of its crop, turn and
 * mirror, and that the result check refuses files that do not.
 */
#include "engine/images/heic_codec.h"

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/files/generation_marker.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_size_reader.h"
#include "engine/images/image_export.h"
#include "engine/images/image_result_validation.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/image_source.h"
#include "tests/support/heif_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::ImageSource;
using zorvane::CodecDeclineReason;
using zorvane::CodecOutput;
using zorvane::CompressionError;
using zorvane::CompressionLevel;
using zorvane::GenerationMarker;
using zorvane::HEICCodec;
using zorvane::ImageFormat;
using zorvane::MetadataPolicy;

// A textured picture, so the encoder has something to spend bits on.
Bytes texture(int width, int height, int bytesPerSample = 1) {
    // The three channels are a horizontal ramp with noise, a vertical ramp, and noise alone; at 16
    // bits each sample gets a second, low byte, so the PNG's big-endian sample keeps the ramp in
    // its high byte.
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // n always lies in 0...36 for the non-negative coordinates used; for example, at x = 1
            // and y = 0 it is 7919 % 37 = 1.
            const int n = (x * 7919 + y * 104729) % 37;
            for (int v : {x * 255 / width + n, y * 255 / height, 120 + 3 * n}) {
                // The first channel can reach 254 + 36, so values are clamped to 255 rather than
                // wrapped.
                const auto sample = static_cast<std::uint8_t>(std::min(v, 255));
                pixels.push_back(sample);
                if (bytesPerSample == 2) pixels.push_back(static_cast<std::uint8_t>(n * 7));
            }
        }
    }
    return pixels;
}

fs::path writePNG(const TempDir& dir, const std::string& name, int width, int height, int depth = 8) {
    // Bytes per unfiltered row for 3-channel samples, e.g. 128 pixels at 16 bits give 128 * 3 * 16
    // / 8 = 768.
    const int rowBytes = width * 3 * depth / 8;
    // Colour type 2 is PNG truecolour, matching the three samples per pixel that texture writes.
    writeFile(dir / name,
              pngFile({pngHeader(width, height, static_cast<std::uint8_t>(depth), 2),
                       pngChunk("IDAT", pngImageData(texture(width, height, depth / 8), rowBytes)),
                       pngChunk("IEND", {})}));
    return dir / name;
}

fs::path heifEnc(const TempDir& dir, const fs::path& input, const std::string& name,
                 const std::string& options) {
    // EXPECT rather than ASSERT: a failed tool run is recorded, but the path is still returned and
    // the caller's next check reports the missing file.
    EXPECT_TRUE(
        runCommand("heif-enc " + options + " -o " + shellQuoted(dir / name) + " " + shellQuoted(input)));
    return dir / name;
}

// A one-image grey HEIC of 64 x 64 (stored as one coded item), a ramp from `from`.
Bytes grey(const TempDir& dir, const std::string& name, int from) {
    Bytes pixels;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) pixels.push_back(static_cast<std::uint8_t>((from + x + 3 * y) & 255));
    writeFile(
        dir / (name + ".png"),
        pngFile({pngHeader(64, 64, 8, 0), pngChunk("IDAT", pngImageData(pixels, 64)), pngChunk("IEND", {})}));
    // Colour type 0 makes a one-channel grey PNG, and its row size is therefore 64 bytes.
    return readFile(heifEnc(dir, dir / (name + ".png"), name + ".heic", "-q 90"));
}

CodecOutput encode(const fs::path& source, const fs::path& destination, CompressionLevel level) {
    // Goes through the base class's public encode, which calls the protected recompress, with the
    // metadata policy that belongs to the level.
    return HEICCodec().encode(source, destination, level, MetadataPolicy::forLevel(level));
}

// The same decline the codec's unsupported() returns, so each declining case compares equal to it.
const CodecOutput declinedVariant =
    CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::heic));

std::unique_ptr<ImageSource> open(const fs::path& path) {
    // Opened without the codec's byte limit, so a test can read any result it produces.
    return ImageSource::createWithFile(path, {});
}

TEST(HEICCodec, RecompressesAndMarksItsResult) {
    TempDir dir;
    // The source is coded at quality 98, well above what the optimal level (0.6) asks for, so the
    // result is smaller and goes through the full check-and-mark path.
    const auto source = heifEnc(dir, writePNG(dir, "a.png", 256, 192), "a.heic", "-q 98");
    ASSERT_EQ(encode(source, dir / "out.heic", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_LT(fs::file_size(dir / "out.heic"), fs::file_size(source));
    EXPECT_NO_THROW(
        zorvane::validateImageResult(source, dir / "out.heic", ImageFormat::heic, CompressionLevel::optimal));
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::heic, dir / "out.heic");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->level, CompressionLevel::optimal);
    const auto result = open(dir / "out.heic");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->properties(0)->pixelWidth, 256);

    // The marker records optimal, so a rerun at light or optimal (not above it) is declined before
    // any file is opened for writing.
    for (const auto level : {CompressionLevel::light, CompressionLevel::optimal}) {
        EXPECT_EQ(encode(dir / "out.heic", dir / "again.heic", level),
                  CodecOutput::declined(CodecDeclineReason::alreadyProcessed()));
    }
    EXPECT_FALSE(fs::exists(dir / "again.heic"));
    // Only a strictly harder level passes the marker test and is encoded again.
    EXPECT_TRUE(encode(dir / "out.heic", dir / "harder.heic", CompressionLevel::hard).isWrote());
}

// A setting that cannot beat the source ends the work at the encode: the result is handed back
// for the size rule to refuse, without the checks and the marker a kept result gets.
TEST(HEICCodec, LeavesAResultNoSmallerThanTheSourceUnmarked) {
    TempDir dir;
    // A source already at quality 20, re-encoded at light's 0.9, comes out no smaller, so
    // recompress returns before validation and marking.
    const auto source = heifEnc(dir, writePNG(dir, "a.png", 256, 192), "a.heic", "-q 20");
    ASSERT_EQ(encode(source, dir / "out.heic", CompressionLevel::light),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_GE(fs::file_size(dir / "out.heic"), fs::file_size(source));
    EXPECT_FALSE(GenerationMarker::verify(GenerationMarker::Kind::heic, dir / "out.heic"));
    const auto result = open(dir / "out.heic");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->properties(0)->pixelWidth, 256);
}

TEST(HEICCodec, KeepsDepthAndOrientation) {
    TempDir dir;
    // A 16-bit PNG coded at 10 bits, so the result's depth shows whether the encode keeps more
    // than 8.
    const auto deep = heifEnc(dir, writePNG(dir, "deep.png", 128, 64, 16), "deep.heic", "-b 10 -q 98");
    ASSERT_EQ(open(deep)->properties(0)->depth, 10);
    ASSERT_TRUE(encode(deep, dir / "deep-out.heic", CompressionLevel::optimal).isWrote());
    EXPECT_EQ(open(dir / "deep-out.heic")->properties(0)->depth, 10);

    writeFile(dir / "turned.heic", libheifHEIC(128, 64, texture(128, 64), 6));
    ASSERT_TRUE(encode(dir / "turned.heic", dir / "turned-out.heic", CompressionLevel::optimal).isWrote());
    const auto p = open(dir / "turned-out.heic")->properties(0);
    // Orientation 6 is carried as metadata, and the properties report the size as stored, 128 x
    // 64, not the turned 64 x 128.
    EXPECT_EQ(p->orientation, 6);
    EXPECT_EQ(p->pixelWidth, 128);
    EXPECT_EQ(p->pixelHeight, 64);
}

TEST(HEICCodec, DeclinesWhatItCannotRewrite) {
    TempDir dir;
    const auto png = writePNG(dir, "a.png", 64, 64);
    const auto small = writePNG(dir, "b.png", 32, 32);
    struct Case {
        std::string name;
        std::function<fs::path()> make;
    };
    const std::vector<Case> cases{
        {"two top-level images",
         [&] { return heifEnc(dir, png, "two.heic", "-q 60 " + shellQuoted(small)); }},
        {"AV1 under the mif1 brand",
         [&] {
             EXPECT_TRUE(runCommand("avifenc -s 10 " + shellQuoted(png) + " " + shellQuoted(dir / "a.avif") +
                                    " >/dev/null"));
             Bytes bytes = readFile(dir / "a.avif");
             // Bytes 8 to 11 hold the major brand of the file type box, so the AV1 file now claims
             // the general HEIF brand; the codec still declines it by its compression, not its
             // label.
             std::memcpy(bytes.data() + 8, "mif1", 4);
             writeFile(dir / "relabelled.heic", bytes);
             return dir / "relabelled.heic";
         }},
        {"a clean aperture on an odd size",
         [&] {
             // A 63 x 31 picture with a clean aperture, which the codec declines because the size
             // is odd.
             writeFile(dir / "clap.heic", libheifHEIC(63, 31, texture(63, 31), 1, false));
             return dir / "clap.heic";
         }},
        {"an auxiliary image of a kind not handled",
         [&] {
             const Bytes main = readFile(heifEnc(dir, png, "m.heic", "-q 90"));
             writeFile(dir / "odd-kind.heic",
                       heicWithAuxiliaryImages(
                           main, {{"urn:example:aux:unknown", grey(dir, "u", 5), std::nullopt}}));
             return dir / "odd-kind.heic";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the vector gives each case its own output name.
        const auto out = dir / ("out-" + std::to_string(&c - cases.data()) + ".heic");
        EXPECT_EQ(encode(c.make(), out, CompressionLevel::optimal), declinedVariant);
        // Every decline here comes before the encode, so no destination file may be left behind.
        EXPECT_FALSE(fs::exists(out));
    }
    // A file type box with no image after it: the codec throws for an unreadable source instead of
    // declining it.
    writeFile(dir / "junk.heic", concatenated({ftypBox("heic", "mif1heic"), Bytes(40, 0)}));
    EXPECT_THROW(encode(dir / "junk.heic", dir / "junk-out.heic", CompressionLevel::optimal), std::exception);
}

// A phone's portrait and HDR photo: a depth map, a portrait matte and a gain map (with its XMP)
// come through as stored, linked to the new primary, and decode to the same pixels.
TEST(HEICCodec, CarriesDepthMatteAndGainMap) {
    TempDir dir;
    const Bytes main = readFile(heifEnc(dir, writePNG(dir, "a.png", 256, 192), "a.heic", "-q 98"));
    // Each auxiliary map is a grey ramp from a different start, so their bytes differ, and only
    // the gain map carries XMP metadata.
    writeFile(dir / "phone.heic",
              heicWithAuxiliaryImages(main, {{depthURN, grey(dir, "depth", 10), std::nullopt},
                                             {portraitMatteURN, grey(dir, "matte", 100), std::nullopt},
                                             {gainMapURN, grey(dir, "gain", 200),
                                              std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")}}));
    ASSERT_EQ(encode(dir / "phone.heic", dir / "out.heic", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_LT(fs::file_size(dir / "out.heic"), fs::file_size(dir / "phone.heic"));
    const auto source = open(dir / "phone.heic");
    const auto result = open(dir / "out.heic");
    ASSERT_TRUE(source && result);
    const std::set<std::string> kinds{"depth", "portraitEffectsMatte", "hdrGainMap"};
    // The result holds exactly these three kinds, no fewer and no extra.
    EXPECT_EQ(zorvane::presentAuxiliaryDataTypes(*result), kinds);
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        const auto before = source->auxiliaryDataInfo(0, kind);
        const auto after = result->auxiliaryDataInfo(0, kind);
        ASSERT_TRUE(before && after);
        // Both the coded data and the attached metadata must match byte for byte, since the codec
        // carries them as stored.
        EXPECT_EQ(before->data, after->data);
        EXPECT_EQ(before->metadata, after->metadata);
    }
    EXPECT_TRUE(zorvane::auxiliaryImageDataMatches(*source, *result));
    // Marked and accepted by the checks a replacement runs.
    EXPECT_TRUE(GenerationMarker::verify(GenerationMarker::Kind::heic, dir / "out.heic"));
    // The inspector's findings for source and result must agree, so the carried images do not
    // change what the engine sees in the file.
    EXPECT_EQ(zorvane::ImageIOInspector().inspect(dir / "out.heic"),
              zorvane::ImageIOInspector().inspect(dir / "phone.heic"));
    EXPECT_NO_THROW(zorvane::validateImageResult(dir / "phone.heic", dir / "out.heic", ImageFormat::heic,
                                                 CompressionLevel::optimal));
    // The depth map the older fixture script adds is carried too.
    const auto plain = heifEnc(dir, writePNG(dir, "m.png", 128, 128), "m.heic", "-q 98");
    writeFile(dir / "d.heic", grey(dir, "d", 30));
    // A depth item added by the fixture's helper rather than by heicWithAuxiliaryImages, checked
    // the same way.
    ASSERT_TRUE(addHEIFDepthItem(plain, dir / "d.heic", dir / "scripted.heic"));
    ASSERT_TRUE(
        encode(dir / "scripted.heic", dir / "scripted-out.heic", CompressionLevel::optimal).isWrote());
    EXPECT_TRUE(
        zorvane::auxiliaryImageDataMatches(*open(dir / "scripted.heic"), *open(dir / "scripted-out.heic")));
}

// A clean aperture of 96 x 64 centred on a picture.
Bytes clapBox() {
    // The leading size, 40, is the 8-byte header plus eight 32-bit values.
    Bytes box{0, 0, 0, 40, 'c', 'l', 'a', 'p'};
    for (const std::uint32_t v : {96u, 1u, 64u, 1u, 0u, 1u, 0u, 1u})
        for (int shift = 24; shift >= 0; shift -= 8) box.push_back(static_cast<std::uint8_t>(v >> shift));
    return box;
}

TEST(HEICCodec, KeepsACleanApertureCrop) {
    TempDir dir;
    writeFile(dir / "crop.heic",
              heicWithAuxiliaryImages(libheifHEIC(128, 96, texture(128, 96)), {}, clapBox()));
    // 128 x 96 is even in both directions and the box is not empty, so the codec carries the crop
    // instead of declining.
    ASSERT_TRUE(encode(dir / "crop.heic", dir / "out.heic", CompressionLevel::optimal).isWrote());
    const auto before = open(dir / "crop.heic")->properties(0);
    const auto after = open(dir / "out.heic")->properties(0);
    ASSERT_TRUE(after && after->heif);
    EXPECT_TRUE(after->heif->cleanAperture);
    // The result carries the source's aperture box byte for byte, and the stored size does not
    // change.
    EXPECT_EQ(after->heif->cleanApertureBox, clapBox());
    EXPECT_EQ(after->pixelWidth, before->pixelWidth);
    EXPECT_EQ(after->pixelHeight, before->pixelHeight);
}

TEST(HEICCodec, ValidationComparesDepthAndAuxiliaryImages) {
    TempDir dir;
    const auto png16 = writePNG(dir, "deep.png", 64, 64, 16);
    const auto ten = heifEnc(dir, png16, "ten.heic", "-b 10 -q 80");
    const auto eight = heifEnc(dir, writePNG(dir, "flat.png", 64, 64), "eight.heic", "-q 80");
    // A 10-bit source with an 8-bit result loses depth and is refused; the other way round,
    // gaining depth, passes.
    EXPECT_THROW(zorvane::validateImageResult(ten, eight, ImageFormat::heic, CompressionLevel::optimal),
                 CompressionError);
    EXPECT_NO_THROW(zorvane::validateImageResult(eight, ten, ImageFormat::heic, CompressionLevel::optimal));

    const auto main = heifEnc(dir, writePNG(dir, "m.png", 64, 64), "m.heic", "-q 80");
    // A flat depth map of value 90, so one changed sample is the only difference between the two
    // files.
    Bytes depthPixels(64 * 64, 90);
    const auto withDepth = [&](const std::string& name) {
        writeFile(dir / (name + ".png"),
                  pngFile({pngHeader(64, 64, 8, 0), pngChunk("IDAT", pngImageData(depthPixels, 64)),
                           pngChunk("IEND", {})}));
        // Coded at quality 100 so the single changed sample survives the depth map's encode.
        const auto depth = heifEnc(dir, dir / (name + ".png"), name + "-d.heic", "-q 100");
        EXPECT_TRUE(addHEIFDepthItem(main, depth, dir / (name + ".heic")));
        return dir / (name + ".heic");
    };
    const auto first = withDepth("first");
    // The copy is taken before the sample changes, so it must match first while changed must not.
    fs::copy_file(first, dir / "copy.heic");
    // The sample at (32, 32), the map's centre.
    depthPixels[64 * 32 + 32] = 250;
    const auto changed = withDepth("changed");
    EXPECT_TRUE(zorvane::auxiliaryImageDataMatches(*open(first), *open(dir / "copy.heic")));
    EXPECT_FALSE(zorvane::auxiliaryImageDataMatches(*open(first), *open(changed)));
}

// ---- What a reader that follows the HEIF rules sees, told by a box walk of the test's own and by
// libheif's decoder: none of our reading code.

struct Picture {
    int width = 0;
    int height = 0;
    Bytes rgb;
};

// The primary picture as libheif decodes it, with or without its crop, rotation and mirror.
Picture libheifPicture(const Bytes& file, bool transformed) {
    // On any libheif error the picture stays 0 x 0 with no pixels, which meanDifference then
    // scores as 255.
    Picture picture;
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    heif_decoding_options* options = heif_decoding_options_alloc();
    // With transformed false, libheif returns the picture as coded, before crop, rotation and
    // mirror; with true, as a viewer shows it.
    options->ignore_transformations = transformed ? 0 : 1;
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options).code ==
            heif_error_Ok) {
        picture.width = heif_image_get_width(image, heif_channel_interleaved);
        picture.height = heif_image_get_height(image, heif_channel_interleaved);
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        // Rows are copied one by one because the plane's stride can be wider than 3 * width.
        for (int y = 0; y < picture.height; ++y)
            picture.rgb.insert(picture.rgb.end(), plane + y * stride, plane + y * stride + 3 * picture.width);
    }
    // Handles are released only if they were obtained, then the options and context are freed in
    // every case.
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_decoding_options_free(options);
    heif_context_free(context);
    return picture;
}

// A picture no turn or mirror leaves alike: red across, green down.
Bytes ramps(int width, int height) {
    Bytes rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Dividing by width - 1 makes the last column exactly 255 (e.g. x = 95 of 96); a width
            // or height of 1 would divide by zero.
            rgb.push_back(static_cast<std::uint8_t>(255 * x / (width - 1)));
            rgb.push_back(static_cast<std::uint8_t>(255 * y / (height - 1)));
            rgb.push_back(96);
        }
    }
    return rgb;
}

// The stored picture as a viewer shows it under an Exif orientation.
Picture shownAs(int width, int height, const Bytes& rgb, int orientation) {
    // Orientations 5 to 8 swap the axes, so the shown picture's width is the stored height.
    const bool turned = orientation >= 5;
    Picture shown{turned ? height : width, turned ? width : height, {}};
    for (int y = 0; y < shown.height; ++y) {
        for (int x = 0; x < shown.width; ++x) {
            // For each shown pixel, the stored pixel it comes from under orientations 1 to 8; e.g.
            // orientation 6 on 96 x 64 shows 64 x 96, and shown (0, 0) comes from stored (0, 63),
            // the bottom-left.
            const std::array<std::pair<int, int>, 8> from{{{x, y},
                                                           {width - 1 - x, y},
                                                           {width - 1 - x, height - 1 - y},
                                                           {x, height - 1 - y},
                                                           {y, x},
                                                           {y, height - 1 - x},
                                                           {width - 1 - y, height - 1 - x},
                                                           {width - 1 - y, x}}};
            const auto [sx, sy] = from[static_cast<std::size_t>(orientation - 1)];
            // Widening sy before the multiply keeps the offset in ptrdiff_t.
            const auto at = rgb.begin() + 3 * (static_cast<std::ptrdiff_t>(sy) * width + sx);
            shown.rgb.insert(shown.rgb.end(), at, at + 3);
        }
    }
    return shown;
}

double meanDifference(const Bytes& a, const Bytes& b) {
    // Mismatched or empty buffers score the maximum, so any tolerance check fails on them.
    if (a.size() != b.size() || a.empty()) return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

// A JPEG of the picture by cjpeg, with an Exif block of the test's own that holds the orientation.
Bytes orientedJPEG(const TempDir& dir, int width, int height, const Bytes& rgb, int orientation) {
    // A binary PPM header, the input format cjpeg reads.
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    writeFile(dir / "picture.ppm", concatenated({bytesOf(header), rgb}));
    EXPECT_TRUE(runCommand("cjpeg -quality 95 -outfile " + shellQuoted(dir / "picture.jpg") + " " +
                           shellQuoted(dir / "picture.ppm")));
    const Bytes plain = readFile(dir / "picture.jpg");
    // The Exif payload of the test's own, with the orientation value placed in it.
    const Bytes exif{'E', 'x',  'i',  'f', 0,
                     0,   'I',  'I',  42,  0,
                     8,   0,    0,    0,   1,
                     0,   0x12, 0x01, 3,   0,
                     1,   0,    0,    0,   static_cast<std::uint8_t>(orientation),
                     0,   0,    0,    0,   0,
                     0,   0};
    // A JPEG segment length counts its own two bytes, so the 32-byte payload gives 34.
    const std::size_t length = exif.size() + 2;
    // The new APP1 segment goes right after a start-of-image marker; skipping the first two bytes
    // of cjpeg's output drops its own start-of-image marker so there is only one.
    return concatenated({Bytes{0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length)},
                         exif, Bytes(plain.begin() + 2, plain.end())});
}

// A written HEIC's ispe states the size its picture is stored at, which is the size it decodes
// to, before any crop, turn or mirror; and every image in it, tiles and all, describes itself (size,
// colour, pixel layout) before it is cropped, turned or mirrored.
void expectStoredSizeFirst(const Bytes& heic, int width, int height) {
    const auto items = heifItemsAsStored(heic);
    // For every item, once a crop, turn or mirror appears in its property list, only such
    // transforms may follow it.
    for (const auto& [item, list] : items.properties) {
        const auto transform = std::find_if(list.begin(), list.end(), [](const HEIFItemProperty& p) {
            return p.type == "irot" || p.type == "imir" || p.type == "clap";
        });
        for (auto p = transform; p != list.end(); ++p) {
            EXPECT_TRUE(p->type == "irot" || p->type == "imir" || p->type == "clap")
                << items.types.at(item) << " item " << item << ": " << p->type << " after "
                << transform->type;
        }
    }
    const auto found = items.properties.find(items.primary);
    ASSERT_NE(found, items.properties.end());
    const auto& properties = found->second;
    const auto ispe = std::find_if(properties.begin(), properties.end(),
                                   [](const HEIFItemProperty& p) { return p.type == "ispe"; });
    ASSERT_NE(ispe, properties.end());
    // In the primary's list no transform may come before ispe.
    for (auto p = properties.begin(); p != ispe; ++p)
        EXPECT_TRUE(p->type != "irot" && p->type != "imir" && p->type != "clap") << p->type << " before ispe";
    const Picture coded = libheifPicture(heic, false);
    // The ispe size must equal the size libheif decodes with transformations ignored and also the
    // size the caller says is stored.
    EXPECT_EQ(ispeSize(*ispe), (std::pair<std::uint64_t, std::uint64_t>(coded.width, coded.height)));
    EXPECT_EQ(ispeSize(*ispe), (std::pair<std::uint64_t, std::uint64_t>(width, height)));
}

// And shown with those, the picture is the source as a viewer shows it.
void expectStatesItsStoredSize(const Bytes& heic, int width, int height, const Picture& shown) {
    expectStoredSizeFirst(heic, width, height);
    const Picture displayed = libheifPicture(heic, true);
    EXPECT_EQ(displayed.width, shown.width);
    EXPECT_EQ(displayed.height, shown.height);
    // The mean per-channel difference must stay under 12 of 255, which allows the lossy encode but
    // not a wrong turn or mirror.
    EXPECT_LT(meanDifference(displayed.rgb, shown.rgb), 12);
}

// Every HEIC we write, a photo's compression at each level and a JPEG's HEIC copy, under each of the
// eight orientations and at an even and an odd size (which libheif codes as a grid).
TEST(HEICCodec, EveryHEICWeWriteStatesItsStoredSizeAheadOfItsTurns) {
    // 95 x 63 is odd, which libheif codes as a grid, so tiles are checked as well as single coded
    // items.
    for (const auto& [width, height] : {std::pair{96, 64}, std::pair{95, 63}}) {
        const Bytes picture = ramps(width, height);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " orientation " +
                         std::to_string(orientation));
            TempDir dir;
            const Picture shown = shownAs(width, height, picture, orientation);
            writeFile(dir / "photo.heic", libheifHEIC(width, height, picture, orientation));
            // Each level re-encodes the same source into its own file, so no result is an input to
            // the next.
            for (const zorvane::CompressionLevel level : zorvane::CompressionLevel::allCases) {
                SCOPED_TRACE(level.rawValue());
                const auto out = dir / ("photo-" + std::string(level.rawValue()) + ".heic");
                ASSERT_TRUE(encode(dir / "photo.heic", out, level).isWrote());
                expectStatesItsStoredSize(readFile(out), width, height, shown);
            }
            SCOPED_TRACE("a JPEG's copy");
            writeFile(dir / "photo.jpg", orientedJPEG(dir, width, height, picture, orientation));
            // The export path converts the oriented JPEG into its own HEIC, held to the same rule.
            const auto outcome = zorvane::exportImageCopy(dir / "photo.jpg", zorvane::ExportFormat::heic);
            ASSERT_EQ(outcome.result.kind(), zorvane::CompressionOutcome::Result::Case::converted);
            expectStatesItsStoredSize(readFile(outcome.result.destination()), width, height, shown);
        }
    }
}

// A file as libheif 1.15 writes a quarter turn, its ispe turned and after the rotation, passes no
// check as a result, whatever the source: the same picture as a phone stores it is refused against
// it, and accepted the other way round.
TEST(HEICCodec, TheResultCheckRefusesAStoredSizeStatedTurnedOrAfterTheTurn) {
    TempDir dir;
    // libheif writes this quarter turn with its ispe after the rotation; passing it through
    // heicWithAuxiliaryImages with no maps rewrites it as a phone stores it.
    const Bytes turned = libheifHEIC(96, 64, ramps(96, 64), 6);
    writeFile(dir / "turned.heic", turned);
    writeFile(dir / "stated.heic", heicWithAuxiliaryImages(turned, {}));
    expectStatesItsStoredSize(readFile(dir / "stated.heic"), 96, 64, shownAs(96, 64, ramps(96, 64), 6));
    // The libheif-style file is refused as a result of the phone-style one, while the reverse
    // pairing is accepted.
    EXPECT_THROW(zorvane::validateImageResult(dir / "stated.heic", dir / "turned.heic", ImageFormat::heic,
                                              CompressionLevel::optimal),
                 CompressionError);
    EXPECT_NO_THROW(zorvane::validateImageResult(dir / "turned.heic", dir / "stated.heic", ImageFormat::heic,
                                                 CompressionLevel::optimal));
    const auto properties = open(dir / "turned.heic")->properties(0);
    ASSERT_TRUE(properties);
    // The stored-size test fails for the libheif file whichever way round the size is given.
    EXPECT_FALSE(zorvane::heifStatesStoredSize(*properties, 96, 64));
    EXPECT_FALSE(zorvane::heifStatesStoredSize(*properties, 64, 96));
    EXPECT_TRUE(zorvane::heifStatesStoredSize(*open(dir / "stated.heic")->properties(0), 96, 64));
    // libheif's colour description follows its turn as well: a result like it is refused for that too.
    EXPECT_FALSE(properties->heif->descriptionsFirst);
    EXPECT_TRUE(open(dir / "stated.heic")->properties(0)->heif->descriptionsFirst);
}

// A phone's cropped portrait: the crop applies to the stored picture before the quarter turn, in
// the source and in the result alike.
TEST(HEICCodec, KeepsACleanApertureCropUnderAQuarterTurn) {
    TempDir dir;
    const Bytes picture = ramps(128, 96);
    writeFile(dir / "crop.heic", heicWithAuxiliaryImages(libheifHEIC(128, 96, picture, 6), {}, clapBox()));
    // The 96 x 64 crop applies before the quarter turn, so the source displays as 64 x 96.
    const Picture source = libheifPicture(readFile(dir / "crop.heic"), true);
    ASSERT_EQ(std::pair(source.width, source.height), std::pair(64, 96));
    ASSERT_TRUE(encode(dir / "crop.heic", dir / "out.heic", CompressionLevel::optimal).isWrote());
    const Bytes out = readFile(dir / "out.heic");
    EXPECT_TRUE(GenerationMarker::verify(GenerationMarker::Kind::heic, dir / "out.heic"));
    const Picture result = libheifPicture(out, true);
    EXPECT_EQ(std::pair(result.width, result.height), std::pair(64, 96));
    EXPECT_LT(meanDifference(result.rgb, source.rgb), 12);
    // The result's stored picture stays 128 x 96, uncropped and unturned, with its size stated
    // first.
    expectStoredSizeFirst(out, 128, 96);
}

}  // namespace
