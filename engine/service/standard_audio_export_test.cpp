// Audio conversions through the compression service as the application builds it: lossless files
// to M4A and videos' sound extracted, each file on the audio lane in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include "engine/service/standard_compression_service.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Result = CompressionOutcome::Result;

fs::path make(const fs::path& path, const std::string& options) {
    EXPECT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error -y " + options + " " +
                                            testing_support::shellQuoted(path)));
    return path;
}

std::string describe(const CompressionOutcome& outcome) {
    return std::string(outcome.result.caseName()) + " " +
           (outcome.result.error() ? outcome.result.error()->what() : "");
}

TEST(StandardAudioExport, LosslessFilesAndVideoSoundBecomeCopiesOneFileAtATime) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    const auto service = makeStandardCompressionService();
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 ";
    const std::vector<fs::path> songs{make(dir / "a.flac", tone + "-ac 2"),
                                      make(dir / "b.flac", tone + "-ac 1"),
                                      make(dir / "c.flac", tone + "-ac 2 -sample_fmt s32")};
    const std::string picture = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 ";
    const std::vector<fs::path> clips{
        make(dir / "d.mp4", picture + tone + "-c:v libx264 -pix_fmt yuv420p -c:a aac"),
        make(dir / "e.mov", picture + tone + "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le")};

    // Which file each report was about, in order.
    std::mutex lock;
    std::vector<fs::path> reported;
    const auto record = [&](const fs::path& url, const FileCompressionProgress&) {
        const std::lock_guard guard(lock);
        reported.push_back(url);
    };
    const auto ignore = [](const CompressionOutcome&) {};
    auto converting = std::async(std::launch::async,
                                 [&] { return service->convert(songs, ExportFormat::m4a, record, ignore); });
    auto extracting = std::async(std::launch::async, [&] {
        return service->convert(clips, ExportFormat::extractAudio, record, ignore);
    });
    const auto converted = converting.get();
    const auto extracted = extracting.get();

    ASSERT_EQ(converted.size(), 3u);
    ASSERT_EQ(extracted.size(), 2u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(converted[i].result.kind(), Result::Case::converted) << describe(converted[i]);
        EXPECT_EQ(converted[i].result.destination(), fs::path(songs[i]).replace_extension(".m4a"));
    }
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(extracted[i].result.kind(), Result::Case::converted) << describe(extracted[i]);
        EXPECT_EQ(extracted[i].result.destination(), fs::path(clips[i]).replace_extension(".m4a"));
    }
    // Each file's reports form one run: no two files were worked on at once.
    std::vector<fs::path> runs;
    for (const auto& url : reported) {
        if (runs.empty() || runs.back() != url) runs.push_back(url);
    }
    EXPECT_EQ(runs.size(), 5u);
}

}  // namespace
}  // namespace zorvane
