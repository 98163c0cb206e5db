/*
 * Checks round trips through ImageDestination and ImageSource. The first test writes one 3×2
 * straight-alpha Display P3 image as PNG and as JPEG, with Exif, XMP, ICC and 72 dpi options. It
 * reads each file back and expects the metadata unchanged, comparing pixels only for the lossless
 * PNG. The second test checks that create refuses GIF and a two-image PNG. It also checks that an
 * incompletely decoding GIF frame is neither added nor written to disk.
 */
#include "platform/image/image_destination.h"

#include <gtest/gtest.h>

#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using namespace platform::image;

TEST(ImageDestination, PNGAndJPEGCarryTheGivenMetadataByteForByte) {
    TempDir dir;
    Image image;
    image.width = 3;
    image.height = 2;
    image.componentsPerPixel = 4;
    image.alphaInfo = AlphaInfo::last;
    image.bytesPerRow = 12;
    // 24 bytes fill the two 12-byte rows (3 pixels × 4 samples); i * 10 reaches 230 at most, which
    // still fits in a byte.
    for (int i = 0; i < 24; ++i) image.data.push_back(static_cast<std::uint8_t>(i * 10));
    const auto p3 = ColorSpace::displayP3();
    ASSERT_TRUE(p3);
    image.colorSpace = *p3;
    DestinationOptions options;
    options.icc = *p3->iccData();
    // Exif is given as a TIFF structure that starts with its byte-order mark, which is the form
    // DestinationOptions expects.
    options.exif = Bytes{0x4D, 0x4D, 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    options.xmp = bytesOf("<x:xmpmeta/>");
    options.dpiWidth = options.dpiHeight = 72.0;
    options.lossyQuality = 0.5;

    // Each constant is converted to a std::string so that the type == types::png test below
    // compares contents rather than pointers.
    for (const std::string type : {types::png, types::jpeg}) {
        const auto path = dir / type;
        auto destination = ImageDestination::create(path, type, 1);
        ASSERT_TRUE(destination) << type;
        EXPECT_FALSE(destination->finalize()) << type;  // nothing added yet
        ASSERT_TRUE(destination->addImage(image, options)) << type;
        ASSERT_TRUE(destination->finalize()) << type;

        auto source = ImageSource::createWithFile(path, {});
        ASSERT_TRUE(source) << type;
        EXPECT_EQ(source->type(), type);
        const auto p = source->properties(0);
        // exif and xmp are compared whole, so any byte the writer adds or drops fails here.
        EXPECT_EQ(p->exif, options.exif) << type;
        EXPECT_EQ(p->xmp, options.xmp) << type;
        ASSERT_TRUE(p->colorSpace.iccData()) << type;
        EXPECT_EQ(*p->colorSpace.iccData(), *options.icc) << type;
        EXPECT_EQ(p->dpiWidth, 72.0) << type;
        const auto frame = source->decodeFrame(0);
        ASSERT_TRUE(frame && frame->complete) << type;
        // Only PNG's pixels are compared, because JPEG at quality 0.5 is lossy and its samples
        // differ.
        if (type == types::png) {
            EXPECT_EQ(frame->image.data, image.data);
        }
    }
}

TEST(ImageDestination, OnlyWholeFramesAndKnownTypesAreWritten) {
    TempDir dir;
    // GIF has no writer, and PNG accepts only a count of one.
    EXPECT_FALSE(ImageDestination::create(dir / "x.gif", types::gif, 1));
    EXPECT_FALSE(ImageDestination::create(dir / "x.png", types::png, 2));
    const Bytes palette{0, 0, 0, 255, 255, 255};
    std::vector<GIFFrameSpec> frames{gifFrame(20, 20, Bytes(400, 1))};
    Bytes gif = gifFile(20, 20, palette, frames);
    // Dropping the last 30 bytes still lets the source open, but its one frame can no longer
    // decode completely.
    gif.resize(gif.size() - 30);
    auto source = ImageSource::createWithData(gif, {});
    ASSERT_TRUE(source);
    auto destination = ImageDestination::create(dir / "x.png", types::png, 1);
    EXPECT_FALSE(destination->addImageFromSource(*source, 0, {}));
    EXPECT_FALSE(destination->finalize());
    // The failed finalize leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

}  // namespace
