/*
 * Tests the AV1 OBU splitter and the metadata checks built on it: parseOBUs framing and limits,
 * validate's table of accepted and refused metadata placements, insertMetadataOBUs moving metadata
 * ahead of the first frame, and the containsHDR10Plus probe. The helpers build OBUs byte by byte,
 * so each expected range can be traced from the header, an optional extension byte and a LEB128
 * size. Each refusal is compared as the failure's what() text through refusal, so the exact reason
 * strings are part of what is checked.
 */
#include "engine/formats/video-containers/av1_metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::concatenated;

// Type codes that obu shifts into bits 3 and up of the header byte, for example frame 6 becomes
// 0x30 before the flag bits are added.
enum Type : std::uint8_t {
    sequenceHeader = 1,
    temporalDelimiter = 2,
    frameHeader = 3,
    tileGroup = 4,
    metadata = 5,
    frame = 6,
    reserved = 9,
    padding = 15
};

// One OBU in the low-overhead form.
Bytes obu(std::uint8_t type, const Bytes& payload = {}, bool extension = false) {
    // Bit 0x02 is always set, because parseOBUs refuses a header without it (the 0x10 case), and
    // 0x04 announces the extension byte pushed next.
    Bytes bytes{static_cast<std::uint8_t>(type << 3 | 0x02 | (extension ? 0x04 : 0))};
    if (extension) bytes.push_back(0);
    std::uint64_t size = payload.size();
    // Writes the size as LEB128, low seven bits first with 0x80 on every byte but the last: a size
    // of 300 becomes 0xAC then 0x02, and a size of 0 still writes one byte.
    do {
        const auto group = static_cast<std::uint8_t>(size & 0x7F);
        size >>= 7;
        bytes.push_back(size ? group | 0x80 : group);
    } while (size);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The payload length counts the leading type byte, so the default of 6 is the length validate
// accepts and 5 is the length it refuses in the table.
Bytes lightLevel(std::size_t size = 6) {
    Bytes payload(size, 0);
    payload[0] = 1;
    return obu(metadata, payload);
}

// As with lightLevel, the length includes the type byte, and validate accepts 26 but refuses 25.
Bytes masteringDisplay(std::size_t size = 26) {
    Bytes payload(size, 0);
    payload[0] = 2;
    return obu(metadata, payload);
}

// An HDR10+ record: the registration, filler, and the closing 0x80.
Bytes hdr10Plus(std::uint8_t last = 0x80, bool extension = false) {
    // The first byte is the metadata type that containsHDR10Plus looks at; the rest is kept byte
    // for byte because validate compares it.
    Bytes payload{0x04, 0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04, 0x01};
    // Pads to 23 bytes so the closing byte sits at index 23, making a 24-byte payload.
    payload.resize(23, 0x11);
    payload.push_back(last);
    return obu(metadata, payload, extension);
}

// A frame OBU with a two-byte payload, used as the one frame that HDR10+ placement rules expect.
const Bytes aFrame = obu(frame, {0xAA, 0xBB});

// What an operation threw: the case and, for unsupported, the reason; none when it returned.
std::optional<std::string> refusal(const std::function<void()>& body) {
    // Only WebMFailure is caught, so any other exception fails the test instead of matching an
    // expectation.
    try {
        body();
    } catch (const WebMFailure& failure) {
        return std::string(failure.what());
    }
    return std::nullopt;
}

TEST(AV1OBUs, SplitWithTheirTypesAndRanges) {
    const auto obus = AV1Metadata::parseOBUs(Bytes{0x12, 0x00});
    ASSERT_EQ(obus.size(), 1u);
    // 0x12 is type 2 with the 0x02 bit and a zero size, so the unit spans bytes 0 to 2 and its
    // payload is the empty range at 2.
    EXPECT_EQ(obus[0], (AV1Metadata::OBU{2, {0, 2}, {2, 2}}));
    EXPECT_TRUE(AV1Metadata::parseOBUs({}).empty());

    const Bytes two = concatenated({obu(sequenceHeader, {1, 2, 3}), obu(frame, {4}, true)});
    const auto parsed = AV1Metadata::parseOBUs(two);
    ASSERT_EQ(parsed.size(), 2u);
    // Header, one size byte and three payload bytes give the range 0 to 5 with the payload
    // starting at 2.
    EXPECT_EQ(parsed[0], (AV1Metadata::OBU{1, {0, 5}, {2, 5}}));
    // With the extension byte the frame takes header, extension, size and one payload byte, so its
    // payload begins at 8, three bytes after the unit's start at 5.
    EXPECT_EQ(parsed[1], (AV1Metadata::OBU{6, {5, 9}, {8, 9}}));

    // A size written over all eight bytes.
    const Bytes longSize{0x7A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xEE};
    // The size 1 is written as 0x81 followed by six 0x80 bytes and a final 0x00, so the payload
    // starts after nine header and size bytes.
    EXPECT_EQ(AV1Metadata::parseOBUs(longSize)[0].payload, (EBML::Range{9, 10}));
}

TEST(AV1OBUs, RefuseBrokenFraming) {
    // The first four headers lack the 0x02 bit, set the low bit or the top bit, so they are
    // refused as framing; the rest are cut short: a promised extension byte, a missing size, a
    // size that keeps going, a size over nine bytes, or a payload shorter than its size.
    const std::vector<std::pair<Bytes, std::string>> cases{
        {{0x10, 0x00}, "unsupported: AV1 OBU framing"},
        {{0x13, 0x00}, "unsupported: AV1 OBU framing"},
        {{0x92, 0x00}, "unsupported: AV1 OBU framing"},
        {concatenated({obu(padding), Bytes{0x10}}), "unsupported: AV1 OBU framing"},
        {{0x16}, "malformed"},
        {{0x7A}, "malformed"},
        {{0x7A, 0x80}, "malformed"},
        {{0x7A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "malformed"},
        {{0x7A, 0x02, 0x00}, "malformed"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(refusal([&] { AV1Metadata::parseOBUs(bytes); }), expected) << testing::PrintToString(bytes);
    }
}

TEST(AV1OBUs, TakeAtMost65536Units) {
    Bytes many;
    // Each unit is an empty padding OBU of two bytes, which keeps the buffer small while reaching
    // the count limit exactly.
    for (std::size_t i = 0; i < AV1Metadata::maximumOBUCount; ++i) many.insert(many.end(), {0x7A, 0x00});
    EXPECT_EQ(AV1Metadata::parseOBUs(many).size(), AV1Metadata::maximumOBUCount);
    many.insert(many.end(), {0x7A, 0x00});
    // One unit past maximumOBUCount is refused as a resource limit rather than malformed.
    EXPECT_EQ(refusal([&] { AV1Metadata::parseOBUs(many); }), "resourceLimit");
}

TEST(AV1MetadataValidate, Table) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool configuration;
        std::optional<std::string> refusal;
        Bytes accepted;
    };
    const std::string placement = "unsupported: AV1 HDR10+ registration, placement or configuration";
    const std::string layered = "unsupported: AV1 layered or multiple-frame HDR10+";
    // accepted lists only the light-level, mastering-display and HDR10+ OBUs that validate
    // returns, in packet order; headers, delimiters, padding and frames never appear in it.
    const std::vector<Case> cases{
        {"tile group and reserved types in a packet",
         concatenated({obu(temporalDelimiter), obu(frameHeader), obu(tileGroup), obu(reserved), obu(padding)}),
         false,
         std::nullopt,
         {}},
        {"temporal delimiter in a configuration",
         concatenated({obu(sequenceHeader), obu(temporalDelimiter)}),
         true,
         "unsupported: AV1 configuration OBUs",
         {}},
        {"frame in a configuration",
         concatenated({obu(sequenceHeader), aFrame}),
         true,
         "unsupported: AV1 configuration OBUs",
         {}},
        {"configuration of header, padding and light level",
         concatenated({obu(sequenceHeader), obu(padding), lightLevel()}), true, std::nullopt, lightLevel()},
        {"5-byte light level", concatenated({lightLevel(5), aFrame}), false, "unsupported: AV1 unknown metadata", {}},
        {"6-byte light level", concatenated({lightLevel(6), aFrame}), false, std::nullopt, lightLevel(6)},
        {"25-byte mastering display",
         concatenated({masteringDisplay(25), aFrame}),
         false,
         "unsupported: AV1 unknown metadata",
         {}},
        {"26-byte mastering display", concatenated({masteringDisplay(26), aFrame}), false, std::nullopt,
         masteringDisplay(26)},
        {"other metadata type",
         concatenated({obu(metadata, {3, 0, 0, 0, 0, 0, 0}), aFrame}),
         false,
         "unsupported: AV1 unknown metadata",
         {}},
        {"empty metadata", concatenated({obu(metadata), aFrame}), false, "malformed", {}},
        {"HDR10+ then one frame", concatenated({obu(temporalDelimiter), lightLevel(), hdr10Plus(), aFrame}), false,
         std::nullopt, concatenated({lightLevel(), hdr10Plus()})},
        {"HDR10+ after the frame", concatenated({aFrame, hdr10Plus()}), false, placement, {}},
        {"HDR10+ then two frames", concatenated({hdr10Plus(), aFrame, aFrame}), false, layered, {}},
        {"HDR10+ without a frame", concatenated({hdr10Plus(), obu(tileGroup)}), false, layered, {}},
        {"two HDR10+ records", concatenated({hdr10Plus(), hdr10Plus(), aFrame}), false, layered, {}},
        {"HDR10+ with a layered frame", concatenated({hdr10Plus(), obu(frame, {1}, true)}), false, layered, {}},
        {"temporal delimiter after HDR10+",
         concatenated({hdr10Plus(), obu(temporalDelimiter), aFrame}),
         false,
         "unsupported: AV1 HDR10+ must follow sequence headers and delimiters",
         {}},
        {"HDR10+ ending in 0x00", concatenated({hdr10Plus(0x00), aFrame}), false, placement, {}},
        {"HDR10+ with an extension byte", concatenated({hdr10Plus(0x80, true), aFrame}), false, placement, {}},
        {"HDR10+ in a configuration", concatenated({obu(sequenceHeader), hdr10Plus()}), true, placement, {}},
        {"T.35 of another registration", concatenated({obu(metadata, Bytes(24, 4)), aFrame}), false, placement, {}},
        {"light level after the frame", concatenated({aFrame, lightLevel()}), false, std::nullopt, lightLevel()},
        {"light level after an HDR10+ frame",
         concatenated({hdr10Plus(), aFrame, lightLevel()}),
         false,
         "unsupported: AV1 HDR metadata after an HDR10+ frame",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when validate throws, which is why every refused case expects an empty
        // accepted value.
        Bytes result;
        EXPECT_EQ(refusal([&] { result = AV1Metadata::validate(c.bytes, c.configuration); }), c.refusal);
        EXPECT_EQ(result, c.accepted);
    }
}

TEST(AV1MetadataInsert, ReplacesThePacketsOwnMetadataBeforeItsFirstFrame) {
    const Bytes packet =
        concatenated({obu(temporalDelimiter), lightLevel(), obu(frameHeader, {7}), obu(tileGroup, {8})});
    // With nothing to insert, the packet's own light-level OBU is removed and the other units keep
    // their order.
    EXPECT_EQ(AV1Metadata::insertMetadataOBUs({}, packet),
              concatenated({obu(temporalDelimiter), obu(frameHeader, {7}), obu(tileGroup, {8})}));
    const Bytes kept = concatenated({lightLevel(), hdr10Plus()});
    // The given metadata goes after the temporal delimiter and before the frame header, replacing
    // the packet's light level.
    EXPECT_EQ(AV1Metadata::insertMetadataOBUs(kept, packet),
              concatenated({obu(temporalDelimiter), kept, obu(frameHeader, {7}), obu(tileGroup, {8})}));
    // A packet with no frame gives validate nothing to place the metadata before, and this is
    // reported as encodingFailed.
    EXPECT_EQ(refusal([&] { AV1Metadata::insertMetadataOBUs(kept, obu(sequenceHeader, {1})); }),
              "encodingFailed");
    // The packet is checked like validate does, so an HDR10+ record after the frame is refused
    // even with nothing to insert.
    EXPECT_EQ(refusal([&] {
                  AV1Metadata::insertMetadataOBUs({}, concatenated({aFrame, hdr10Plus()}));
              }),
              "unsupported: AV1 HDR10+ registration, placement or configuration");
}

TEST(AV1MetadataHDR10Plus, LooksOnlyAtTheMetadataType) {
    // A metadata payload made only of the type byte still counts, and a padding OBU carrying the
    // same byte does not.
    EXPECT_TRUE(AV1Metadata::containsHDR10Plus(concatenated({aFrame, obu(metadata, {4})})));
    EXPECT_TRUE(AV1Metadata::containsHDR10Plus(hdr10Plus()));
    EXPECT_FALSE(AV1Metadata::containsHDR10Plus(concatenated({lightLevel(), aFrame, obu(padding, {4})})));
    EXPECT_FALSE(AV1Metadata::containsHDR10Plus({}));
}

}  // namespace
}  // namespace zorvane
