#include "engine/images/webp/webp_container.h"

#include <gtest/gtest.h>

#include "engine/formats/images/png_error.h"
#include "engine/images/webp/webp_codec.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using zorvane::littleEndianUInt32Bytes;
using zorvane::MetadataPolicy;
using zorvane::WebPCodec;
using zorvane::WebPContainer;
using Failure = WebPContainer::Failure;

Bytes chunk(std::string_view type, const Bytes& payload, bool pad = true) {
    Bytes out(type.begin(), type.end());
    const auto size = littleEndianUInt32Bytes(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), payload.begin(), payload.end());
    if (pad && payload.size() % 2) out.push_back(0);
    return out;
}

Bytes riff(const Bytes& chunks, std::optional<std::uint32_t> size = std::nullopt) {
    Bytes out{'R', 'I', 'F', 'F'};
    const auto field = littleEndianUInt32Bytes(size.value_or(static_cast<std::uint32_t>(4 + chunks.size())));
    out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), {'W', 'E', 'B', 'P'});
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint32_t le24(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
}

Failure parseFailure(const Bytes& data) {
    try {
        WebPContainer::parse(data);
    } catch (const Failure& failure) {
        return failure;
    }
    ADD_FAILURE() << "parsed";
    return Failure::malformed;
}

// Every written file: the RIFF size is the length less 8, and odd chunks carry their pad byte.
void expectSoundLayout(const Bytes& file) {
    ASSERT_GE(file.size(), 12u);
    EXPECT_EQ(le32(file, 4), file.size() - 8);
    std::size_t at = 12;
    while (at < file.size()) {
        ASSERT_LE(at + 8, file.size());
        const std::uint32_t size = le32(file, at + 4);
        at += 8 + size;
        if (size % 2) {
            ASSERT_LT(at, file.size());
            EXPECT_EQ(file[at], 0);
            ++at;
        }
    }
    EXPECT_EQ(at, file.size());
}

// A tiny real still, lossless, from libwebp.
Bytes tinyStill(std::uint8_t alpha = 255) {
    return WebPCodec::encodeSimple(2, 2, Bytes{1, 2, 3, alpha, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255},
                                   {100, true});
}

