/*
 * Tests ImageIOInspector against generated files: JPEG, PNG and GIF variants made with the convert
 * command, PNGs built by hand for each colour type and bit depth, animated PNG and GIF files, and
 * damaged copies of each. Sound files must give their pixel size. Text must be notAnImage,
 * truncated or corrupted files doesNotDecode, and an oversized claim the memory budget's own
 * Failure.
 */
#include "engine/images/core/image_size_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "engine/images/core/image_memory_budget.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A hand-built PNG of a colour type and depth, 5 × 3, every row a pattern of its bytes.
Bytes pngOf(std::uint8_t colorType, std::uint8_t depth) {
    // Samples per pixel by PNG colour type: grey (0) and palette (3) have 1, grey with alpha (4)
    // 2, RGB (2) 3, RGBA (6) 4.
    const int channels = colorType == 0 || colorType == 3 ? 1 : colorType == 4 ? 2 : colorType == 2 ? 3 : 4;
    // Row bytes round up bits to bytes: type 0 at depth 1 gives (5 + 7) / 8 = 1; type 6 at depth
    // 16 gives (320 + 7) / 8 = 40.
    const std::size_t rowBytes = (5 * channels * depth + 7) / 8;
    Bytes rows(rowBytes * 3);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 37);
    if (colorType == 3 && depth < 8) {
        // Masks 0x55 and 0x11 keep only the lowest bit of each 2-bit or 4-bit index, so every
        // palette index becomes 0 or 1.
        for (auto& b : rows) b &= static_cast<std::uint8_t>(depth == 1 ? 0xFF : depth == 2 ? 0x55 : 0x11);
    }
    std::vector<Bytes> chunks{pngHeader(5, 3, depth, colorType)};
    if (colorType == 3) {
        Bytes palette;
        // 256 entries of three bytes each.
        for (int i = 0; i < 256; ++i)
            palette.insert(palette.end(), {std::uint8_t(i), std::uint8_t(255 - i), 9});
        chunks.push_back(pngChunk("PLTE", palette));
    }
    chunks.push_back(pngChunk("IDAT", pngImageData(rows, rowBytes)));
    chunks.push_back(pngChunk("IEND", {}));
    return pngFile(chunks);
}

class Inspector : public ::testing::Test {
protected:
    void make(const std::string& options, const char* name) {
        ASSERT_TRUE(runCommand("convert -size 320x200 gradient:red-blue -swirl 90 " + options + " " +
                               shellQuoted(dir / name)));
    }
    TempDir dir;
    ImageIOInspector inspector;
};

