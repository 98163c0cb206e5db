/*
 * Checks the codec base through a recording subclass: the format reaches the interface, both
 * encode forms pass their effort on to recompress, the work runs inside a permit, and an oversized
 * image is refused before recompress is reached.
 */
#include "engine/images/core/image_codec_base.h"

#include <gtest/gtest.h>

#include "engine/images/core/image_memory_budget.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;

// Notes what the base hands on.
class RecordingCodec final : public ImageCodecBase {
public:
    RecordingCodec() : ImageCodecBase(ImageFormat::webp) {}
    // Mutable because recompress is const; the test reads these after each call.
    mutable std::optional<CompressionEffort> effort;
    mutable bool insidePermit = false;

protected:
    CodecOutput recompress(const std::filesystem::path&, const std::filesystem::path&, CompressionLevel,
                           const MetadataPolicy&, CompressionEffort given) const override {
        effort = given;
        // Reads the task-local flag that the permit sets while its body runs.
        insidePermit = ImageMemoryBudget::insidePermit().get();
        return CodecOutput::wrote(std::nullopt, true);
    }
};

TEST(ImageCodecBase, ReportsItsFormatAndRunsUnderAPermit) {
    TempDir dir;
    writeFile(dir / "a.png", pngFile({pngHeader(1, 1, 8, 6), pngChunk("IDAT", pngImageData(Bytes(4), 4)),
                                      pngChunk("IEND", {})}));
    const RecordingCodec codec;
    const ImageCodec& asInterface = codec;
    EXPECT_EQ(asInterface.format(), ImageFormat::webp);

    // The form without an effort passes standard; the work runs inside the source's permit.
    EXPECT_EQ(codec.encode(dir / "a.png", dir / "out", CompressionLevel::hard, MetadataPolicy{}),
              CodecOutput::wrote(std::nullopt, true));
    EXPECT_EQ(codec.effort, CompressionEffort::standard);
    EXPECT_TRUE(codec.insidePermit);
    // Called through the interface reference to show that the effort overload reaches the same
    // override.
    asInterface.encode(dir / "a.png", dir / "out", CompressionLevel::hard, MetadataPolicy{},
                       CompressionEffort::maximum);
    EXPECT_EQ(codec.effort, CompressionEffort::maximum);

    // An image too large for any permit never reaches the codec.
    writeFile(dir / "huge.png", pngFile({pngHeader(60000, 60000, 8, 6),
                                         pngChunk("IDAT", pngImageData(Bytes(4), 4)), pngChunk("IEND", {})}));
    // Cleared first, so the check afterwards shows that recompress was never called.
    codec.effort.reset();
    // The 60000 × 60000 RGBA source decodes to 1.44e10 bytes, and recompressing a PNG costs at
    // least 12 times that, so the estimate exceeds singleImageLimit and throws before the body
    // runs.
    EXPECT_THROW(codec.encode(dir / "huge.png", dir / "out", CompressionLevel::hard, MetadataPolicy{}),
                 ImageMemoryBudget::Failure);
    EXPECT_FALSE(codec.effort);
}

}  // namespace
}  // namespace zorvane