TEST(WebPContainer, ParseEdges) {
    EXPECT_EQ(parseFailure(Bytes(11, 0)), Failure::malformed);
    EXPECT_EQ(parseFailure(riff({})), Failure::malformed);
    // A wrong RIFF size does not matter; up to 7 stray bytes after the last chunk are ignored.
    const auto chunks = WebPContainer::parse(riff(chunk("VP8L", {1, 2, 3, 4}), 999));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].type, "VP8L");
    EXPECT_EQ(chunks[0].payload, (Bytes{1, 2, 3, 4}));
    Bytes stray = riff(chunk("VP8L", {1, 2}));
    stray.insert(stray.end(), {9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(WebPContainer::parse(stray).size(), 1u);
    // Pad bytes are skipped; an odd last chunk may lack its pad.
    const auto padded =
        WebPContainer::parse(riff(concatenated({chunk("ICCP", {1, 2, 3}), chunk("VP8 ", {4})})));
    ASSERT_EQ(padded.size(), 2u);
    EXPECT_EQ(padded[1].payload, Bytes{4});
    EXPECT_EQ(WebPContainer::parse(riff(chunk("VP8 ", {4, 5, 6}, false))).size(), 1u);
    // One byte past the end.
    Bytes past = riff(chunk("VP8 ", {4, 5}));
    past.pop_back();
    EXPECT_EQ(parseFailure(past), Failure::malformed);
    EXPECT_EQ(parseFailure(riff(concatenated({chunk("VP8X", Bytes(10, 0)), chunk("ANIM", Bytes(6, 0))}))),
              Failure::animated);
    EXPECT_EQ(parseFailure(riff(chunk("ANMF", Bytes(16, 0)))), Failure::animated);
}

TEST(WebPContainer, MetadataFollowsThePolicy) {
    // An Exif block with an orientation and a GPS pointer (tag 0x8825) to an empty directory.
    const Bytes exif{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 2,  0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                     0x25, 0x88, 4,    0, 1, 0, 0, 0, 38, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<WebPContainer::Chunk> chunks{
        {"ICCP", {1}}, {"VP8 ", {2}}, {"EXIF", exif}, {"XMP ", {3}}, {"ICCP", {4}}};
    const auto optimal =
        WebPContainer::metadataChunks(chunks, MetadataPolicy::forLevel(zorvane::CompressionLevel::optimal));
    ASSERT_EQ(optimal.size(), 3u);
    EXPECT_EQ(optimal[0].type, "ICCP");
    EXPECT_EQ(optimal[1].type, "EXIF");
    EXPECT_NE(optimal[1].payload, exif);  // GPS gone
    EXPECT_EQ(optimal[2].payload, Bytes{4});
    EXPECT_EQ(
        WebPContainer::metadataChunks(chunks, MetadataPolicy::forLevel(zorvane::CompressionLevel::light))
            .size(),
        4u);
    EXPECT_TRUE(WebPContainer::metadataChunks(chunks, {false, false, false, false, false}).empty());
    EXPECT_THROW(WebPContainer::metadataChunks({{"EXIF", {0x49, 0x49, 0x2A}}},
                                               MetadataPolicy::forLevel(zorvane::CompressionLevel::hard)),
                 zorvane::PNGError);
}

TEST(WebPContainer, AssembleStill) {
    const Bytes encoded = tinyStill();
    EXPECT_EQ(WebPContainer::assembleStill(encoded, {}, 2, 2, false), encoded);
    const std::vector<WebPContainer::Chunk> metadata{
        {"XMP ", {7}}, {"ICCP", {1, 2, 3}}, {"EXIF", {5}}, {"ICCP", {4}}, {"JUNK", {9}}};
    const Bytes file = WebPContainer::assembleStill(encoded, metadata, 2, 2, false);
    expectSoundLayout(file);
    const auto chunks = WebPContainer::parse(file);
    std::vector<std::string> order;
    for (const auto& c : chunks) order.push_back(c.type);
    EXPECT_EQ(order, (std::vector<std::string>{"VP8X", "ICCP", "ICCP", "VP8L", "EXIF", "XMP "}));
    EXPECT_EQ(chunks[0].payload[0], 0x20 | 0x08 | 0x04);  // no alpha: a lossless picture has no ALPH
    EXPECT_EQ(le24(chunks[0].payload, 4), 1u);
    EXPECT_EQ(WebPContainer::assembleStill(encoded, metadata, 2, 2, true)[20] & 0x10, 0x10);
    EXPECT_THROW(WebPContainer::assembleStill(encoded, metadata, 0, 2, false), Failure);
    EXPECT_THROW(WebPContainer::assembleStill(encoded, metadata, 16777217, 2, false), Failure);
    EXPECT_THROW(WebPContainer::assembleStill(riff(chunk("ICCP", {1})), metadata, 2, 2, false), Failure);
}

TEST(WebPContainer, AssembleAnimation) {
    const auto frame = [](std::int64_t x, std::int64_t duration) {
        WebPContainer::AnimationFrame f;
        f.x = x;
        f.width = 2;
        f.height = 2;
        f.durationMilliseconds = duration;
        f.encoded = tinyStill();
        return f;
    };
    const Bytes file = WebPContainer::assembleAnimation(16383, 4, 7, true, Bytes{1, 2, 3},
                                                        {frame(0, 20000000), frame(4, -5), frame(2, 40)});
    expectSoundLayout(file);
    EXPECT_EQ(le24(file, 12 + 8 + 4), 16382u);
    EXPECT_EQ(file[20], 0x02 | 0x10 | 0x20);
    // VP8X (18), ICCP (12), ANIM (14), then the first ANMF.
    const std::size_t anmf = 12 + 18 + 12 + 14;
    EXPECT_EQ(std::string(file.begin() + anmf, file.begin() + anmf + 4), "ANMF");
    EXPECT_EQ(le24(file, anmf + 8 + 12), 16777215u);
    EXPECT_EQ(file[anmf + 8 + 15], 2);  // no blending, no disposal
    const std::size_t second = anmf + 8 + le32(file, anmf + 4) + (le32(file, anmf + 4) % 2);
    EXPECT_EQ(le24(file, second + 8), 2u);  // x / 2
    EXPECT_EQ(le24(file, second + 8 + 12), 0u);

    EXPECT_THROW(WebPContainer::assembleAnimation(16384, 4, 0, false, std::nullopt, {frame(0, 1)}), Failure);
    EXPECT_THROW(WebPContainer::assembleAnimation(16, 4, 0, false, std::nullopt, {frame(3, 1)}), Failure);
    EXPECT_THROW(WebPContainer::assembleAnimation(16, 4, 0, false, std::nullopt, {frame(16, 1)}), Failure);
    EXPECT_THROW(WebPContainer::assembleAnimation(16, 4, 0, false, std::nullopt, {}), Failure);
    EXPECT_THROW(WebPContainer::assembleAnimation(0, 4, 0, false, std::nullopt, {frame(0, 1)}), Failure);
}

}  // namespace
