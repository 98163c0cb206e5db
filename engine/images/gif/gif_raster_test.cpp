/*
 * Tests the GIF block walker on hand-built byte streams, and the file decoder on files written by
 * ImageMagick's convert and by the fixture helpers. Small byte vectors for the header, image,
 * extensions and trailer are joined with operator+, so each case changes one structural feature.
 * decodeFailure turns a failed decode into the GIFError case it threw, so tests can tell
 * unsupported files from malformed ones.
 */
#include "engine/images/gif/gif_raster.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/formats/images/gif_error.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes a by value, so joining the shared constants never changes them.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "GIF89a", a 2 × 1 screen with a 2-entry global colour table.
const Bytes header{'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
// A 2 × 1 image: descriptor, code size 2, one data sub-block, terminator.
const Bytes image{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
// A graphic control extension with one 4-byte sub-block and its terminator. It carries no loop
// data, so the walker must step over it.
const Bytes graphicControl{0x21, 0xF9, 4, 0, 10, 0, 0, 0};
// A comment extension: one 3-byte sub-block, then the empty terminator.
const Bytes comment{0x21, 0xFE, 3, 'h', 'e', 'y', 0};
const Bytes trailer{0x3B};

// Builds an application extension: a sub-block with the identifier, one data sub-block and the
// empty terminator. Both lengths are cast to a single byte, so identifier and sub must each stay
// under 256 bytes.
Bytes application(const std::string& identifier, const Bytes& sub) {
    Bytes out{0x21, 0xFF, static_cast<std::uint8_t>(identifier.size())};
    for (const char c : identifier) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(sub.size()));
    for (const auto byte : sub) out.push_back(byte);
    out.push_back(0);
    return out;
}

// The 3-byte loop sub-block: 1, then the count with its low byte first. For example 0x1234 gives
// {1, 0x34, 0x12}.
Bytes loop(int count, const std::string& identifier = "NETSCAPE2.0") {
    return application(identifier,
                       {1, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)});
}

// A wrong identifier, a sub-block that is not 3 bytes long, or a first byte other than 1 each
// leaves the count unset.
TEST(GIFRasterReadLoopCount, FindsTheLastLoopSubBlockOfAKnownApplication) {
    struct Case {
        std::string name;
        Bytes gif;
        std::optional<int> expected;
    };
    const std::vector<Case> cases{
        {"no loop extension", header + graphicControl + image + trailer, std::nullopt},
        {"endless", header + loop(0) + image + trailer, 0},
        {"little-endian count", header + loop(0x1234) + image + comment + image + trailer, 0x1234},
        {"ANIMEXTS1.0", header + loop(7, "ANIMEXTS1.0") + image + trailer, 7},
        {"other application", header + loop(7, "XMP DataXMP") + image + trailer, std::nullopt},
        {"five-byte sub-block", header + application("NETSCAPE2.0", {1, 5, 0, 0, 0}) + image + trailer,
         std::nullopt},
        {"first byte 2", header + application("NETSCAPE2.0", {2, 5, 0}) + image + trailer, std::nullopt},
        {"the last one wins", header + loop(3) + image + loop(9) + trailer, 9},
        {"no global table", Bytes(header.begin(), header.begin() + 13) + image + trailer, std::nullopt},
    };
    // Each case is copied so that the no-global-table case can clear the table bit in byte 10
    // without touching the shared header. With the bit clear, the image follows the 13-byte screen
    // directly.
    for (auto c : cases) {
        if (c.name == "no global table") c.gif[10] = 0;
        EXPECT_EQ(GIFRaster::readLoopCount(c.gif), c.expected) << c.name;
    }
}

TEST(GIFRasterReadLoopCount, RefusesWhatDoesNotParseUpToTheTrailer) {
    const Bytes whole = header + loop(0) + image + trailer;
    Bytes localTablePastEnd = header + image;
    // Byte 9 of the image descriptor is its packed field. 0x87 asks for a 768-byte local table.
    localTablePastEnd[header.size() + 9] = 0x87;  // a 256-entry local table that is not there
    // Only the 13-byte screen, with the table bit still set. The walker then expects 6 table bytes
    // and lands past the end.
    Bytes noGlobalTableRoom(header.begin(), header.begin() + 13);
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"12 bytes", Bytes(header.begin(), header.begin() + 12)},
        {"a table running to the end", Bytes(header.begin(), header.begin() + 19)},
        {"no trailer", header + image},
        {"cut in a data sub-block", Bytes(whole.begin(), whole.end() - 4)},
        {"stray byte between blocks", header + image + Bytes{0x00} + trailer},
        {"extension without a label", header + Bytes{0x21}},
        {"cut image descriptor", header + Bytes{0x2C, 0, 0, 0}},
        {"local table past the end", localTablePastEnd},
        {"only a screen", noGlobalTableRoom},
    };
    for (const auto& [name, gif] : cases) {
        EXPECT_THROW(GIFRaster::readLoopCount(gif), GIFError) << name;
    }
}

