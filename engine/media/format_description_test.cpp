/*
 * Builds sample description payloads byte by byte and checks what readSampleDescriptions makes of
 * them: the format ID and sample rate an mp4a entry takes from its AudioSpecificConfig, and the
 * pixel aspect, picture size and protection a visual entry takes from its child boxes. The helpers
 * nest from the inside out, each writing a size ahead of the bytes it counts, so every length
 * field matches what follows it.
 */
#include "engine/media/format_description.h"

#include <gtest/gtest.h>

#include "engine/formats/video/video_descriptor.h"

namespace zorvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low width bytes of value, most significant first; put(out, 720, 2) appends 0x02,
// 0xD0.
void put(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// An stsd payload of one mp4a entry whose esds carries the AudioSpecificConfig.
Bytes stsdWith(const Bytes& config) {
    // Each descriptor here is a tag and a single length byte, so the config and the descriptors
    // built around it must stay short enough for that one byte to hold their sizes.
    Bytes specific{0x05, static_cast<std::uint8_t>(config.size())};
    specific.insert(specific.end(), config.begin(), config.end());
    // The 13 counted bytes are the two header bytes after the length and the 11 zero bytes
    // inserted next.
    Bytes decoderConfig{0x04, static_cast<std::uint8_t>(13 + specific.size()), 0x40, 0x15};
    decoderConfig.insert(decoderConfig.end(), 11, 0);
    decoderConfig.insert(decoderConfig.end(), specific.begin(), specific.end());
    // Three zero bytes follow the length before the nested descriptor, hence the 3 added to its
    // size.
    Bytes stream{0x03, static_cast<std::uint8_t>(3 + decoderConfig.size()), 0, 0, 0};
    stream.insert(stream.end(), decoderConfig.begin(), decoderConfig.end());
    Bytes esds;
    // 12 is the 8-byte box header plus the 4 zero bytes of version and flags written after the
    // type.
    put(esds, 12 + stream.size(), 4);
    esds.insert(esds.end(), {'e', 's', 'd', 's', 0, 0, 0, 0});
    esds.insert(esds.end(), stream.begin(), stream.end());
    Bytes entry;
    // 36 is the entry's header and fields: size and type (8), six reserved bytes and data
    // reference index 1 (8), eight zero bytes (8), then channels 2, sample size 16, four zero
    // bytes and the sample rate (12).
    put(entry, 36 + esds.size(), 4);
    entry.insert(entry.end(), {'m', 'p', '4', 'a', 0, 0, 0, 0, 0, 0, 0, 1});
    entry.insert(entry.end(), 8, 0);
    put(entry, 2, 2);
    put(entry, 16, 2);
    put(entry, 0, 4);
    // The stored rate is 44100 in 16.16 fixed point; only the cut-short case expects it back, the
    // others expect 48000 from their configs.
    put(entry, 44100u << 16, 4);
    entry.insert(entry.end(), esds.begin(), esds.end());
    // Four zero bytes of version and flags, then an entry count of one.
    Bytes stsd{0, 0, 0, 0, 0, 0, 0, 1};
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    return stsd;
}

TEST(FormatDescriptionTest, AACConfigurationsGetTheFormatIDsOfTheirObjectTypes) {
    struct Case {
        const char* name;
        Bytes config;
        const char* id;
        double rate;
    };
    // Each case pairs a config with the format ID and rate expected; the one-byte config keeps the
    // entry's own 'mp4a' type and its stored 44100 rate.
    const Case cases[] = {
        {"LC", {0x11, 0x90}, "aac ", 48000},
        {"LC with an SBR signal", {0x13, 0x10, 0x56, 0xE5, 0x98}, "aach", 48000},
        {"LC with SBR and PS signals", {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x80}, "aacp", 48000},
        {"HE-AAC", {0x2B, 0x11, 0x88, 0x00}, "aach", 48000},
        {"HE-AAC v2", {0xEB, 0x09, 0x88, 0x00}, "aacp", 48000},
        {"low delay", {0xB9, 0x90}, "aacl", 48000},
        {"enhanced low delay", {0xF8, 0xE6, 0x40}, "aace", 48000},
        {"cut short", {0x11}, "mp4a", 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto descriptions = readSampleDescriptions("soun", stsdWith(c.config));
        ASSERT_EQ(descriptions.size(), 1u);
        EXPECT_EQ(descriptions[0].mediaSubType, fourCharCode(c.id));
        EXPECT_EQ(descriptions[0].sampleRate, c.rate);
        // Every one of them is read by the AAC decoder.
        EXPECT_EQ(descriptions[0].decoderConfiguration(44100).decoder, "aac");
    }
}

// A plain box: a 32-bit size that counts its own 8-byte header, then the first four characters of
// type, then the payload.
Bytes box(const char* type, const Bytes& payload) {
    Bytes out;
    put(out, 8 + payload.size(), 4);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// An stsd payload of one 720×480 avc1 entry with the child boxes.
Bytes visualStsd(const std::vector<Bytes>& children) {
    // The visual fields after the entry header: six reserved bytes, data reference index 1, 16
    // zero bytes, width, height and 50 zero bytes, 78 bytes in all, before any children.
    Bytes fields(6, 0);
    put(fields, 1, 2);
    fields.insert(fields.end(), 16, 0);
    put(fields, 720, 2);
    put(fields, 480, 2);
    fields.insert(fields.end(), 50, 0);
    for (const auto& child : children) fields.insert(fields.end(), child.begin(), child.end());
    Bytes stsd{0, 0, 0, 0, 0, 0, 0, 1};
    const auto entry = box("avc1", fields);
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    return stsd;
}

Bytes u32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const auto value : values) put(out, value, 4);
    return out;
}

TEST(FormatDescriptionTest, PixelShapePictureSizeAndProtectionComeFromChildBoxes) {
    // An avcC payload that ends in the letters of 'sinf', so the first case shows protection comes
    // from a child box's type, not from a match anywhere in the entry's bytes.
    const Bytes config{1, 0x64, 0, 0x1E, 's', 'i', 'n', 'f'};
    struct Case {
        const char* name;
        std::vector<Bytes> children;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> aspect;
        std::pair<int, int> picture;
        bool protectedEntry;
    };
    // A 12:10 box comes back as 6:5, the common factor 2 divided out; a pasp of one 4-byte field
    // or with a zero side gives no aspect. A clean aperture with whole width and height, 719/1 by
    // 479/1, sets the picture size, while 1439/2 is not whole, so the entry's 720×480 stands.
    const Case cases[] = {
        {"plain, 'sinf' only inside avcC", {box("avcC", config)}, std::nullopt, {720, 480}, false},
        {"sinf box", {box("avcC", config), box("sinf", {})}, std::nullopt, {720, 480}, true},
        {"6:5 pixels",
         {box("avcC", config), box("pasp", u32s({6, 5}))},
         std::pair{6u, 5u},
         {720, 480},
         false},
        {"40:33", {box("pasp", u32s({40, 33}))}, std::pair{40u, 33u}, {720, 480}, false},
        {"reduced to lowest terms", {box("pasp", u32s({12, 10}))}, std::pair{6u, 5u}, {720, 480}, false},
        {"zero side", {box("pasp", u32s({0, 5}))}, std::nullopt, {720, 480}, false},
        {"short pasp", {box("pasp", {0, 0, 0, 6})}, std::nullopt, {720, 480}, false},
        {"whole clean aperture",
         {box("clap", u32s({719, 1, 479, 1, 0xFFFFFFFF, 2, 0xFFFFFFFF, 2}))},
         std::nullopt,
         {719, 479},
         false},
        {"fractional clean aperture",
         {box("clap", u32s({1439, 2, 479, 1, 0, 1, 0, 1}))},
         std::nullopt,
         {720, 480},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto descriptions = readSampleDescriptions("vide", visualStsd(c.children));
        ASSERT_EQ(descriptions.size(), 1u);
        EXPECT_EQ(descriptions[0].pixelAspect(), c.aspect);
        EXPECT_EQ(descriptions[0].pictureSize(), c.picture);
        EXPECT_EQ(descriptions[0].isProtected(), c.protectedEntry);
    }
}

}  // namespace
}  // namespace zorvane::media
