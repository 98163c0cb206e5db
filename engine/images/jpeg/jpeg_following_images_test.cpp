/*
 * Checks reading, attaching and refusing MPF files, using helpers that encode photos with a given
 * quality in a temporary directory and assemble MPF files from them. One test reads both byte
 * orders, one attaches the images to a new first image with its own header segments, and one feeds
 * broken or extended files and random byte changes to the reader.
 */
#include "engine/images/jpeg/jpeg_following_images.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/images/core/image_io_encoder.h"
#include "engine/images/jpeg/jpeg_test_files.h"

namespace zorvane {
namespace {

using namespace testing_support;
using namespace jpeg_testing;

TEST(JPEGFollowingImages, ReadsTheImagesTheIndexLists) {
    TempDir dir;
    const Bytes first = photoJPEG(dir.path(), 80);
    const Bytes gain = photoJPEG(dir.path(), 40);
    const Bytes depth = photoJPEG(dir.path(), 30, "-grayscale");
    // Runs once per byte order of the index.
    for (const bool little : {false, true}) {
        SCOPED_TRACE(little);
        const Bytes file = mpfFile(first, {gain, depth}, little, 16);
        const auto following = readJPEGFollowingImages(file);
        ASSERT_TRUE(following);
        EXPECT_EQ(following->littleEndian, little);
        ASSERT_EQ(following->images.size(), 2u);
        // The first image grows by its MPF segment: 4 bytes of marker and length plus the payload.
        EXPECT_EQ(following->firstImageEnd, first.size() + 4 + following->index.size());
        EXPECT_EQ(Bytes(file.begin() + following->images[0].offset,
                        file.begin() + following->images[0].offset + following->images[0].size),
                  gain);
        EXPECT_EQ(following->images[1].size, depth.size());
        // A file compared with itself matches.
        EXPECT_TRUE(jpegFollowingImagesMatch(file, file));
    }
}

TEST(JPEGFollowingImages, AttachedToAnotherFirstImageTheyMoveWithIt) {
    TempDir dir;
    const Bytes source = mpfFile(photoJPEG(dir.path(), 90), {photoJPEG(dir.path(), 40)}, true, 3);
    const auto following = readJPEGFollowingImages(source);
    ASSERT_TRUE(following);
    // A smaller first image with JFIF and Exif segments of its own and a stale MPF segment.
    const Bytes smaller = replacingHeader(
        photoJPEG(dir.path(), 50),
        {segment(0xE0, withPrefix(std::string("JFIF\0", 5), Bytes(9, 1))), segment(0xE1, exifWithGPS()),
         segment(0xE2, withPrefix(std::string("MPF\0", 4), Bytes(30, 0)))});
    const Bytes out = attachJPEGFollowingImages(smaller, source, *following);
    // The moved images are byte for byte the same at the offsets of the rewritten index.
    EXPECT_TRUE(jpegFollowingImagesMatch(source, out));
    const auto moved = readJPEGFollowingImages(out);
    ASSERT_TRUE(moved);
    // Only offsets change, so the index keeps its size.
    EXPECT_EQ(moved->index.size(), following->index.size());
    // The index follows the APP0 and APP1 segments.
    const auto segments = headerSegments(out);
    ASSERT_GE(segments.size(), 3u);
    EXPECT_EQ(segments[0].first, 0xE0);
    EXPECT_EQ(segments[1].first, 0xE1);
    EXPECT_EQ(segments[2].first, 0xE2);
    EXPECT_EQ(segments[2].second, moved->index);
    // The file changed but what follows the first image did not.
    EXPECT_EQ(Bytes(out.begin() + moved->firstImageEnd, out.end()),
              Bytes(source.begin() + following->firstImageEnd, source.end()));
    // The bare first image has no index, so nothing matches.
    EXPECT_FALSE(jpegFollowingImagesMatch(source, smaller));
    // A first image that does not read throws instead of returning bytes.
    EXPECT_THROW(attachJPEGFollowingImages(Bytes{1, 2, 3}, source, *following), ImageIOEncoder::Failure);
}

TEST(JPEGFollowingImages, AnythingElseAfterTheFirstImageIsRefused) {
    TempDir dir;
    const Bytes first = photoJPEG(dir.path(), 80);
    const Bytes gain = photoJPEG(dir.path(), 40);
    const Bytes good = mpfFile(first, {gain});
    // Where a field (4: size, 8: offset) of the second entry lies in the big-endian index.
    const auto entry = [](std::size_t field) { return std::size_t{2 + 4 + 4 + 50 + 16} + field; };
    const auto patched = [&](std::size_t at, std::uint32_t value) {
        Bytes file = good;
        // Writes the value big-endian, matching the index that mpfFile writes by default.
        for (int k = 0; k < 4; ++k) file[at + k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
        return file;
    };
    struct Case {
        std::string name;
        Bytes bytes;
    };
    const std::size_t startOfGain = first.size() + 4 + 54 + 32;
    const std::vector<Case> cases{
        {"an appended video", concatenated({good, bytesOf("ftypmp42 video")})},
        {"an unlisted image", concatenated({good, gain})},
        {"an offset into the first image", patched(entry(8), 20)},
        {"an offset past the end", patched(entry(8), static_cast<std::uint32_t>(good.size()))},
        {"a size past the end", patched(entry(4), static_cast<std::uint32_t>(gain.size() + 1))},
        {"a listed image that is no JPEG",
         patched(entry(8), static_cast<std::uint32_t>(startOfGain - 10 + 2))},
        {"a second index",
         replacingHeader(good, {segment(0xE2, withPrefix(std::string("MPF\0", 4), Bytes(40, 0)))})},
        {"an index without entries",
         concatenated(
             {replacingHeader(first, {segment(0xE2, bytesOf(std::string("MPF\0MM\0*\0\0\0\x08\0\0", 14)))}),
              gain})},
        {"no index", concatenated({first, gain})},
        {"cut short", Bytes(good.begin(), good.end() - 10)},
    };
    // Every case must be refused, while the unchanged file is read.
    for (const auto& c : cases) EXPECT_FALSE(readJPEGFollowingImages(c.bytes)) << c.name;
    EXPECT_TRUE(readJPEGFollowingImages(good));
    // No cut or changed byte of a good file makes the reader fail badly.
    for (std::size_t at = 0; at < 200; ++at) {
        Bytes changed = good;
        changed[at] ^= 0x5A;
        (void)readJPEGFollowingImages(changed);
        (void)readJPEGFollowingImages(std::span(good).first(at));
    }
}

}  // namespace
}  // namespace zorvane
