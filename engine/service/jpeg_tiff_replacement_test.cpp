// JPEG and TIFF files through the service as the application builds it: the standard codecs,
// the real checks and the Trash of an isolated home.

#include <gtest/gtest.h>

#include "engine/files/revert.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/standard_compression_service.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using namespace service_testing;
using namespace testing_support;
using Result = CompressionOutcome::Result;

// The decoded samples of every page.
std::vector<Bytes> pixels(const Path& path) {
    std::vector<Bytes> pages;
    auto source = platform::image::ImageSource::createWithFile(path, {});
    if (!source) return pages;
    for (std::size_t i = 0; i < source->count(); ++i) {
        const auto frame = source->decodeFrame(i);
        pages.push_back(frame ? Bytes(frame->image.data.begin(), frame->image.data.end()) : Bytes{});
    }
    return pages;
}

class JPEGAndTIFFService : public ServiceTestBase {
protected:
    std::unique_ptr<CompressionService> service = makeStandardCompressionService();

    std::vector<CompressionOutcome> compress(const std::vector<Path>& urls) {
        return service->compressWithProgress(urls, CompressionLevel::optimal, CompressionEffort::standard,
                                             false, recorder.progress(), recorder.outcome());
    }
};

TEST_F(JPEGAndTIFFService, AFolderIsCompressedOnceRevertsAndIsThenLeftAlone) {
    const Path ppm = dir / "plasma.ppm";
    ASSERT_TRUE(runCommand("convert -seed 5 -size 400x300 plasma:fractal " + shellQuoted(ppm)));
    const Path fine = dir / "fine.jpg";
    const Path plain = dir / "plain.jpg";
    ASSERT_TRUE(runCommand("cjpeg -quality 95 -outfile " + shellQuoted(fine) + " " + shellQuoted(ppm)));
    ASSERT_TRUE(runCommand("cjpeg -quality 75 -outfile " + shellQuoted(plain) + " " + shellQuoted(ppm)));
    const Path scan = dir / "scan.tif";
    const Path pages = dir / "pages.tif";
    ASSERT_TRUE(runCommand("convert -size 300x200 gradient:red-blue -swirl 90 -depth 8 -compress none " +
                           shellQuoted(scan)));
    ASSERT_TRUE(runCommand("convert " + shellQuoted(ppm) + " -depth 8 " + shellQuoted(dir / "second.tif")));
    ASSERT_TRUE(runCommand("tiffcp -c none " + shellQuoted(scan) + " " + shellQuoted(dir / "second.tif") +
                           " " + shellQuoted(pages)));
    std::filesystem::remove(dir / "second.tif");

    const std::vector<Path> urls{fine, plain, scan, pages};
    std::map<Path, Bytes> originals;
    for (const auto& url : urls) originals[url] = readFile(url);
    const auto first = compress(urls);
    ASSERT_EQ(first.size(), urls.size());
    for (const auto& outcome : first) {
        ASSERT_EQ(outcome.result.kind(), Result::Case::compressed)
            << outcome.url << " " << described(outcome.result);
        EXPECT_EQ(outcome.pixelsUntouched, outcome.url != fine) << outcome.url;
        ASSERT_TRUE(outcome.revert) << outcome.url;
        EXPECT_EQ(outcome.revert->trashedURL.parent_path(), home.dataHome() / "Trash" / "files");
        EXPECT_EQ(readFile(outcome.revert->trashedURL), originals[outcome.url]) << outcome.url;
        EXPECT_LT(readFile(outcome.url).size(), originals[outcome.url].size()) << outcome.url;
        if (outcome.url != fine) {
            EXPECT_EQ(pixels(outcome.url), pixels(outcome.revert->trashedURL)) << outcome.url;
        }
    }

    // The tickets put the originals back.
    for (const auto& outcome : first) {
        if (outcome.url != fine && outcome.url != scan) continue;
        revert(*outcome.revert);
        EXPECT_EQ(readFile(outcome.url), originals[outcome.url]) << outcome.url;
    }

    // What was compressed is left alone, or rewritten without a pixel changed.
    const std::vector<Path> done{plain, pages};
    std::map<Path, std::vector<Bytes>> before;
    for (const auto& url : done) before[url] = pixels(url);
    for (const auto& outcome : compress(done)) {
        const auto kind = outcome.result.kind();
        EXPECT_TRUE(kind == Result::Case::alreadyOptimal ||
                    (kind == Result::Case::compressed && outcome.pixelsUntouched))
            << outcome.url << " " << described(outcome.result);
        EXPECT_EQ(pixels(outcome.url), before[outcome.url]) << outcome.url;
    }
}

TEST_F(JPEGAndTIFFService, AJPEGWithTrailingDataIsKept) {
    const Path ppm = dir / "plasma.ppm";
    ASSERT_TRUE(runCommand("convert -seed 5 -size 200x100 plasma:fractal " + shellQuoted(ppm)));
    const Path jpeg = dir / "photo.jpg";
    ASSERT_TRUE(runCommand("cjpeg -quality 95 -outfile " + shellQuoted(jpeg) + " " + shellQuoted(ppm)));
    Bytes bytes = readFile(jpeg);
    const Bytes video = bytesOf("....ftypmp42 a motion photo's video");
    bytes.insert(bytes.end(), video.begin(), video.end());
    writeFile(jpeg, bytes);
    const auto outcomes = compress({jpeg});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result,
              Result::unchanged(static_cast<std::int64_t>(bytes.size()),
                                CodecDeclineReason::unsupportedVariant(ImageFormat::jpeg)))
        << described(outcomes[0].result);
    EXPECT_EQ(readFile(jpeg), bytes);
}

}  // namespace
}  // namespace zorvane
