#include "engine/images/animated_webp_conversion.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "engine/files/file_compression_progress.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using zorvane::CompressionError;
using zorvane::FileCompressionProgress;
using Failure = CompressionError::ExportFailure;

struct Frame {
    std::uint32_t x = 0, y = 0, width = 0, height = 0, duration = 0;
};
struct Written {
    std::optional<std::uint16_t> loopCount;
    std::uint8_t flags = 0;
    bool icc = false;
    std::vector<Frame> frames;
};

std::uint32_t le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// The animation chunks of a written file.
Written walk(const Bytes& file) {
    Written w;
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::string type(file.begin() + at, file.begin() + at + 4);
        const std::uint32_t size = le(file, at + 4, 4);
        const std::size_t p = at + 8;
        if (type == "VP8X") w.flags = file[p];
        if (type == "ICCP") w.icc = true;
        if (type == "ANIM") w.loopCount = static_cast<std::uint16_t>(le(file, p + 4, 2));
        if (type == "ANMF") {
            w.frames.push_back({le(file, p, 3) * 2, le(file, p + 3, 3) * 2, le(file, p + 6, 3) + 1,
                                le(file, p + 9, 3) + 1, le(file, p + 12, 3)});
        }
        at = p + size + (size & 1);
    }
    return w;
}

const Bytes palette{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};

// A converted copy: the outcome's file, read back.
Bytes convertGIF(const fs::path& gif) {
    const auto outcome = zorvane::exportAnimatedWebPFromGIF(gif);
    const auto& placed = outcome.result.destination();
    EXPECT_EQ(placed.extension(), ".webp");
    EXPECT_EQ(placed.parent_path(), gif.parent_path());
    EXPECT_EQ(outcome.result.bytes(), static_cast<std::int64_t>(fs::file_size(placed)));
    return readFile(placed);
}

Failure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Failure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no export failure";
    return Failure::cannotSave;
}

TEST(AnimatedWebP, LoopCountsAndDurationsFromGIF) {
    TempDir dir;
    const std::vector<GIFFrameSpec> frames{gifFrame(4, 2, Bytes(8, 1)), gifFrame(4, 2, Bytes(8, 2))};
    struct Case {
        std::optional<std::uint16_t> gifLoops;
        std::uint16_t expected;
    };
    for (const Case c : {Case{std::nullopt, 1}, Case{0, 0}, Case{3, 4}, Case{65535, 65535}}) {
        SCOPED_TRACE(c.expected);
        const auto path = dir / ("loop" + std::to_string(c.expected) + ".gif");
        writeFile(path, gifFile(4, 2, palette, frames, c.gifLoops));
        EXPECT_EQ(walk(convertGIF(path)).loopCount, c.expected);
    }
    auto zero = frames;
    zero[1].delay = 0;
    zero[0].delay = 7;
    writeFile(dir / "zero.gif", gifFile(4, 2, palette, zero, 0));
    const auto written = walk(convertGIF(dir / "zero.gif"));
    ASSERT_EQ(written.frames.size(), 2u);
    EXPECT_EQ(written.frames[0].duration, 70u);
    EXPECT_EQ(written.frames[1].duration, 0u);
}

TEST(AnimatedWebP, AnImageMagickGIFReadsBackFrameForFrame) {
    TempDir dir;
    const auto gif = dir / "magick.gif";
    ASSERT_TRUE(
        runCommand("convert -delay 5 -loop 2 -size 9x5 xc:red \\( xc:blue -fill white -draw 'point 3,2' "
                   "\\) xc:green " +
                   shellQuoted(gif)));
    const auto raster = zorvane::GIFRaster::decode(gif);
    ASSERT_TRUE(raster.loopCount && *raster.loopCount > 0);
    const Bytes file = convertGIF(gif);
    const auto written = walk(file);
    // GIF counts repeats, WebP plays.
    EXPECT_EQ(written.loopCount, *raster.loopCount + 1);
    ASSERT_EQ(written.frames.size(), 3u);
    EXPECT_EQ(written.frames[1].duration, 50u);
    const auto source = platform::image::ImageSource::createWithData(file, {});
    ASSERT_TRUE(source);
    for (std::size_t i = 0; i < raster.frames.size(); ++i) {
        const auto frame = source->decodeFrame(i);
        ASSERT_TRUE(frame && frame->complete);
        EXPECT_EQ(frame->image.data, raster.frames[i].pixels) << i;
    }
}

