/*
 * Builds JPEG files whose headers carry every kind of metadata and checks, for each keep setting,
 * which segments stripJPEGMetadata keeps. It also checks that everything from the first scan on
 * comes out byte for byte, and which broken structures raise sourceUnreadable.
 * jpegCarriesMoreThanFirstImage is checked against appended images, zero padding, stray bytes and
 * MPF segments. The pictures come from photoJPEG, which runs external image tools in a temporary
 * folder.
 */
#include "engine/images/jpeg/jpeg_metadata.h"

#include <gtest/gtest.h>

#include "engine/images/core/image_io_encoder.h"
#include "engine/images/jpeg/jpeg_test_files.h"

namespace zorvane {
namespace {

using namespace testing_support;
using namespace jpeg_testing;

// The marker codes are repeated here because the source file keeps its own in an unnamed
// namespace.
constexpr std::uint8_t app0 = 0xE0, app1 = 0xE1, app2 = 0xE2, app13 = 0xED, comment = 0xFE;

// JFIF with a 2 × 1 thumbnail, Exif with GPS, XMP, Photoshop's APP13, an ICC profile and a comment.
Bytes metadataRichJPEG(const Bytes& jpeg) {
    // The JFIF header declares a 2 × 1 thumbnail, so six bytes of thumbnail pixels follow it (2 ·
    // 1 · 3).
    Bytes jfif{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 2, 1};
    jfif.insert(jfif.end(), 6, 0x80);
    // cjpeg's own JFIF segment is replaced, so the header begins with exactly these six segments
    // in this order; the test below counts on that order.
    return replacingHeader(
        jpeg, {segment(app0, jfif), segment(app1, exifWithGPS()),
               segment(app1, withPrefix(std::string("http://ns.adobe.com/xap/1.0/\0", 29), bytesOf("<x/>"))),
               segment(app13, withPrefix("Photoshop 3.0", Bytes(20, 1))),
               segment(app2, withPrefix(std::string("ICC_PROFILE\0\1\1", 14), Bytes(200, 7))),
               segment(comment, bytesOf("a comment"))});
}

TEST(JPEGMetadata, OptimalKeepsCaptureInformationAndTheProfileOnly) {
    TempDir dir;
    const Bytes source = metadataRichJPEG(photoJPEG(dir.path(), 90));
    // Only capture information is kept: no location and no ancillary data.
    const Bytes out = stripJPEGMetadata(true, false, false, source);
    const auto before = headerSegments(source);
    const auto after = headerSegments(out);
    std::vector<int> markers;
    for (const auto& [marker, payload] : after) {
        markers.push_back(marker);
        if (marker == app0) {
            // Only the 14-byte JFIF header survives, plus the 2-byte length: the thumbnail bytes
            // are gone and its size is zeroed.
            EXPECT_EQ(payload.size() + 2, 16u);
            EXPECT_EQ(payload[12], 0);
            EXPECT_EQ(payload[13], 0);
        }
        if (marker == app1) {
            // The Make tag (0x010F) stays, while the GPS IFD pointer is removed from IFD0.
            EXPECT_EQ(ifd0Tags(payload), std::vector<int>{0x010F});
        }
        if (marker == app2) {
            // Index 4 is the ICC profile APP2, counted in the order metadataRichJPEG wrote the
            // segments; it must pass through untouched.
            EXPECT_EQ(payload, before[4].second);
        }
    }
    // Tables and the frame header follow, as they were.
    ASSERT_GE(markers.size(), 3u);
    EXPECT_EQ((std::vector<int>(markers.begin(), markers.begin() + 3)), (std::vector<int>{app0, app1, app2}));
    // Exactly three segments go: XMP, APP13 and the comment.
    EXPECT_EQ(markers.size(), before.size() - 3);
    // Everything from the first scan on is untouched.
    const auto tail = [](const Bytes& b) {
        // Searching from index 2 finds the first FF DA, the start of the first scan.
        for (std::size_t i = 2; i + 1 < b.size(); ++i) {
            if (b[i] == 0xFF && b[i + 1] == 0xDA)
                return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
        }
        return Bytes{};
    };
    EXPECT_EQ(tail(out), tail(source));
}

TEST(JPEGMetadata, LevelsAndBrokenStructures) {
    TempDir dir;
    const Bytes source = metadataRichJPEG(photoJPEG(dir.path(), 90));
    // Light keeps everything, unparsed.
    EXPECT_EQ(stripJPEGMetadata(true, true, true, Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
    // Hard: the Exif block loses capture information too; the JFIF thumbnail still goes.
    for (const auto& [marker, payload] : headerSegments(stripJPEGMetadata(false, false, false, source))) {
        EXPECT_NE(marker, app13);
        EXPECT_NE(marker, comment);
    }
    // Ancillary kept but not location: XMP, APP13 and the comment stay, GPS goes.
    const auto kept = headerSegments(stripJPEGMetadata(true, false, true, source));
    // The segment count is unchanged: location is removed inside the Exif block, not by dropping
    // its segment.
    EXPECT_EQ(kept.size(), headerSegments(source).size());

    Bytes cut = source;
    // The start-of-image and the 24-byte JFIF segment end at byte 26, so the Exif segment's length
    // runs past byte 30.
    cut.resize(30);
    const auto failure = [](const Bytes& bytes) -> std::optional<ImageIOEncoder::Failure::Value> {
        try {
            stripJPEGMetadata(true, false, false, bytes);
        } catch (const ImageIOEncoder::Failure& failure) {
            return failure.value;
        }
        return std::nullopt;
    };
    EXPECT_EQ(failure(cut), ImageIOEncoder::Failure::sourceUnreadable);
    // Two bytes fail the check for at least three.
    EXPECT_EQ(failure(Bytes{0xFF, 0xD8}), ImageIOEncoder::Failure::sourceUnreadable);
    EXPECT_EQ(failure(Bytes{0x89, 'P', 'N', 'G'}), ImageIOEncoder::Failure::sourceUnreadable);
    // The byte after the start-of-image is not 0xFF.
    EXPECT_EQ(failure(Bytes{0xFF, 0xD8, 0x00, 0xFF, 0xD9}), ImageIOEncoder::Failure::sourceUnreadable);
    // Only fill bytes remain up to the end, so no marker code is found.
    EXPECT_EQ(failure(Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF}), ImageIOEncoder::Failure::sourceUnreadable);
    // The restart marker is copied without a length, and the end-of-image ends the copy, so
    // nothing is thrown.
    EXPECT_EQ(failure(Bytes{0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xD9}), std::nullopt);
}

TEST(JPEGMetadata, FurtherImagesAndTrailingData) {
    TempDir dir;
    const Bytes baseline = photoJPEG(dir.path(), 80);
    // A progressive file with restart markers has several scans and FF Dx bytes inside its entropy
    // data, all of which the walk must step over.
    const Bytes progressive = photoJPEG(dir.path(), 81, "-progressive -restart 1");
    const Bytes mpf =
        replacingHeader(baseline, {segment(app2, withPrefix(std::string("MPF\0", 4), Bytes(40, 0)))});
    struct Case {
        std::string name;
        Bytes bytes;
        bool expected;
    };
    // Cut short at 2000 bytes, the walk runs out inside a scan before any end-of-image, which
    // gives false. An APP2 that does not begin with MPF is just a header segment.
    const std::vector<Case> cases{
        {"baseline", baseline, false},
        {"progressive with restarts", progressive, false},
        {"zero padding", concatenated({baseline, Bytes(300, 0)}), false},
        {"an appended image", concatenated({baseline, baseline}), true},
        {"one stray byte", concatenated({baseline, Bytes(10, 0), Bytes{1}}), true},
        {"MPF segment", mpf, true},
        {"other APP2", replacingHeader(baseline, {segment(app2, bytesOf("ICC_PROFILE"))}), false},
        {"cut short", Bytes(baseline.begin(), baseline.begin() + 2000), false},
        {"not a JPEG", Bytes{1, 2, 3, 4, 5}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(jpegCarriesMoreThanFirstImage(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace zorvane
