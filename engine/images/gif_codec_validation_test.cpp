// The GIF codec's results against the image result checks the file replacer runs on them.

#include <gtest/gtest.h>

#include "engine/images/gif/gif_codec.h"
#include "engine/images/gif/gif_test_support.h"
#include "engine/images/image_result_validation.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::TempDir;

TEST(GIFCodecResults, PassTheResultChecks) {
    TempDir dir;
    const GIFCodec codec;

    // A 30-frame animation of thousands of colours, quantised at optimal.
    gif_test::writeGIF(dir / "anim.gif", gif_test::photoAnimation(30, 40, 30), 0);
    const auto output = codec.encode(dir / "anim.gif", dir / "anim-out.gif", CompressionLevel::optimal,
                                     MetadataPolicy::forLevel(CompressionLevel::optimal));
    ASSERT_TRUE(output.isWrote());
    EXPECT_TRUE(output.written()->quality);
    EXPECT_NO_THROW(validateImageResult(dir / "anim.gif", dir / "anim-out.gif", ImageFormat::gif,
                                        CompressionLevel::optimal));

    // Two frames apart only in a shade the palette merges: the codec keeps their colours.
    auto shades = gif_test::photoAnimation(1, 40, 30);
    shades.frames.push_back(shades.frames[0]);
    shades.frames[1][4 * (15 * 40 + 20)] ^= 1;
    shades.delays = {10, 10};
    gif_test::writeGIF(dir / "shades.gif", shades, 0);
    EXPECT_EQ(codec.encode(dir / "shades.gif", dir / "shades-out.gif", CompressionLevel::optimal,
                           MetadataPolicy::forLevel(CompressionLevel::optimal)),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_NO_THROW(validateImageResult(dir / "shades.gif", dir / "shades-out.gif", ImageFormat::gif,
                                        CompressionLevel::optimal));
}

}  // namespace
}  // namespace zorvane
