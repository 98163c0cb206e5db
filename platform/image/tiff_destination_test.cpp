/*
 * Checks that rewriting a TIFF page by page with ImageDestination changes only the compression it
 * is given. A multi-page file and a tiled file, both built with ImageMagick, tiffcp and exiftool,
 * go through `rewrite` once per compression code. The test compares each result with the original
 * through ImageSource: the decoded samples, row size, colour map and sample depth, plus the byte
 * order and the main, Exif and GPS dictionaries. A second test covers the option sets that
 * addImage and finalize must reject.
 */
#include <gtest/gtest.h>

#include "platform/image/image_destination.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using namespace platform::image;
namespace fs = std::filesystem;

// Rewrites every page of a TIFF with a compression code; the entries otherwise as they were.
bool rewrite(const fs::path& from, const fs::path& to, std::uint16_t code) {
    // Each page's own stored entries serve as its destination options, so a source that yields no
    // TIFF properties for a page makes the whole rewrite fail.
    auto source = ImageSource::createWithFile(from, {});
    if (!source) return false;
    auto destination = ImageDestination::create(to, types::tiff, source->count());
    if (!destination) return false;
    for (std::size_t i = 0; i < source->count(); ++i) {
        DestinationOptions options;
        options.tiff = source->properties(i)->tiff;
        if (!options.tiff) return false;
        // The value is packed high byte first, so code 5 becomes the bytes {0, 5} of a single
        // entry of type 3.
        options.tiff->tags[259] =
            TIFFField{3, 1, {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}};
        if (!destination->addImageFromSource(*source, i, options)) return false;
    }
    // Writing pages is not enough; only finalize reports whether the output was completed.
    return destination->finalize();
}

TEST(TIFFDestination, PagesComeBackWithTheirSamplesAndEntries) {
    TempDir dir;
    const auto a = dir / "a.tif";
    const auto b = dir / "b.tif";
    const auto c = dir / "c.tif";
    const auto pages = dir / "pages.tif";
    // Three pages that differ in kind: 16-bit colour, 1-bit monochrome and a palette of at most
    // seven colours.
    ASSERT_TRUE(runCommand("convert -size 61x33 gradient:red-blue -swirl 90 -depth 16 " + shellQuoted(a)));
    ASSERT_TRUE(runCommand("convert -size 20x9 gradient: -monochrome " + shellQuoted(b)));
    ASSERT_TRUE(
        runCommand("convert -size 40x40 gradient:yellow-navy -colors 7 -type Palette " + shellQuoted(c)));
    // tiffcp joins them into one big-endian file, LZW-compressed, with five rows per strip. The
    // 33-row first page therefore spans seven strips.
    ASSERT_TRUE(runCommand("tiffcp -B -c lzw -r 5 " + shellQuoted(a) + " " + shellQuoted(b) + " " +
                           shellQuoted(c) + " " + shellQuoted(pages)));
    // Adds Exif and GPS directories, so the comparison below also covers the sub-dictionaries.
    ASSERT_TRUE(
        runCommand("exiftool -q -overwrite_original -Make=Maker -DateTimeOriginal='2020:01:02 03:04:05' "
                   "-GPSLatitude=48.1 -GPSLatitudeRef=N " +
                   shellQuoted(pages)));
    const auto tiled = dir / "tiled.tif";
    const auto a8 = dir / "a8.tif";
    ASSERT_TRUE(runCommand("convert " + shellQuoted(a) + " -depth 8 " + shellQuoted(a8)));
    // The tiled page uses 32x16 tiles, separate planes and predictor 2. A tile width that is a
    // multiple of 16 is what TIFFBackend::readTiles requires.
    ASSERT_TRUE(runCommand("tiffcp -c lzw:2 -t -w 32 -l 16 -p separate " + shellQuoted(a8) + " " +
                           shellQuoted(tiled)));

    // Uncompressed pages cannot name a predictor: the tiled file has one.
    for (const auto& [original, codes] : {std::pair{pages, std::vector<std::uint16_t>{5, 8, 1}},
                                          std::pair{tiled, std::vector<std::uint16_t>{5, 8}}}) {
        for (const std::uint16_t code : codes) {
            // Each code writes to its own file; the final tiffcmp reads out-8.tif from the
            // multi-page run.
            const auto result = dir / ("out-" + std::to_string(code) + ".tif");
            ASSERT_TRUE(rewrite(original, result, code)) << original << " " << code;
            auto before = ImageSource::createWithFile(original, {});
            auto after = ImageSource::createWithFile(result, {});
            ASSERT_TRUE(after);
            ASSERT_EQ(after->count(), before->count());
            for (std::size_t i = 0; i < before->count(); ++i) {
                const auto x = before->decodeFrame(i);
                const auto y = after->decodeFrame(i);
                // complete is false if any strip or tile failed to decode, so a partly written
                // page fails here even when its bytes match.
                ASSERT_TRUE(x && y && y->complete);
                EXPECT_EQ(y->image.data, x->image.data);
                EXPECT_EQ(y->image.bytesPerRow, x->image.bytesPerRow);
                EXPECT_EQ(y->image.colorMap, x->image.colorMap);
                auto expected = *before->properties(i)->tiff;
                const auto got = *after->properties(i)->tiff;
                // The rewritten entry is copied from the result, so the dictionary comparison
                // checks every other entry unchanged.
                expected.tags[259] = got.tags.at(259);
                EXPECT_EQ(got.bigEndian, expected.bigEndian);
                EXPECT_EQ(got.tags, expected.tags);
                EXPECT_EQ(got.exif, expected.exif);
                EXPECT_EQ(got.gps, expected.gps);
                EXPECT_EQ(y->image.bitsPerComponent, x->image.bitsPerComponent);
            }
        }
    }
    // tiffcmp agrees that the samples are the same.
    EXPECT_TRUE(runCommand("tiffcmp " + shellQuoted(pages) + " " + shellQuoted(dir / "out-8.tif")));
}

