/*
 * Checks that the worker gives the same bytes as encoding in this process, that images the encoder
 * cannot take give none on both paths, and that stopping a running encode kills the worker and
 * throws Cancelled. Images are filled with seeded pseudo-random samples, and workerChildren scans
 * /proc for unreaped children of this test process so each test can confirm no worker outlives its
 * call.
 */
#include "platform/image/heic_worker.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/image/image_source.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"

namespace platform::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed 7 makes the samples the same on every run; rows are packed with no padding, e.g.
// width 97 with 3 components gives 291 bytes per row.
Image noise(std::int64_t width, std::int64_t height, int components, AlphaInfo alpha) {
    Image image;
    image.width = width;
    image.height = height;
    image.componentsPerPixel = components;
    image.alphaInfo = alpha;
    // Three or more components get sRGB, fewer get generic grey.
    image.colorSpace = components >= 3 ? ColorSpace::sRGB() : ColorSpace::genericGray();
    image.bytesPerRow = static_cast<std::size_t>(width) * components;
    image.data.resize(image.bytesPerRow * static_cast<std::size_t>(height));
    std::mt19937 random(7);
    for (auto& sample : image.data) sample = static_cast<std::uint8_t>(random());
    return image;
}

// The worker processes this process has started and not yet reaped.
int workerChildren() {
    int count = 0;
    // Entries that are not processes fail to open or parse and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        // Each stat line starts with pid, name in parentheses, state and parent pid; the kernel
        // keeps only the first 15 bytes of a process name, so the match is on the part of the
        // worker's name that survives.
        if (stat >> pid >> name >> state >> parent && parent == ::getpid() &&
            name.find("brimvaler-heic") != std::string::npos)
            ++count;
    }
    return count;
}

DestinationOptions quality(double value) {
    DestinationOptions options;
    options.lossyQuality = value;
    return options;
}

TEST(HEICWorkerTest, TheWorkerWritesWhatThisProcessWouldWrite) {
    // x265 codes one picture the same way wherever it runs: equal bytes show every field arrived.
    DestinationOptions full;
    full.lossyQuality = 0.7;
    full.embedThumbnail = true;
    full.exif = Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    full.xmp = Bytes{'<', 'x', '/', '>'};
    full.orientation = 6;
    full.sourceDepth = 10;
    full.sourceHEIF.emplace();
    full.sourceHEIF->chroma = HEIFProperties::Chroma::c444;
    full.sourceHEIF->nclx = HEIFProperties::NCLX{9, 16, 9, true};
    full.sourceHEIF->thumbnailSize = std::pair<std::int64_t, std::int64_t>{64, 48};
    struct Case {
        const char* what;
        Image image;
        DestinationOptions options;
    };
    const Case cases[] = {
        {"RGBA with every option", noise(160, 120, 4, AlphaInfo::last), full},
        {"RGB without options", noise(97, 31, 3, AlphaInfo::none), {}},
        {"grey with alpha, premultiplied", noise(64, 64, 2, AlphaInfo::premultipliedLast), quality(0.5)},
    };
    for (const auto& c : cases) {
        // Passes a copy because encodeHEIC takes its image by value and may give the samples up,
        // while c.image must stay whole for the worker call.
        const auto here = detail::encodeHEIC(Image(c.image), c.options);
        ASSERT_TRUE(here) << c.what;
        const auto there = detail::encodeHEICInWorker(c.image, c.options);
        ASSERT_TRUE(there) << c.what;
        EXPECT_EQ(*there, *here) << c.what;
        // Decoding the worker's output shows it is a readable file of the right width.
        const auto source = ImageSource::createWithData(*there, {});
        ASSERT_TRUE(source) << c.what;
        const auto properties = source->properties(0);
        ASSERT_TRUE(properties) << c.what;
        EXPECT_EQ(properties->pixelWidth, c.image.width) << c.what;
    }
    // Every worker finished and was reaped inside its call.
    EXPECT_EQ(workerChildren(), 0);
}

TEST(HEICWorkerTest, AnImageTheEncoderCannotTakeGivesNone) {
    Image cmyk = noise(16, 16, 4, AlphaInfo::none);
    cmyk.colorSpace = ColorSpace::deviceCMYK();
    Image sixteenBitShort = noise(16, 16, 3, AlphaInfo::none);
    // Noise sized its rows and data for 8-bit samples, so the buffer holds half of what 16-bit
    // samples need; both paths must return none, whatever status the worker exits with.
    sixteenBitShort.bitsPerComponent = 16;
    for (const Image* image : {&cmyk, &sixteenBitShort}) {
        EXPECT_FALSE(detail::encodeHEIC(Image(*image), {}));
        EXPECT_FALSE(detail::encodeHEICInWorker(*image, {}));
    }
    EXPECT_EQ(workerChildren(), 0);
}

TEST(HEICWorkerTest, AStopEndsTheWorkerAndThrowsCancelled) {
    // 36,000,000 bytes of samples keep the encoder busy long enough for the cancel to arrive while
    // the worker runs.
    const Image large = noise(4000, 3000, 3, AlphaInfo::none);
    std::atomic<bool> cancelled{false};
    std::atomic<bool> encoded{false};
    const auto task = Task::detached([&] {
        try {
            encoded = detail::encodeHEICInWorker(large, quality(0.9)).has_value();
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    // Waits until the worker exists, so the cancel hits a running child rather than an encode not
    // yet started.
    ASSERT_TRUE(testing_support::eventually([] { return workerChildren() == 1; }));
    task.cancel();
    task.wait();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(encoded);
    // Killed and reaped before the call returned.
    EXPECT_EQ(workerChildren(), 0);
}

}  // namespace
}  // namespace platform::image