// Walks {3 a b c, 0, 2 x}. The first read moves to 4. The empty sub-block at 4 moves to 5. At 5
// the length 2 needs two bytes but only one is left. At 7 there is no length byte at all.
TEST(GIFRasterReadSubBlock, ReadsLengthAndBytesAndMovesPast) {
    const Bytes data{3, 'a', 'b', 'c', 0, 2, 'x'};
    std::uint64_t position = 0;
    EXPECT_EQ(GIFRaster::readSubBlock(position, data), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(GIFRaster::readSubBlock(position, data), Bytes{});
    EXPECT_EQ(position, 5u);
    EXPECT_THROW(GIFRaster::readSubBlock(position, data), GIFError);
    position = 7;
    EXPECT_THROW(GIFRaster::readSubBlock(position, data), GIFError);
}

using testing_support::gifFile;
using testing_support::gifFrame;
using testing_support::runCommand;
using testing_support::shellQuoted;
using testing_support::TempDir;
using testing_support::writeFile;

// Returns the kind of the GIFError thrown. If decode succeeds, the test is marked failed and
// malformed is returned so the caller still gets a case.
GIFError::Case decodeFailure(const std::filesystem::path& path) {
    try {
        GIFRaster::decode(path);
    } catch (const GIFError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded " << path;
    return GIFError::Case::malformed;
}

// Repeats one RGBA pixel pixels times. For example, solid(6, …) fills a 2 × 3 canvas.
Bytes solid(int pixels, std::array<std::uint8_t, 4> rgba) {
    Bytes out;
    for (int i = 0; i < pixels; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

TEST(GIFRasterDecode, AnImageMagickAnimation) {
    TempDir dir;
    const auto path = dir / "anim.gif";
    // Three 2 × 3 frames: red, fully transparent and blue, each with delay 7 and loop count 0. The
    // test expects the middle frame to compose to all-zero pixels, not to red showing through.
    ASSERT_TRUE(
        runCommand("convert -delay 7 -dispose Background -size 2x3 xc:red xc:none xc:'#0000ff' -loop 0 " +
                   shellQuoted(path)));
    const auto raster = GIFRaster::decode(path);
    EXPECT_EQ(raster.width, 2);
    EXPECT_EQ(raster.height, 3);
    EXPECT_EQ(raster.loopCount, 0);
    ASSERT_EQ(raster.frames.size(), 3u);
    EXPECT_EQ(raster.frames[0].pixels, solid(6, {255, 0, 0, 255}));
    EXPECT_EQ(raster.frames[1].pixels, solid(6, {0, 0, 0, 0}));  // fully transparent pixels carry no colour
    EXPECT_EQ(raster.frames[2].pixels, solid(6, {0, 0, 255, 255}));
    for (const auto& frame : raster.frames) {
        EXPECT_EQ(frame.delayCentiseconds, 7);
        EXPECT_EQ(frame.width, 2);
        EXPECT_EQ(frame.height, 3);
    }

    // Without a trailer, or with a stray byte before it, the file is refused.
    auto bytes = testing_support::readFile(path);
    // The file must end in the trailer, so that popping one byte removes exactly the trailer.
    ASSERT_EQ(bytes.back(), 0x3B);
    bytes.pop_back();
    writeFile(dir / "cut.gif", bytes);
    EXPECT_EQ(decodeFailure(dir / "cut.gif"), GIFError::Case::malformed);
    // A 0x00 followed by a trailer: the walker meets 0x00 where a block introducer belongs.
    bytes.insert(bytes.end(), {0x00, 0x3B});
    writeFile(dir / "stray.gif", bytes);
    EXPECT_EQ(decodeFailure(dir / "stray.gif"), GIFError::Case::malformed);
}

// A frame without a control extension gets the 10-centisecond fallback, while an explicit zero
// delay stays 0 and is not replaced.
TEST(GIFRasterDecode, DelaysWithoutAControlExtensionAndZeroDelays) {
    TempDir dir;
    auto noControl = gifFrame(2, 1, {0, 1});
    noControl.control = false;
    auto zero = gifFrame(2, 1, {1, 1});
    zero.delay = 0;
    const Bytes palette{10, 20, 30, 40, 50, 60};
    writeFile(dir / "delays.gif", gifFile(2, 1, palette, {noControl, zero}));
    const auto raster = GIFRaster::decode(dir / "delays.gif");
    EXPECT_EQ(raster.loopCount, std::nullopt);
    ASSERT_EQ(raster.frames.size(), 2u);
    EXPECT_EQ(raster.frames[0].delayCentiseconds, 10);
    // Indices 0 and 1 select the first two palette entries as opaque pixels.
    EXPECT_EQ(raster.frames[0].pixels, (Bytes{10, 20, 30, 255, 40, 50, 60, 255}));
    EXPECT_EQ(raster.frames[1].delayCentiseconds, 0);

    // The trailing 3 comes back as the loop count of a single-frame file.
    writeFile(dir / "still.gif", gifFile(2, 1, palette, {gifFrame(2, 1, {1, 0})}, 3));
    const auto still = GIFRaster::decode(dir / "still.gif");
    EXPECT_EQ(still.frames.size(), 1u);
    EXPECT_EQ(still.loopCount, 3);
}

TEST(GIFRasterDecode, RefusalsBeforeDecoding) {
    TempDir dir;
    // A canvas claiming 65,535 × 65,535 around a 1 × 1 frame: over the memory limit.
    writeFile(dir / "huge.gif", gifFile(65'535, 65'535, {0, 0, 0, 255, 255, 255}, {gifFrame(1, 1, {1})}));
    EXPECT_EQ(decodeFailure(dir / "huge.gif"), GIFError::Case::unsupported);
    writeFile(dir / "text.gif", "GIF89a but nothing else");
    EXPECT_EQ(decodeFailure(dir / "text.gif"), GIFError::Case::malformed);
    // A missing file must fail with some GIFError; which case it is is not checked.
    EXPECT_THROW(GIFRaster::decode(dir / "missing.gif"), GIFError);

    std::stop_source stop;
    // The stop is requested before decode starts. With this token in scope, a small, valid file
    // must throw Cancelled instead of a GIFError.
    stop.request_stop();
    writeFile(dir / "small.gif", gifFile(1, 1, {0, 0, 0, 255, 255, 255}, {gifFrame(1, 1, {1})}));
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(GIFRaster::decode(dir / "small.gif"), platform::Cancelled);
}

}  // namespace
}  // namespace zorvane
