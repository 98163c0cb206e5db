#include "engine/vocabulary/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/vocabulary/codec_registry.h"

namespace zorvane {
namespace {

using R = CodecDeclineReason;

TEST(CodecDeclineReason, EqualityByCaseAndPayload) {
    struct Case {
        const char* what;
        R a;
        R b;
        bool equal;
    };
    const Case cases[] = {
        {"same maximum", R::dimensionsExceedFormatLimit(ImageFormat::webp, 16383),
         R::dimensionsExceedFormatLimit(ImageFormat::webp, 16383), true},
        {"maxima", R::dimensionsExceedFormatLimit(ImageFormat::webp, 16383),
         R::dimensionsExceedFormatLimit(ImageFormat::webp, 16384), false},
        {"formats", R::animated(ImageFormat::gif), R::animated(ImageFormat::png), false},
        {"cases with one format", R::animated(ImageFormat::gif), R::unsupportedVariant(ImageFormat::gif),
         false},
        {"repeated lossy", R::repeatedLossyCompression(ImageFormat::jpeg),
         R::repeatedLossyCompression(ImageFormat::jpeg), true},
        {"payload-less cases", R::alreadyProcessed(), R::unsupportedDocument(), false},
        {"payload-less same", R::stereoscopicVideo(), R::stereoscopicVideo(), true},
        {"page budgets", R::pageTooComplex(50000), R::pageTooComplex(40000), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
}

TEST(CodecDeclineReason, CasesInOrder) {
    const R reasons[] = {
        R::unsupportedVariant(ImageFormat::tiff),
        R::animated(ImageFormat::png),
        R::dimensionsExceedFormatLimit(ImageFormat::jpeg, 65535),
        R::repeatedLossyCompression(ImageFormat::jpeg),
        R::unsupportedAudioVariant(),
        R::unsupportedDocument(),
        R::signedDocument(),
        R::protectedDocument(),
        R::alreadyProcessed(),
        R::highDynamicRangeVideo(),
        R::tracksWouldBeLost(),
        R::unsupportedVideoCodec(),
        R::unsupportedVideoVariant(),
        R::stereoscopicVideo(),
        R::pageTooComplex(50000),
        R::picturesTooLarge(),
        R::dolbyVisionVideo(),
    };
    const std::string_view names[] = {
        "unsupportedVariant",
        "animated",
        "dimensionsExceedFormatLimit",
        "repeatedLossyCompression",
        "unsupportedAudioVariant",
        "unsupportedDocument",
        "signedDocument",
        "protectedDocument",
        "alreadyProcessed",
        "highDynamicRangeVideo",
        "tracksWouldBeLost",
        "unsupportedVideoCodec",
        "unsupportedVideoVariant",
        "stereoscopicVideo",
        "pageTooComplex",
        "picturesTooLarge",
        "dolbyVisionVideo",
    };
    static_assert(std::size(reasons) == 17 && std::size(names) == 17);
    for (std::size_t i = 0; i < std::size(reasons); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(reasons[i].kind()), i);
        EXPECT_EQ(reasons[i].caseName(), names[i]);
    }
    EXPECT_EQ(reasons[2].format(), ImageFormat::jpeg);
    EXPECT_EQ(reasons[2].maximum(), 65535);
    EXPECT_EQ(reasons[14].maximum(), 50000);
}

TEST(CodecOutput, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        CodecOutput a;
        CodecOutput b;
        bool equal;
    };
    const Case cases[] = {
        {"same quality", CodecOutput::wrote(0.8, false), CodecOutput::wrote(0.8, false), true},
        {"quality absent vs present", CodecOutput::wrote(std::nullopt, false), CodecOutput::wrote(0.8, false),
         false},
        {"both absent", CodecOutput::wrote(std::nullopt, true), CodecOutput::wrote(std::nullopt, true), true},
        {"qualities", CodecOutput::wrote(0.8, false), CodecOutput::wrote(0.7, false), false},
        {"pixels untouched", CodecOutput::wrote(0.8, true), CodecOutput::wrote(0.8, false), false},
        {"NaN quality", CodecOutput::wrote(nan, false), CodecOutput::wrote(nan, false), false},
        {"declined reasons", CodecOutput::declined(R::alreadyProcessed()),
         CodecOutput::declined(R::unsupportedDocument()), false},
        {"declined same", CodecOutput::declined(R::alreadyProcessed()),
         CodecOutput::declined(R::alreadyProcessed()), true},
        {"wrote vs declined", CodecOutput::wrote(std::nullopt, false),
         CodecOutput::declined(R::unsupportedDocument()), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
}

// Each case answers only its own payload: a written output has no reason, a declined one wrote
// nothing.
TEST(CodecOutput, EachCaseHoldsOnlyItsOwnPayload) {
    const auto wrote = CodecOutput::wrote(0.5, true);
    EXPECT_TRUE(wrote.isWrote());
    EXPECT_FALSE(wrote.isDeclined());
    ASSERT_TRUE(wrote.written().has_value());
    EXPECT_EQ(wrote.written()->quality, 0.5);
    EXPECT_TRUE(wrote.written()->pixelsUntouched);
    EXPECT_EQ(wrote.reason(), std::nullopt);

    const auto declined = CodecOutput::declined(R::signedDocument());
    EXPECT_TRUE(declined.isDeclined());
    EXPECT_FALSE(declined.isWrote());
    EXPECT_EQ(declined.reason(), R::signedDocument());
    EXPECT_FALSE(declined.written().has_value());
}

// A codec that records its last call.
class RecordingCodec final : public ImageCodec {
public:
    RecordingCodec(ImageFormat format, int tag) : format_(format), tag_(tag) {}
    ImageFormat format() const override { return format_; }
    CodecOutput encode(const std::filesystem::path&, const std::filesystem::path&, CompressionLevel level,
                       const MetadataPolicy& metadata, CompressionEffort effort) const override {
        lastLevel = level;
        lastMetadata = metadata;
        lastEffort = effort;
        return CodecOutput::wrote(static_cast<double>(tag_), false);
    }
    int tag() const { return tag_; }

    mutable std::optional<CompressionLevel> lastLevel;
    mutable std::optional<MetadataPolicy> lastMetadata;
    mutable std::optional<CompressionEffort> lastEffort;

private:
    ImageFormat format_;
    int tag_;
};

TEST(ImageCodec, FormWithoutEffortPassesStandard) {
    RecordingCodec codec(ImageFormat::png, 1);
    const ImageCodec& generic = codec;
    const auto policy = MetadataPolicy::forLevel(CompressionLevel::hard);
    generic.encode("/in.png", "/out.png", CompressionLevel::hard, policy, CompressionEffort::maximum);
    EXPECT_EQ(codec.lastEffort, CompressionEffort::maximum);
    const auto output = generic.encode("/in.png", "/out.png", CompressionLevel::hard, policy);
    EXPECT_EQ(output, CodecOutput::wrote(1.0, false));
    EXPECT_EQ(codec.lastEffort, CompressionEffort::standard);
    EXPECT_EQ(codec.lastLevel, CompressionLevel::hard);
    EXPECT_EQ(codec.lastMetadata, policy);
}

int tagOf(const std::shared_ptr<const ImageCodec>& codec) {
    return codec ? static_cast<const RecordingCodec&>(*codec).tag() : 0;
}

TEST(CodecRegistry, LaterCodecOfAFormatWins) {
    const CodecRegistry registry({
        std::make_shared<RecordingCodec>(ImageFormat::png, 1),
        std::make_shared<RecordingCodec>(ImageFormat::jpeg, 2),
        std::make_shared<RecordingCodec>(ImageFormat::png, 3),
    });
    EXPECT_EQ(registry.codecs.size(), 2u);
    EXPECT_EQ(tagOf(registry.codec(ImageFormat::png)), 3);
    EXPECT_EQ(tagOf(registry.codec(ImageFormat::jpeg)), 2);
    EXPECT_EQ(registry.codec(ImageFormat::gif), nullptr);
}

TEST(CodecRegistry, EmptyRegistryHasNoCodec) {
    const CodecRegistry fromEmptyList(std::vector<std::shared_ptr<const ImageCodec>>{});
    const CodecRegistry byDefault;
    for (auto format : ImageFormat::allCases) {
        EXPECT_EQ(fromEmptyList.codec(format), nullptr);
        EXPECT_EQ(byDefault.codec(format), nullptr);
    }
}

}  // namespace
}  // namespace zorvane
