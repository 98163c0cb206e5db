/*
 * Checks metadataChunks against each compression level's policy using a list of every chunk type,
 * and a hand-built little-endian EXIF block whose IFD0 tags show what the sanitiser kept.
 */
#include "engine/images/png/png_metadata_chunks.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/formats/images/png_error.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian: low byte first, to match the block's "II" byte order.
void put16(Bytes& out, std::uint16_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
// One 12-byte IFD entry: tag, type, count, then the value or offset field.
void entry(Bytes& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put16(out, tag);
    put16(out, type);
    put32(out, count);
    put32(out, value);
}

// A little-endian block: IFD0 with Make "Cam", Orientation 6 and a GPS pointer; a GPS IFD with
// GPSLatitudeRef "N".
Bytes exifBlock() {
    Bytes out{'I', 'I', 42, 0};
    put32(out, 8);
    put16(out, 3);
    // Type 2 is ASCII; the four bytes "Cam" plus its terminator fit inline in the value field.
    entry(out, 0x010F, 2, 4, 'C' | ('a' << 8) | ('m' << 16));
    entry(out, 0x0112, 3, 1, 6);
    // The GPS IFD begins right after IFD0: 8 header bytes, 2 for the count, 3 × 12 for entries and
    // 4 for the next-IFD link gives 50.
    entry(out, 0x8825, 4, 1, 8 + 2 + 3 * 12 + 4);
    put32(out, 0);
    put16(out, 1);
    entry(out, 0x0001, 2, 2, 'N');
    put32(out, 0);
    return out;
}

// The tags of IFD0 of a little-endian block.
std::vector<std::uint16_t> ifd0Tags(const Bytes& block) {
    // Only the low 16 bits of the IFD0 offset are read, enough for blocks this small.
    const std::size_t at = block[4] | (block[5] << 8);
    const std::size_t count = block[at] | (block[at + 1] << 8);
    std::vector<std::uint16_t> tags;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = at + 2 + 12 * i;
        tags.push_back(static_cast<std::uint16_t>(block[e] | (block[e + 1] << 8)));
    }
    return tags;
}

std::vector<PNGChunk> sourceChunks() {
    std::vector<PNGChunk> chunks;
    for (const char* type : {"IHDR", "tEXt", "iCCP", "sRGB", "gAMA", "cHRM", "cICP", "pHYs", "zTXt",
                             "iTXt", "tIME", "bKGD", "hIST", "sPLT", "oFFs", "sTER", "PLTE", "tRNS",
                             "acTL", "fcTL", "IDAT", "fdAT", "bvMk", "prVt", "vpAg", "eXIf", "IEND"}) {
        // Every chunk gets the same three data bytes except eXIf, which gets the block; eXIf sits
        // next to last so it is the last of any kept list.
        chunks.push_back({type, std::string_view(type) == "eXIf" ? exifBlock() : Bytes{1, 2, 3}});
    }
    return chunks;
}

std::vector<std::string> typesOf(const std::vector<PNGChunk>& chunks) {
    std::vector<std::string> types;
    for (const auto& c : chunks) types.push_back(c.type);
    return types;
}

const PNGChunk& exifOf(const std::vector<PNGChunk>& chunks) {
    // Valid only when eXIf was kept, which leaves it last.
    return chunks.back();
}

TEST(PNGMetadataChunks, TheLevelTable) {
    const std::vector<std::string> colourAndPhysical{"iCCP", "sRGB", "gAMA", "cHRM", "cICP", "pHYs"};
    const auto source = sourceChunks();

    const auto light = metadataChunks(source, MetadataPolicy::forLevel(CompressionLevel::light));
    EXPECT_EQ(typesOf(light),
              (std::vector<std::string>{"tEXt", "iCCP", "sRGB", "gAMA", "cHRM", "cICP", "pHYs", "zTXt",
                                        "iTXt", "tIME", "bKGD", "hIST", "sPLT", "oFFs", "sTER", "eXIf"}));
    // The light level keeps the EXIF block byte for byte.
    EXPECT_EQ(exifOf(light).data, exifBlock());
    EXPECT_EQ(light[1].data, (Bytes{1, 2, 3}));

    auto expected = colourAndPhysical;
    expected.push_back("eXIf");
    const auto optimal = metadataChunks(source, MetadataPolicy::forLevel(CompressionLevel::optimal));
    EXPECT_EQ(typesOf(optimal), expected);
    EXPECT_EQ(ifd0Tags(exifOf(optimal).data),
              (std::vector<std::uint16_t>{0x010F, 0x0112}));  // no GPS pointer

    const auto hard = metadataChunks(source, MetadataPolicy::forLevel(CompressionLevel::hard));
    EXPECT_EQ(typesOf(hard), expected);
    // Hard also drops Make, leaving only Orientation.
    EXPECT_EQ(ifd0Tags(exifOf(hard).data), (std::vector<std::uint16_t>{0x0112}));
}

TEST(PNGMetadataChunks, ExifGoesWithOrientationAndCaptureInfoAndADamagedBlockFails) {
    MetadataPolicy policy = MetadataPolicy::forLevel(CompressionLevel::hard);
    policy.keepOrientation = false;
    auto kept = metadataChunks(sourceChunks(), policy);
    // Without orientation both pHYs and eXIf go, leaving the colour chunks.
    EXPECT_EQ(typesOf(kept), (std::vector<std::string>{"iCCP", "sRGB", "gAMA", "cHRM", "cICP"}));
    policy.keepCaptureInfo = true;
    kept = metadataChunks(sourceChunks(), policy);
    EXPECT_EQ(typesOf(kept).back(), "eXIf");

    // The IFD0 offset 200 points past the 8-byte block; optimal throws on it, while light hands it
    // back unchanged.
    const std::vector<PNGChunk> damaged{{"eXIf", {'I', 'I', 42, 0, 200, 0, 0, 0}}};
    EXPECT_THROW(metadataChunks(damaged, MetadataPolicy::forLevel(CompressionLevel::optimal)), PNGError);
    EXPECT_EQ(metadataChunks(damaged, MetadataPolicy::forLevel(CompressionLevel::light)), damaged);
}

}  // namespace
}  // namespace zorvane
