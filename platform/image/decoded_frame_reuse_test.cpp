/*
 * Checks reuse through the identity of the shared frames ImageSource hands out: equal pointers
 * mean a kept picture was returned, unequal ones mean a fresh decode. Each test writes its PNGs
 * into a temporary directory and runs its checks inside DecodedFrameReuse::within. The first test
 * also checks what happens outside a scope.
 */
#include "platform/image/decoded_frame_reuse.h"

#include <gtest/gtest.h>

#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::DecodedFrame;
using platform::image::DecodedFrameReuse;
using platform::image::ImageSource;

// The limit is 1 GiB, far more than these pictures need. Half of it makes a different key.
constexpr std::uint64_t kByteLimit = std::uint64_t{1} << 30;

std::shared_ptr<const DecodedFrame> firstFrame(const fs::path& path, std::uint64_t byteLimit = kByteLimit) {
    const auto source = ImageSource::createWithFile(path, {.byteLimit = byteLimit});
    return source ? source->frame(0) : nullptr;
}

TEST(DecodedFrameReuse, AFileIsDecodedOnceWithinAScopeAndAgainOutside) {
    TempDir dir;
    const fs::path picture = dir / "picture.png";
    writeFile(picture, rgbaPNG(4, 2, noisyRGBA(4, 2, 1)));
    const auto outside = firstFrame(picture);
    ASSERT_TRUE(outside);
    // Outside any scope nothing is kept, so a second decode gives a different frame.
    EXPECT_NE(firstFrame(picture), outside);
    EXPECT_FALSE(DecodedFrameReuse::active());

    DecodedFrameReuse::within([&] {
        EXPECT_TRUE(DecodedFrameReuse::active());
        const auto first = firstFrame(picture);
        ASSERT_TRUE(first);
        EXPECT_EQ(firstFrame(picture), first);
        // The pixels equal those of the earlier decode outside the scope, yet the frame object is
        // new.
        EXPECT_EQ(first->image.data, outside->image.data);
        // The copying form hands out the same pixels.
        const auto copied = ImageSource::createWithFile(picture, {.byteLimit = kByteLimit})->decodeFrame(0);
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->image.data, first->image.data);
        // Another byte limit could refuse what the first allowed: decoded under its own.
        EXPECT_NE(firstFrame(picture, kByteLimit / 2), first);
        // A nested scope shares the outer store.
        DecodedFrameReuse::within([&] { EXPECT_EQ(firstFrame(picture), first); });
    });
}

TEST(DecodedFrameReuse, AChangedOrReplacedFileIsDecodedAgain) {
    TempDir dir;
    const fs::path picture = dir / "picture.png";
    writeFile(picture, rgbaPNG(4, 2, noisyRGBA(4, 2, 1)));
    DecodedFrameReuse::within([&] {
        const auto before = firstFrame(picture);
        ASSERT_TRUE(before);
        // Replaced by another file of the same size under the same name.
        writeFile(dir / "next.png", rgbaPNG(4, 2, noisyRGBA(4, 2, 2)));
        // Both files have the same size, so only the file's identity and times can tell the two
        // keys apart.
        ASSERT_EQ(fs::file_size(dir / "next.png"), fs::file_size(picture));
        fs::rename(dir / "next.png", picture);
        const auto replaced = firstFrame(picture);
        ASSERT_TRUE(replaced);
        EXPECT_NE(replaced->image.data, before->image.data);
        // Rewritten in place with other bytes.
        writeFile(picture, rgbaPNG(5, 2, noisyRGBA(5, 2, 3)));
        const auto rewritten = firstFrame(picture);
        ASSERT_TRUE(rewritten);
        // Width 5 shows that the rewritten bytes were decoded instead of the kept 4 × 2 picture.
        EXPECT_EQ(rewritten->image.width, 5);
    });
}

TEST(DecodedFrameReuse, AnimationsAndBytesInMemoryAreNotKept) {
    TempDir dir;
    writeFile(dir / "animated.png", sampleAPNG());
    const Bytes still = rgbaPNG(2, 2, noisyRGBA(2, 2, 4));
    DecodedFrameReuse::within([&] {
        const auto animated = firstFrame(dir / "animated.png");
        ASSERT_TRUE(animated);
        // The animated PNG has more than one frame, so its first frame is decoded afresh each
        // time.
        EXPECT_NE(firstFrame(dir / "animated.png"), animated);
        const auto a = ImageSource::createWithData(still, {.byteLimit = kByteLimit});
        const auto b = ImageSource::createWithData(still, {.byteLimit = kByteLimit});
        ASSERT_TRUE(a && b);
        // Sources made from bytes in memory have no file state to key on, so each one decodes on
        // its own.
        EXPECT_NE(a->frame(0), b->frame(0));
    });
}

TEST(DecodedFrameReuse, AStoreKeepsTheTwoFilesUsedLast) {
    TempDir dir;
    for (const char* name : {"a.png", "b.png", "c.png"})
        writeFile(dir / name, rgbaPNG(2, 2, noisyRGBA(2, 2, 5)));
    DecodedFrameReuse::within([&] {
        const auto a = firstFrame(dir / "a.png");
        const auto b = firstFrame(dir / "b.png");
        EXPECT_EQ(firstFrame(dir / "a.png"), a);
        // The store order is now b then a, so keeping c removes b and leaves a and c.
        firstFrame(dir / "c.png");
        // a was looked up after b was kept, so b was the one used least recently.
        EXPECT_NE(firstFrame(dir / "b.png"), b);
    });
}

}  // namespace
