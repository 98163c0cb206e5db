/*
 * Tests the GIF writer and its LZW coder against three readers: a small LZW decoder defined here,
 * giflib through readWithGiflib, and the image layer through composedFrames. readLZW decodes a
 * code stream and records each clear with the width in use at that point. expectReadsBack encodes
 * indices and requires all three readings to return them. The other tests check header bytes,
 * colour table and code sizes, control blocks, the loop extension and the split into 255-byte
 * sub-blocks byte for byte.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/images/gif/gif_frame_builder.h"
#include "engine/images/gif/gif_test_support.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using GIFFrameBuilder::OutputFrame;
using GIFFrameBuilder::RGB;

// A plain LZW reader that also notes where the coder cleared its table and at which width.
struct Trace {
    Bytes indices;
    std::vector<int> clearWidths;  // of every clear after the first code
    bool ended = false;
    // Whether the very first code read was a clear.
    bool startsWithClear = false;
};

Trace readLZW(const Bytes& data, int m) {
    Trace trace;
    const int clear = 1 << m;
    const int end = clear + 1;
    std::size_t bit = 0;
    const auto read = [&](int width) {
        int code = 0;
        for (int i = 0; i < width; ++i, ++bit) {
            // Running out of data in the middle of a code returns -1. The read then stops with
            // ended still false.
            if (bit / 8 >= data.size()) return -1;
            code |= ((data[bit / 8] >> (bit % 8)) & 1) << i;
        }
        return code;
    };
    // A prefix of -1 marks a root code, and roots 0 up to clear - 1 hold their own index as
    // suffix.
    std::vector<int> prefix(4096, -1);
    std::vector<std::uint8_t> suffix(4096);
    for (int i = 0; i < clear; ++i) suffix[i] = static_cast<std::uint8_t>(i);
    const auto expand = [&](int code) {
        Bytes out;
        // Follows the prefix chain backwards from the last index, then reverses the result.
        for (; code >= 0; code = prefix[code]) out.push_back(suffix[code]);
        return Bytes(out.rbegin(), out.rend());
    };
    int width = m + 1;
    int next = clear + 2;
    int previous = -1;
    bool first = true;
    while (true) {
        const int code = read(width);
        if (code < 0) break;
        if (first) trace.startsWithClear = code == clear;
        if (code == clear) {
            // The opening clear is not recorded. Each later clear records the width the encoder
            // had reached.
            if (!first) trace.clearWidths.push_back(width);
            first = false;
            width = m + 1;
            next = clear + 2;
            previous = -1;
            continue;
        }
        first = false;
        if (code == end) {
            trace.ended = true;
            break;
        }
        // The first code after a clear is a plain index and creates no table entry.
        if (previous < 0) {
            trace.indices.push_back(static_cast<std::uint8_t>(code));
            previous = code;
            continue;
        }
        // A code equal to next is one the encoder used right after creating it. Its string is the
        // previous string plus that string's own first index.
        Bytes string = code < next ? expand(code) : expand(previous);
        if (code == next) string.push_back(string.front());
        trace.indices.insert(trace.indices.end(), string.begin(), string.end());
        // No entries are made past 4095, so the encoder must clear before going further.
        if (next < 4096) {
            prefix[next] = previous;
            suffix[next] = string.front();
            ++next;
            // next is tested after the increment because this reader makes each entry one code
            // later than the encoder does, yet must widen on the same code.
            if (next == (1 << width) && width < 12) ++width;
        }
        previous = code;
    }
    return trace;
}

// 256 distinct colours, so decoded pixels tell their index.
std::vector<RGB> distinctPalette(int count) {
    std::vector<RGB> palette;
    for (int i = 0; i < count; ++i) {
        // Red equals the index, which lets expectReadsBack recover indices from decoded pixels.
        // Red stays distinct for counts up to 256.
        palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                           static_cast<std::uint8_t>(i * 7)});
    }
    return palette;
}

// A full-canvas frame with a distinct palette and delay 7.
OutputFrame frameOf(int width, int height, Bytes indices, int colours) {
    OutputFrame frame;
    frame.rect = {0, 0, width, height};
    frame.palette = distinctPalette(colours);
    frame.indices = std::move(indices);
    frame.delayCentiseconds = 7;
    return frame;
}

// Every way of reading the frame back gives the indices: the plain reader, giflib, and the image
// layer's decoded pixels.
void expectReadsBack(const Bytes& indices, int m, int colours, int width) {
    const Bytes coded = GIFFrameBuilder::encodeLZW(indices, m);
    const Trace trace = readLZW(coded, m);
    EXPECT_TRUE(trace.startsWithClear);
    EXPECT_TRUE(trace.ended);
    EXPECT_EQ(trace.indices, indices);

    // Assumes indices.size() divides evenly by width.
    const int height = static_cast<int>(indices.size()) / width;
    const OutputFrame frame = frameOf(width, height, indices, colours);
    // A single frame written with no loop extension.
    const Bytes gif = GIFFrameBuilder::write(width, height, std::nullopt, std::span(&frame, 1));
    const auto file = gif_test::readWithGiflib(gif);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->images.size(), 1u);
    EXPECT_EQ(file->images[0].indices, indices);

    const auto frames = gif_test::composedFrames(gif);
    ASSERT_EQ(frames.size(), 1u);
    Bytes decoded;
    // Only red is kept, since it equals the index.
    for (std::size_t p = 0; p < frames[0].size(); p += 4)
        decoded.push_back(frames[0][p]);  // red is the index
    EXPECT_EQ(decoded, indices);
}

// 60,000 random bytes at code size 8 fill the table quickly, so clears must occur, and each must
// arrive at width 12.
TEST(GIFWriterLZW, RandomDataReadsBackWithClearsAtTwelveBits) {
    std::mt19937 random(9);
    Bytes indices(300 * 200);
    for (auto& index : indices) index = static_cast<std::uint8_t>(random());
    const Trace trace = readLZW(GIFFrameBuilder::encodeLZW(indices, 8), 8);
    ASSERT_FALSE(trace.clearWidths.empty());
    for (const int width : trace.clearWidths) EXPECT_EQ(width, 12);
    expectReadsBack(indices, 8, 256, 300);
}

TEST(GIFWriterLZW, LongRunsReadBackAcrossTableClears) {
    std::mt19937 random(2);
    Bytes indices;
    while (indices.size() < 2'000'000) indices.insert(indices.end(), 1 + random() % 400, random() % 4);
    indices.resize(2'000'000);
    const Trace trace = readLZW(GIFFrameBuilder::encodeLZW(indices, 2), 2);
    ASSERT_FALSE(trace.clearWidths.empty());
    for (const int width : trace.clearWidths) EXPECT_EQ(width, 12);
    // Read as a 2000 × 1000 frame.
    expectReadsBack(indices, 2, 4, 2000);
}

TEST(GIFWriterLZW, EmptyAndSingleIndexStreams) {
    // Clear 4 and end 5 at three bits: 100 then 101, least significant bit first.
    EXPECT_EQ(GIFFrameBuilder::encodeLZW({}, 2), (Bytes{0x2C}));
    // Clear, index 3, end: 100, 011, 101.
    EXPECT_EQ(GIFFrameBuilder::encodeLZW(Bytes{3}, 2), (Bytes{0x5C, 0x01}));
    // Ten indices read as a 5 × 2 frame. In 1, 1, 1 the coder writes code 6 right after entering
    // it, which exercises the reader's code == next case.
    expectReadsBack(Bytes{1, 1, 1, 2, 1, 1, 1, 2, 2, 2}, 2, 3, 5);
}

// The stream's byte at the start of the frame's descriptor when no loop extension precedes it.
constexpr std::size_t descriptorAt = 13 + 8;

TEST(GIFWriter, ColourTableSizeAndCodeSizeFollowThePalette) {
    struct Case {
        int colours;
        std::uint8_t packed;
        std::size_t tableEntries;
        std::uint8_t codeSize;
    };
    // One or two colours give a 2-entry table but code size 2. Three colours round up to 4
    // entries, and 129 rounds up to 256 with code size 8.
    for (const auto& c : {Case{1, 0x80, 2, 2}, Case{2, 0x80, 2, 2}, Case{3, 0x81, 4, 2}, Case{4, 0x81, 4, 2},
                          Case{5, 0x82, 8, 3}, Case{129, 0x87, 256, 8}, Case{256, 0x87, 256, 8}}) {
        Bytes indices(16);
        for (std::size_t i = 0; i < indices.size(); ++i)
            indices[i] = static_cast<std::uint8_t>(i % c.colours);
        const OutputFrame frame = frameOf(4, 4, indices, c.colours);
        const Bytes gif = GIFFrameBuilder::write(4, 4, std::nullopt, std::span(&frame, 1));
        EXPECT_EQ(gif[descriptorAt + 9], c.packed) << c.colours;
        const std::size_t table = descriptorAt + 10;
        // The code-size byte comes right after the padded table, so its offset depends on the
        // table's entry count.
        EXPECT_EQ(gif[table + c.tableEntries * 3], c.codeSize) << c.colours;
        // The padding entries are black.
        for (std::size_t i = std::size_t(c.colours) * 3; i < c.tableEntries * 3; ++i)
            EXPECT_EQ(gif[table + i], 0);
        const auto file = gif_test::readWithGiflib(gif);
        ASSERT_TRUE(file);
        // Written files never have a global table; each frame's palette is local.
        EXPECT_FALSE(file->globalColourTable);
        EXPECT_EQ(file->images[0].palette.size(), c.tableEntries);
        EXPECT_EQ(file->images[0].indices, indices);
    }
}

TEST(GIFWriter, HeaderLoopExtensionAndControlBlocks) {
    OutputFrame plain = frameOf(2, 1, Bytes{0, 1}, 2);
    plain.rect = {3, 4, 2, 1};
    plain.disposal = 1;
    // Disposal 1, no transparency, and a delay beyond 16 bits.
    plain.delayCentiseconds = 70'000;
    OutputFrame clearing = frameOf(1, 1, Bytes{1}, 2);
    clearing.transparentIndex = 1;
    clearing.disposal = 2;
    clearing.delayCentiseconds = 300;
    const std::vector<OutputFrame> frames{plain, clearing};

    const Bytes still = GIFFrameBuilder::write(300, 2, std::nullopt, frames);
    // Width 300 is stored as 44, 1, low byte first, followed by three zero bytes.
    EXPECT_EQ(Bytes(still.begin(), still.begin() + 13),
              (Bytes{'G', 'I', 'F', '8', '9', 'a', 44, 1, 2, 0, 0, 0, 0}));
    // Disposal 1 without transparency: packed 0x04, the delay clamped, transparent index 0.
    EXPECT_EQ(Bytes(still.begin() + 13, still.begin() + 21), (Bytes{0x21, 0xF9, 4, 0x04, 0xFF, 0xFF, 0, 0}));
    // The descriptor: left 3, top 4, width 2, height 1, each low byte first.
    EXPECT_EQ(Bytes(still.begin() + 21, still.begin() + 30), (Bytes{0x2C, 3, 0, 4, 0, 2, 0, 1, 0}));
    EXPECT_EQ(still.back(), 0x3B);

    const auto file = gif_test::readWithGiflib(still);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->loopCount);
    ASSERT_EQ(file->images.size(), 2u);
    ASSERT_TRUE(file->images[1].control);
    EXPECT_EQ(file->images[1].control->DisposalMode, DISPOSE_BACKGROUND);
    EXPECT_EQ(file->images[1].control->DelayTime, 300);
    EXPECT_EQ(file->images[1].control->TransparentColor, 1);

    // 70,000 is clamped to 65,535. The extension always takes 19 bytes right after the 13-byte
    // screen, and nothing else in the file moves.
    for (const auto& [count, written] : {std::pair{0, 0}, std::pair{5, 5}, std::pair{70'000, 65'535}}) {
        const Bytes looping = GIFFrameBuilder::write(300, 2, count, frames);
        const Bytes extension{0x21,
                              0xFF,
                              0x0B,
                              'N',
                              'E',
                              'T',
                              'S',
                              'C',
                              'A',
                              'P',
                              'E',
                              '2',
                              '.',
                              '0',
                              3,
                              1,
                              static_cast<std::uint8_t>(written & 0xFF),
                              static_cast<std::uint8_t>(written >> 8),
                              0};
        EXPECT_EQ(Bytes(looping.begin() + 13, looping.begin() + 32), extension);
        EXPECT_EQ(looping.size(), still.size() + extension.size());
        EXPECT_EQ(gif_test::readWithGiflib(looping)->loopCount, written);
    }
}

TEST(GIFWriter, ImageDataIsCutIntoSubBlocksOf255) {
    // Find random data whose code stream is exactly 255 and 256 bytes long.
    for (const std::size_t wanted : {std::size_t{255}, std::size_t{256}}) {
        std::mt19937 random(static_cast<unsigned>(wanted));
        Bytes indices;
        // Appends random indices until the coded size equals wanted, and starts over whenever it
        // overshoots.
        while (GIFFrameBuilder::encodeLZW(indices, 8).size() != wanted) {
            indices.push_back(static_cast<std::uint8_t>(random()));
            if (GIFFrameBuilder::encodeLZW(indices, 8).size() > wanted) indices.clear();
        }
        const OutputFrame frame = frameOf(static_cast<int>(indices.size()), 1, indices, 256);
        Bytes data;
        GIFFrameBuilder::appendFrame(data, frame);
        // Offset of the first sub-block's length byte: the 8-byte control extension, the 10-byte
        // descriptor and the 768-byte table, with the code-size byte just before it.
        const std::size_t blocks = 8 + 10 + 256 * 3 + 1;
        ASSERT_EQ(data[blocks - 1], 8);
        EXPECT_EQ(data[blocks], 255);
        if (wanted == 255) {
            EXPECT_EQ(data.size(), blocks + 1 + 255 + 1);
        } else {
            // 256 coded bytes split into a 255-byte block and a 1-byte block.
            EXPECT_EQ(data[blocks + 256], 1);
            EXPECT_EQ(data.size(), blocks + 1 + 255 + 1 + 1 + 1);
        }
        // The image data ends with the empty terminator block.
        EXPECT_EQ(data.back(), 0);
    }
}

}  // namespace
}  // namespace zorvane
