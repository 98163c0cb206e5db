#include "engine/images/formats/png_chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/images/formats/png_error.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

PNGChunk chunk(std::string type, Bytes data = {}) {
    return PNGChunk{std::move(type), std::move(data)};
}

Bytes stream(const std::vector<PNGChunk>& chunks) {
    return PNGChunk::assemble(chunks);
}

Bytes plus(Bytes bytes, const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

const std::vector<PNGChunk> still{chunk("IHDR", Bytes(13, 1)), chunk("IDAT", {1, 2, 3}), chunk("IEND")};

TEST(BigEndianUInt32Bytes, MostSignificantFirst) {
    EXPECT_EQ(bigEndianUInt32Bytes(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(bigEndianUInt32Bytes(0xFFFFFFFF), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(bigEndianUInt32Bytes(0), (std::array<std::uint8_t, 4>{}));
}

TEST(PNGChunkAssemble, WritesSignatureLengthTypeDataAndCRC) {
    const Bytes expected{0x89, 'P',  'N',  'G',  0x0D, 0x0A, 0x1A, 0x0A,        // signature
                         0,    0,    0,    0,    'I',  'E',  'N',  'D',         // empty IEND
                         0xAE, 0x42, 0x60, 0x82,                                // its well-known CRC
                         0,    0,    0,    2,    't',  'E',  'S',  't',  7, 9,  // a two-byte chunk
                         0x0D, 0xBF, 0x77, 0xEE};
    EXPECT_EQ(stream({chunk("IEND"), chunk("tESt", {7, 9})}), expected);
    EXPECT_EQ(stream({}), Bytes(PNGChunk::signature.begin(), PNGChunk::signature.end()));
}

TEST(PNGChunkParse, RoundTripsAndCorrectsCRCs) {
    Bytes bytes = stream(still);
    EXPECT_EQ(PNGChunk::parse(bytes), still);
    bytes[8 + 12 + 13 + 8 + 3] ^= 0xFF;  // IDAT's CRC
    EXPECT_EQ(PNGChunk::parse(bytes), still);
    EXPECT_EQ(stream(PNGChunk::parse(bytes)), stream(still));
}

TEST(PNGChunkParse, Table) {
    const Bytes withoutEnd = stream({still[0], still[1]});
    Bytes foreign = stream(still);
    foreign[1] = 'Q';
    Bytes invalidType = stream(still);
    invalidType[8 + 12 + 13 + 4] = 0xFF;  // IDAT's first type byte

    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::vector<PNGChunk>> expected;  // none: malformed
    };
    const std::vector<Case> cases{
        {"complete", stream(still), still},
        {"no IEND", withoutEnd, std::vector<PNGChunk>{still[0], still[1]}},
        {"seven stray bytes", plus(withoutEnd, Bytes(7, 0)), std::vector<PNGChunk>{still[0], still[1]}},
        {"eight stray bytes", plus(withoutEnd, Bytes(8, 0)), std::nullopt},
        {"a second PNG after IEND", plus(stream(still), stream({chunk("IHDR"), chunk("zzzz")})), still},
        {"garbage after IEND", plus(stream(still), Bytes(20, 0xFF)), still},
        {"truncated chunk", Bytes(withoutEnd.begin(), withoutEnd.end() - 1), std::nullopt},
        {"length past the end",
         plus(stream({still[0], still[1]}), {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}), std::nullopt},
        {"first chunk not IHDR", stream({chunk("gAMA", {0, 0, 0, 1}), still[0], still[1], still[2]}),
         std::nullopt},
        {"no IDAT", stream({still[0], chunk("IEND")}), std::nullopt},
        {"IDAT only after IEND", stream({still[0], chunk("IEND"), still[1]}), std::nullopt},
        {"signature only", stream({}), std::nullopt},
        {"eight bytes", Bytes(PNGChunk::signature.begin(), PNGChunk::signature.end()), std::nullopt},
        {"nine bytes", plus(stream({}), {0}), std::nullopt},
        {"foreign signature", foreign, std::nullopt},
        {"empty", {}, std::nullopt},
        {"invalid type bytes are repaired, so IDAT is missing", invalidType, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(PNGChunk::parse(c.bytes), *c.expected);
        } else {
            try {
                PNGChunk::parse(c.bytes);
                ADD_FAILURE() << "parsed";
            } catch (const PNGError& error) {
                EXPECT_EQ(error, PNGError::malformed());
            }
        }
    }
}

TEST(PNGChunkParse, RepairsTypesThatAreNotUTF8) {
    Bytes bytes = stream({still[0], chunk("abcd", {5}), still[1]});
    bytes[8 + 25 + 4 + 1] = 0xC3;  // "a" 0xC3 "cd": a lead byte without its continuation
    const auto chunks = PNGChunk::parse(bytes);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].type,
              "a\xEF\xBF\xBD"
              "cd");
    EXPECT_EQ(chunks[1].data, Bytes{5});
}

TEST(PNGErrors, CasesAreDistinct) {
    EXPECT_FALSE(PNGError::malformed() == PNGError::unsupported());
    EXPECT_EQ(PNGError::unsupported().kind(), PNGError::Case::unsupported);
}

}  // namespace
}  // namespace zorvane
