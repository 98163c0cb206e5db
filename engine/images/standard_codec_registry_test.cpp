/*
 * Checks the shared standard registry: it is built once, it files each codec under the format that
 * codec reports, and it holds exactly six codecs, each of the expected concrete class.
 */
#include <gtest/gtest.h>

#include "engine/vocabulary/codec_registry.h"

#include "engine/images/gif/gif_codec.h"
#include "engine/images/heic_codec.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/png/png_codec.h"
#include "engine/images/tiff/tiff_codec.h"
#include "engine/images/webp/webp_codec.h"

namespace zorvane {
namespace {

TEST(CodecRegistry, StandardIsBuiltOnce) {
    // Both calls return the same address because standard keeps a function-local static built by
    // makeStandard on first use.
    EXPECT_EQ(&CodecRegistry::standard(), &CodecRegistry::standard());
    // Every codec in it handles the format it is filed under.
    for (const auto& [format, codec] : CodecRegistry::standard().codecs) {
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->format(), format);
    }
    EXPECT_EQ(CodecRegistry::makeStandard().codecs.size(), CodecRegistry::standard().codecs.size());
}

TEST(CodecRegistry, StandardHoldsTheSixCodecs) {
    const auto& registry = CodecRegistry::standard();
    EXPECT_EQ(registry.codecs.size(), 6u);
    // dynamic_pointer_cast gives null unless the codec filed under the format is of that class, so
    // each check pins the concrete type.
    EXPECT_TRUE(std::dynamic_pointer_cast<const JPEGCodec>(registry.codec(ImageFormat::jpeg)));
    EXPECT_TRUE(std::dynamic_pointer_cast<const PNGCodec>(registry.codec(ImageFormat::png)));
    EXPECT_TRUE(std::dynamic_pointer_cast<const GIFCodec>(registry.codec(ImageFormat::gif)));
    EXPECT_TRUE(std::dynamic_pointer_cast<const HEICCodec>(registry.codec(ImageFormat::heic)));
    EXPECT_TRUE(std::dynamic_pointer_cast<const WebPCodec>(registry.codec(ImageFormat::webp)));
    EXPECT_TRUE(std::dynamic_pointer_cast<const TIFFCodec>(registry.codec(ImageFormat::tiff)));
}

}  // namespace
}  // namespace zorvane
