// Videos through the compression service as the application builds it: the real compressor, the
// real checks, and a Trash in a temporary home.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/documents/media/office_media.h"
#include "engine/files/generation_marker.h"
#include "engine/formats/documents/archive_test_tools.h"
#include "engine/formats/documents/office_test_tools.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/standard_compression_service.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Result = CompressionOutcome::Result;

fs::path makeClip(const fs::path& folder) {
    const auto url = folder / "clip.mp4";
    EXPECT_TRUE(testing_support::runCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -f lavfi "
        "-i sine=duration=2 -vf noise=alls=30:allf=t -c:v libx264 -b:v 3M -pix_fmt yuv420p -c:a aac " +
        testing_support::shellQuoted(url)));
    return url;
}

CompressionOutcome compressOne(CompressionService& service, const fs::path& url) {
    return service
        .compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::standard, false,
                              [](const fs::path&, const FileCompressionProgress&) {}, [](const CompressionOutcome&) {})
        .at(0);
}

TEST(StandardVideoCompression, CompressesAClipOnceWithTheVideoMarker) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    const auto url = makeClip(dir.path());
    const auto originalBytes = static_cast<std::int64_t>(fs::file_size(url));
    auto service = makeStandardCompressionService();

    const auto first = compressOne(*service, url);
    ASSERT_EQ(first.result.kind(), Result::Case::compressed) << service_testing::described(first.result);
    EXPECT_LT(first.result.newBytes(), originalBytes);
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::video, url);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->level, CompressionLevel::optimal);

    const auto second = compressOne(*service, url);
    EXPECT_EQ(second.result, Result::unchanged(static_cast<std::int64_t>(fs::file_size(url)),
                                               CodecDeclineReason::alreadyProcessed()));
}

TEST(StandardVideoCompression, AVideoInsideADocumentIsReplacedByASmallerOne) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    const auto clip = testing_support::readFile(makeClip(dir.path()));
    const auto url = dir.path() / "film.docx";
    office_test::writeZip(url, office_test::openXML(office_test::kWordMain, "word/document.xml",
                                                    {{"word/media/media1.mp4", clip}},
                                                    R"(<Default Extension="mp4" ContentType="video/mp4"/>)"));
    auto service = makeStandardCompressionService();
    const auto outcome = compressOne(*service, url);
    ASSERT_EQ(outcome.result.kind(), Result::Case::compressed) << service_testing::described(outcome.result);
    const testing_support::TempDir scratch;
    const auto replaced = archive_test::outputOf({"unzip", "-p", url.string(), "word/media/media1.mp4"}, scratch.path());
    EXPECT_LT(replaced.size(), clip.size());
    EXPECT_NO_THROW(OfficeMedia::compareMedia(clip, replaced));
}

}  // namespace
}  // namespace zorvane