TEST(TIFFDestination, RefusesWhatItCannotWriteFaithfully) {
    TempDir dir;
    const auto tiff = dir / "a.tif";
    ASSERT_TRUE(runCommand("convert -size 8x8 xc:red " + shellQuoted(tiff)));
    auto source = ImageSource::createWithFile(tiff, {});
    const auto properties = source->properties(0)->tiff;
    ASSERT_TRUE(properties);
    const auto frame = source->decodeFrame(0);

    // No entries; entries of another size; an Exif directory with a maker note; one page too many.
    auto destination = ImageDestination::create(dir / "x.tif", types::tiff, 1);
    // Without options the frame carries no TIFF entries, and addImage refuses to invent them.
    EXPECT_FALSE(destination->addImage(frame->image, {}));
    DestinationOptions wrongSize;
    wrongSize.tiff = properties;
    // Gives this entry a value that disagrees with the 8x8 frame being added.
    wrongSize.tiff->tags[256] = TIFFField{3, 1, {0, 9}};
    destination = ImageDestination::create(dir / "x.tif", types::tiff, 1);
    EXPECT_FALSE(destination->addImage(frame->image, wrongSize));
    DestinationOptions makerNote;
    makerNote.tiff = properties;
    // The Exif directory entry has an empty value, and its dictionary holds a single entry of type
    // 7 with three bytes.
    makerNote.tiff->tags[34665] = TIFFField{4, 1, {}};
    makerNote.tiff->exif = TIFFDictionary{{37500, TIFFField{7, 3, {1, 2, 3}}}};
    destination = ImageDestination::create(dir / "x.tif", types::tiff, 1);
    EXPECT_FALSE(destination->addImage(frame->image, makerNote));
    DestinationOptions plain;
    plain.tiff = properties;
    destination = ImageDestination::create(dir / "x.tif", types::tiff, 1);
    // The destination was created for one image, so the first add succeeds and a second is
    // refused.
    EXPECT_TRUE(destination->addImage(frame->image, plain));
    EXPECT_FALSE(destination->addImage(frame->image, plain));
    // Once the extra add has failed, finalize also fails and leaves no file behind.
    EXPECT_FALSE(destination->finalize());
    EXPECT_FALSE(fs::exists(dir / "x.tif"));
}

}  // namespace
