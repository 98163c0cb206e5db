#include "engine/images/gif/gif_raster.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/images/formats/gif_error.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "GIF89a", a 2 × 1 screen with a 2-entry global colour table.
const Bytes header{'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
// A 2 × 1 image: descriptor, code size 2, one data sub-block, terminator.
const Bytes image{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
const Bytes graphicControl{0x21, 0xF9, 4, 0, 10, 0, 0, 0};
const Bytes comment{0x21, 0xFE, 3, 'h', 'e', 'y', 0};
const Bytes trailer{0x3B};

Bytes application(const std::string& identifier, const Bytes& sub) {
    Bytes out{0x21, 0xFF, static_cast<std::uint8_t>(identifier.size())};
    for (const char c : identifier) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(sub.size()));
    for (const auto byte : sub) out.push_back(byte);
    out.push_back(0);
    return out;
}

Bytes loop(int count, const std::string& identifier = "NETSCAPE2.0") {
    return application(identifier,
                       {1, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)});
}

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
    for (auto c : cases) {
        if (c.name == "no global table") c.gif[10] = 0;
        EXPECT_EQ(GIFRaster::readLoopCount(c.gif), c.expected) << c.name;
    }
}

TEST(GIFRasterReadLoopCount, RefusesWhatDoesNotParseUpToTheTrailer) {
    const Bytes whole = header + loop(0) + image + trailer;
    Bytes localTablePastEnd = header + image;
    localTablePastEnd[header.size() + 9] = 0x87;  // a 256-entry local table that is not there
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

}  // namespace
}  // namespace zorvane
