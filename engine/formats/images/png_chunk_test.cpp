/*
 * Checks the chunk stream both ways. Inputs are built with assemble through the stream helper, so
 * lengths and CRCs are right unless a test edits bytes afterwards. parse must give the chunks
 * back, ignore CRCs, stop at IEND and throw PNGError::malformed for each rejected shape. Other
 * tests cover the byte order helper, type bytes that are not ASCII, and assemble's length_error
 * for types that are not four bytes.
 */
#include "engine/formats/images/png_chunk.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/formats/images/png_error.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Data defaults to empty, as for IEND, whose assembled form is only its length, type and CRC.
PNGChunk chunk(std::string type, Bytes data = {}) {
    return PNGChunk{std::move(type), std::move(data)};
}

Bytes stream(const std::vector<PNGChunk>& chunks) {
    return PNGChunk::assemble(chunks);
}

// Takes bytes by value and returns the extended copy, so a shared base such as withoutEnd stays
// unchanged across cases.
Bytes plus(Bytes bytes, const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

// The smallest stream parse accepts: IHDR first, one IDAT, then IEND. Assembled, it is 8 + (12 +
// 13) + (12 + 3) + 12 = 60 bytes, where 12 is each chunk's length, type and CRC.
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
    // IEND comes first here because assemble writes chunks in the given order and, unlike parse,
    // checks no chunk sequence.
    EXPECT_EQ(stream({chunk("IEND"), chunk("tESt", {7, 9})}), expected);
    EXPECT_EQ(stream({}), Bytes(PNGChunk::signature.begin(), PNGChunk::signature.end()));
}

TEST(PNGChunkParse, RoundTripsAndCorrectsCRCs) {
    Bytes bytes = stream(still);
    EXPECT_EQ(PNGChunk::parse(bytes), still);
    // The 8 signature bytes, IHDR's 25, and IDAT's length and type (8) plus its 3 data bytes put
    // IDAT's first CRC byte at 44.
    bytes[8 + 12 + 13 + 8 + 3] ^= 0xFF;  // IDAT's CRC
    EXPECT_EQ(PNGChunk::parse(bytes), still);
    // Reassembly recomputes the CRC, so the flipped byte comes back as it was.
    EXPECT_EQ(stream(PNGChunk::parse(bytes)), stream(still));
}

TEST(PNGChunkParse, Table) {
    const Bytes withoutEnd = stream({still[0], still[1]});
    Bytes foreign = stream(still);
    foreign[1] = 'Q';
    Bytes invalidType = stream(still);
    // IDAT begins at 8 + 12 + 13 = 33, and skipping its 4 length bytes gives 37.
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
        {"a type byte that is no letter makes IDAT missing", invalidType, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(PNGChunk::parse(c.bytes), *c.expected);
        } else {
            // A case meant to fail that parses anyway reaches ADD_FAILURE. An exception other than
            // PNGError escapes and ends the test as an error.
            try {
                PNGChunk::parse(c.bytes);
                ADD_FAILURE() << "parsed";
            } catch (const PNGError& error) {
                // Only the malformed case passes here; a PNGError of another kind, such as
                // unsupported, fails the check.
                EXPECT_EQ(error, PNGError::malformed());
            }
        }
    }
}

// Types are kept as their four raw bytes: a type that is no ASCII, not even UTF-8, comes back
// byte for byte, so assembling the parsed chunks gives the same stream.
TEST(PNGChunkParse, KeepsTypeBytesThatAreNoASCIIAsTheyAre) {
    // Each type is built with an explicit length of 4, which keeps the zero byte in the third one.
    // The second is split into two literals because a hex escape would otherwise swallow the
    // following c and d as hex digits.
    const std::vector<std::string> types{std::string("\xC3\xA9\x41\x42", 4),
                                         std::string("a\xC3"
                                                     "cd",
                                                     4),
                                         std::string("\xFF\x00\x80\x7F", 4)};
    for (const auto& type : types) {
        // The unusual chunk sits between IHDR and IDAT, so parse still finds IHDR first and an
        // IDAT later.
        const Bytes bytes = stream({still[0], chunk(type, {5}), still[1], still[2]});
        const auto chunks = PNGChunk::parse(bytes);
        ASSERT_EQ(chunks.size(), 4u);
        EXPECT_EQ(chunks[1].type, type);
        EXPECT_EQ(chunks[1].data, Bytes{5});
        EXPECT_EQ(stream(chunks), bytes);
    }
}

TEST(PNGChunkAssemble, RefusesATypeThatIsNotFourBytes) {
    // The zero-, three- and five-byte types must each throw; streaming type into the expectation
    // labels the one that failed.
    for (const std::string type : {"", "IDA", "IDATA"})
        EXPECT_THROW(stream({chunk(type)}), std::length_error) << type;
}

TEST(PNGErrors, CasesAreDistinct) {
    EXPECT_FALSE(PNGError::malformed() == PNGError::unsupported());
    EXPECT_EQ(PNGError::unsupported().kind(), PNGError::Case::unsupported);
}

}  // namespace
}  // namespace zorvane