// Each file is checked in turn; an exception is reported under the file's name and the loop goes
// on to the next file.
TEST_F(Inspector, ReadsTheSizeOfEveryKindThatDecodes) {
    make("-quality 85", "baseline.jpg");
    make("-interlace JPEG", "progressive.jpg");
    make("-colorspace Gray", "grey.jpg");
    make("-colorspace CMYK", "cmyk.jpg");
    make("-interlace PNG", "interlaced.png");
    make("+dither -colors 8", "still.gif");
    struct Row {
        std::string name;
        PixelSize size;
    };
    std::vector<Row> rows{{"baseline.jpg", {320, 200}},   {"progressive.jpg", {320, 200}},
                          {"grey.jpg", {320, 200}},       {"cmyk.jpg", {320, 200}},
                          {"interlaced.png", {320, 200}}, {"still.gif", {320, 200}}};
    // Each PNG colour type with every bit depth the PNG standard allows for it.
    const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> pngs{
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    for (const auto& [type, depths] : pngs) {
        for (const auto depth : depths) {
            const std::string name = "type" + std::to_string(type) + "-" + std::to_string(depth) + ".png";
            writeFile(dir / name, pngOf(type, depth));
            rows.push_back({name, {5, 3}});
        }
    }
    writeFile(dir / "animated.png", sampleAPNG());
    rows.push_back({"animated.png", {2, 1}});
    std::vector<GIFFrameSpec> frames(3, gifFrame(4, 4, Bytes(16, 1)));
    writeFile(dir / "built.gif", gifFile(4, 4, {0, 0, 0, 255, 255, 255}, frames));
    rows.push_back({"built.gif", {4, 4}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            EXPECT_EQ(inspector.inspect(dir / row.name), row.size);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(Inspector, RefusesWhatIsNoImageOrDoesNotDecode) {
    // Gives the inspector's failure value, or nothing when inspect returns or throws something
    // else.
    const auto failure = [&](const fs::path& path) -> std::optional<ImageIOInspector::Failure::Value> {
        try {
            inspector.inspect(path);
        } catch (const ImageIOInspector::Failure& f) {
            return f.value;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(runCommand("convert -size 320x200 xc: +noise Random " + shellQuoted(dir / "noise.jpg")));
    EXPECT_EQ(inspector.inspect(dir / "noise.jpg"), (PixelSize{320, 200}));
    writeFile(dir / "notes.txt", std::string_view("plain text"));
    EXPECT_EQ(failure(dir / "notes.txt"), ImageIOInspector::Failure::notAnImage);

    Bytes jpeg = readFile(dir / "noise.jpg");
    // Dropping the last 2,048 bytes removes the JPEG's end and part of its scan data.
    jpeg.resize(jpeg.size() - 2048);
    writeFile(dir / "cut.jpg", jpeg);
    EXPECT_EQ(failure(dir / "cut.jpg"), ImageIOInspector::Failure::doesNotDecode);

    std::vector<GIFFrameSpec> frames(3, gifFrame(20, 20, Bytes(400, 1)));
    Bytes gif = gifFile(20, 20, {0, 0, 0, 255, 255, 255}, frames);
    // Cutting 60 bytes from the end leaves the frame data unfinished.
    gif.resize(gif.size() - 60);
    writeFile(dir / "cut.gif", gif);
    EXPECT_EQ(failure(dir / "cut.gif"), ImageIOInspector::Failure::doesNotDecode);

    writeFile(dir / "short.png", sampleAPNG(true));
    EXPECT_EQ(failure(dir / "short.png"), ImageIOInspector::Failure::doesNotDecode);
}

// A JPEG whose data end early or do not decode is refused, never taken with the decoder's grey fill
// as its picture: cut anywhere in its scans, closed again with an end marker, or with bytes of its
// scans changed.
TEST_F(Inspector, DamagedJPEGsDoNotDecode) {
    ASSERT_TRUE(runCommand("convert -seed 4 -size 320x200 plasma:fractal -quality 90 " +
                           shellQuoted(dir / "baseline.jpg")));
    ASSERT_TRUE(runCommand("convert -seed 4 -size 320x200 plasma:fractal -quality 90 -interlace JPEG " +
                           shellQuoted(dir / "progressive.jpg")));
    for (const char* name : {"baseline.jpg", "progressive.jpg"}) {
        const Bytes whole = readFile(dir / name);
        ASSERT_EQ(inspector.inspect(dir / name), (PixelSize{320, 200})) << name;
        const std::array<std::uint8_t, 2> startOfScan{0xFF, 0xDA};
        const auto scan = std::search(whole.begin(), whole.end(), startOfScan.begin(), startOfScan.end());
        ASSERT_NE(scan, whole.end());
        // Every cut and every changed byte lies at least 16 bytes past the first start-of-scan
        // marker.
        const auto dataStart = static_cast<std::size_t>(scan - whole.begin()) + 16;
        std::vector<std::pair<std::string, Bytes>> damaged;
        for (const double part : {0.3, 0.6, 0.9}) {
            // E.g. with data starting at 600 in a 20,600-byte file, part 0.3 cuts at 600 + 6,000 =
            // 6,600.
            const auto cut = dataStart + static_cast<std::size_t>(part * double(whole.size() - dataStart));
            Bytes open(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            Bytes closed = open;
            // FF D9 is the JPEG end-of-image marker, so the file looks complete though its scan
            // data are cut.
            closed.insert(closed.end(), {0xFF, 0xD9});
            damaged.emplace_back("cut at " + std::to_string(part), open);
            damaged.emplace_back("cut at " + std::to_string(part) + " and closed", closed);
        }
        // Bytes changed in the scans: the decoder falls out of step and stops short of the end.
        Bytes corrupt = whole;
        // Sixteen even steps through the scan data, starting 40 bytes in and stopping 40 before
        // the end.
        for (std::size_t at = dataStart + 40; at + 40 < whole.size(); at += (whole.size() - dataStart) / 16) {
            // Bytes that are 0xFF or follow one are left alone, so markers and stuffed bytes stay
            // intact and only coded data change.
            if (corrupt[at] != 0xFF && corrupt[at - 1] != 0xFF) corrupt[at] ^= 0x5A;
        }
        damaged.emplace_back("corrupt data", corrupt);
        for (const auto& [what, bytes] : damaged) {
            writeFile(dir / "damaged.jpg", bytes);
            try {
                inspector.inspect(dir / "damaged.jpg");
                // Reached only if the damaged file was taken as a whole image.
                ADD_FAILURE() << name << " " << what << " decoded";
            } catch (const ImageIOInspector::Failure& failure) {
                EXPECT_EQ(failure.value, ImageIOInspector::Failure::doesNotDecode) << name << " " << what;
            }
        }
    }
}

TEST_F(Inspector, AnImageTooLargeForMemoryIsRefusedBeforeDecoding) {
    writeFile(dir / "huge.png", pngFile({pngHeader(60000, 60000, 8, 2),
                                         pngChunk("IDAT", pngImageData(Bytes(3), 3)), pngChunk("IEND", {})}));
    // Refused by the budget's estimate before any frame is decoded, with the budget's Failure
    // rather than the inspector's.
    EXPECT_THROW(inspector.inspect(dir / "huge.png"), ImageMemoryBudget::Failure);
}

}  // namespace
}  // namespace zorvane
