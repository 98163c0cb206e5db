#include "engine/media/format_description.h"

#include <gtest/gtest.h>

#include "engine/formats/video/video_descriptor.h"

namespace zorvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// An stsd payload of one mp4a entry whose esds carries the AudioSpecificConfig.
Bytes stsdWith(const Bytes& config) {
    Bytes specific{0x05, static_cast<std::uint8_t>(config.size())};
    specific.insert(specific.end(), config.begin(), config.end());
    Bytes decoderConfig{0x04, static_cast<std::uint8_t>(13 + specific.size()), 0x40, 0x15};
    decoderConfig.insert(decoderConfig.end(), 11, 0);
    decoderConfig.insert(decoderConfig.end(), specific.begin(), specific.end());
    Bytes stream{0x03, static_cast<std::uint8_t>(3 + decoderConfig.size()), 0, 0, 0};
    stream.insert(stream.end(), decoderConfig.begin(), decoderConfig.end());
    Bytes esds;
    put(esds, 12 + stream.size(), 4);
    esds.insert(esds.end(), {'e', 's', 'd', 's', 0, 0, 0, 0});
    esds.insert(esds.end(), stream.begin(), stream.end());
    Bytes entry;
    put(entry, 36 + esds.size(), 4);
    entry.insert(entry.end(), {'m', 'p', '4', 'a', 0, 0, 0, 0, 0, 0, 0, 1});
    entry.insert(entry.end(), 8, 0);
    put(entry, 2, 2);
    put(entry, 16, 2);
    put(entry, 0, 4);
    put(entry, 44100u << 16, 4);
    entry.insert(entry.end(), esds.begin(), esds.end());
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

}  // namespace
}  // namespace zorvane::media