TEST(AnimatedWebP, OnlyTheChangedRectangleIsEncoded) {
    TempDir dir;
    Bytes moved(8 * 4, 1);
    moved[1 * 8 + 5] = 2;  // one pixel at x 5, y 1
    moved[2 * 8 + 6] = 3;
    const std::vector<GIFFrameSpec> frames{gifFrame(8, 4, Bytes(32, 1)), gifFrame(8, 4, Bytes(32, 1)),
                                           gifFrame(8, 4, moved)};
    writeFile(dir / "a.gif", gifFile(8, 4, palette, frames, 0));
    const Bytes file = convertGIF(dir / "a.gif");
    const auto written = walk(file);
    ASSERT_EQ(written.frames.size(), 3u);
    const auto expect = [](const Frame& f, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                           std::uint32_t h) {
        EXPECT_EQ(f.x, x);
        EXPECT_EQ(f.y, y);
        EXPECT_EQ(f.width, w);
        EXPECT_EQ(f.height, h);
    };
    expect(written.frames[0], 0, 0, 8, 4);
    expect(written.frames[1], 0, 0, 1, 1);  // nothing changed
    EXPECT_EQ(written.frames[1].duration, 100u);
    expect(written.frames[2], 4, 0, 3, 3);  // x 5 moved to 4, y 1 to 0
    EXPECT_EQ(written.flags & 0x02, 0x02);
    EXPECT_EQ(written.flags & 0x10, 0);
    EXPECT_FALSE(written.icc);

    // Every displayed frame equals the composed source frame.
    const auto raster = zorvane::GIFRaster::decode(dir / "a.gif");
    const auto source = platform::image::ImageSource::createWithData(file, {});
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto frame = source->decodeFrame(i);
        ASSERT_TRUE(frame && frame->complete);
        EXPECT_EQ(frame->image.data, raster.frames[i].pixels) << i;
    }
}

TEST(AnimatedWebP, APNGsKeepPlaysProfileAndTiming) {
    TempDir dir;
    const auto apng = [&](const std::string& name, std::vector<Bytes> extra, std::uint16_t denominator) {
        const Bytes red{255, 0, 0, 255, 255, 0, 0, 255};
        const Bytes blue{0, 0, 255, 128, 0, 0, 255, 128};
        std::vector<Bytes> chunks{pngHeader(2, 1, 8, 6)};
        chunks.insert(chunks.end(), extra.begin(), extra.end());
        chunks.push_back(pngChunk("acTL", concatenated({bigEndian32(2), bigEndian32(3)})));
        chunks.push_back(pngChunk("fcTL", pngFrameControl(0, 2, 1, 0, 0, 1, denominator, 0, 0)));
        chunks.push_back(pngChunk("IDAT", pngImageData(red, 8)));
        chunks.push_back(pngChunk("fcTL", pngFrameControl(1, 2, 1, 0, 0, 1, 10, 0, 0)));
        chunks.push_back(pngChunk("fdAT", concatenated({bigEndian32(2), pngImageData(blue, 8)})));
        chunks.push_back(pngChunk("IEND", {}));
        writeFile(dir / name, pngFile(chunks));
        return dir / name;
    };
    const auto plain = apng("plain.png", {pngChunk("sRGB", {0})}, 0);
    const auto outcome = zorvane::exportAnimatedWebPFromAPNG(plain);
    const auto written = walk(readFile(outcome.result.destination()));
    EXPECT_EQ(written.loopCount, 3);
    ASSERT_EQ(written.frames.size(), 2u);
    EXPECT_EQ(written.frames[0].duration, 10u);  // 1/0 s reads as 1/100 s
    EXPECT_EQ(written.frames[1].duration, 100u);
    EXPECT_FALSE(written.icc);
    EXPECT_EQ(written.flags & 0x10, 0x10);

    const auto pq = apng("pq.png", {pngChunk("cICP", {9, 16, 0, 1})}, 10);
    EXPECT_EQ(failureOf([&] { zorvane::exportAnimatedWebPFromAPNG(pq); }), Failure::highDynamicRange);
    writeFile(dir / "still.png",
              pngFile({pngHeader(1, 1, 8, 6), pngChunk("IDAT", pngImageData({1, 2, 3, 4}, 4)),
                       pngChunk("IEND", {})}));
    EXPECT_EQ(failureOf([&] { zorvane::exportAnimatedWebPFromAPNG(dir / "still.png"); }),
              Failure::unsupportedFormat);
    writeFile(dir / "junk.png", bytesOf("not a png"));
    EXPECT_EQ(failureOf([&] { zorvane::exportAnimatedWebPFromAPNG(dir / "junk.png"); }), Failure::unreadable);
}

TEST(AnimatedWebP, TooLargeBeforeAnyEncodeAndStopsLeaveNothing) {
    TempDir dir;
    writeFile(dir / "wide.gif", gifFile(16384, 1, palette, {gifFrame(16384, 1, Bytes(16384, 1))}, 0));
    bool reported = false;
    const auto reporter = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress&) { reported = true; });
    FileCompressionProgress::reporter().withValue(reporter, [&] {
        EXPECT_EQ(failureOf([&] { zorvane::exportAnimatedWebPFromGIF(dir / "wide.gif"); }),
                  Failure::tooLarge);
    });
    EXPECT_FALSE(reported);

    writeFile(dir / "a.gif",
              gifFile(4, 2, palette, {gifFrame(4, 2, Bytes(8, 1)), gifFrame(4, 2, Bytes(8, 2))}, 0));
    std::stop_source stop;
    const auto stopper = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress&) { stop.request_stop(); });
    platform::StopTokenScope scope(stop.get_token());
    FileCompressionProgress::reporter().withValue(stopper, [&] {
        EXPECT_THROW(zorvane::exportAnimatedWebPFromGIF(dir / "a.gif"), platform::Cancelled);
    });
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().extension(), ".webp");
}

}  // namespace
