// M4A files through the compression service as the application builds it: the real compressor,
// the real candidate check, and a Trash in a temporary home.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "engine/audio/audio_compressor.h"
#include "engine/files/generation_marker.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/standard_compression_service.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Result = CompressionOutcome::Result;

// Three seconds of a tone at 48 kHz in stereo, AAC at 256 kbit/s, with a title, a track number,
// cover art and a language.
fs::path makeSong(const fs::path& folder, const std::string& name = "song.m4a") {
    const auto cover = folder / "cover.png";
    EXPECT_TRUE(testing_support::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i color=red:size=32x32 -frames:v 1 " +
        testing_support::shellQuoted(cover)));
    const auto url = folder / name;
    EXPECT_TRUE(testing_support::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=3 -i " +
        testing_support::shellQuoted(cover) +
        " -map 0:a -map 1:v -ac 2 -c:a aac -b:a 256k -c:v png -disposition:v attached_pic -metadata "
        "title=Harbour "
        "-metadata track=3 -metadata:s:a:0 language=fra " +
        testing_support::shellQuoted(url)));
    fs::remove(cover);
    return url;
}

std::string probe(const fs::path& path, const std::string& entries) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("ffprobe -v error -show_entries " + entries +
                                                      " -of csv=p=0 " + testing_support::shellQuoted(path))
                                                         .c_str(),
                                                     "r"),
                                               pclose);
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    return output;
}

class StandardAudioCompression : public ::testing::Test {
protected:
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    std::unique_ptr<CompressionService> service = makeStandardCompressionService();

    CompressionOutcome compress(const fs::path& url, CompressionLevel level = CompressionLevel::optimal,
                                CompressionService::ProgressCallback progress = {}) {
        if (!progress) progress = [](const fs::path&, const FileCompressionProgress&) {};
        return service
            ->compressWithProgress({url}, level, CompressionEffort::standard, false, progress,
                                   [](const CompressionOutcome&) {})
            .at(0);
    }
    // Folders the replacer made beside the file.
    std::vector<fs::path> scratchFolders() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with(".Brimvaler-")) found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(StandardAudioCompression, ASongIsRecompressedOnceKeepingEverythingButItsBitRate) {
    const auto url = makeSong(dir.path());
    const auto originalBytes = static_cast<std::int64_t>(fs::file_size(url));
    const auto first = compress(url);
    ASSERT_EQ(first.result.kind(), Result::Case::compressed) << service_testing::described(first.result);
    ASSERT_TRUE(first.revert.has_value());
    EXPECT_LT(first.result.newBytes(), originalBytes);
    const auto original = first.revert->trashedURL;
    EXPECT_EQ(AudioCompressor::takeSnapshot(url), AudioCompressor::takeSnapshot(original));
    const auto bitRate = std::stod(probe(url, "stream=bit_rate"));
    EXPECT_NEAR(bitRate, 160000, 24000);
    EXPECT_EQ(probe(url, "stream=sample_rate,channels"), probe(original, "stream=sample_rate,channels"));
    EXPECT_EQ(probe(url, "stream=sample_rate,channels").substr(0, 8), "48000,2\n");
    EXPECT_EQ(probe(url, "format=duration"), probe(original, "format=duration"));
    EXPECT_EQ(probe(url, "format_tags=title,track"), probe(original, "format_tags=title,track"));
    EXPECT_EQ(probe(url, "stream_tags=language").substr(0, 4), "fra\n");
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::audio, url);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->level, CompressionLevel::optimal);

    const auto second = compress(url);
    EXPECT_EQ(second.result, Result::unchanged(static_cast<std::int64_t>(fs::file_size(url)),
                                               CodecDeclineReason::alreadyProcessed()));
    const auto harder = compress(url, CompressionLevel::hard);
    EXPECT_EQ(harder.result.kind(), Result::Case::compressed) << service_testing::described(harder.result);
}

TEST_F(StandardAudioCompression, AStopWhileThePumpRunsLeavesNothingBehind) {
    const auto url = makeSong(dir.path());
    const auto before = testing_support::readFile(url);
    testing_support::Latch reported, release;
    std::atomic<bool> once{false};
    auto running = std::async(std::launch::async, [&] {
        return compress(
            url, CompressionLevel::optimal, [&](const fs::path&, const FileCompressionProgress& progress) {
                if (progress.stage == FileCompressionProgress::Stage::encoding && !once.exchange(true)) {
                    reported.open();
                    release.wait();
                }
            });
    });
    reported.wait();
    service->stop(url);
    release.open();
    const auto outcome = running.get();
    EXPECT_EQ(outcome.result.kind(), Result::Case::cancelled) << service_testing::described(outcome.result);
    service.reset();  // a stopped file's task may still be finishing
    EXPECT_EQ(testing_support::readFile(url), before);
    EXPECT_FALSE(GenerationMarker::verify(GenerationMarker::Kind::audio, url).has_value());
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(StandardAudioCompression, TwoRecompressionsAtOnceNeverInterleave) {
    const auto first = makeSong(dir.path(), "first.m4a");
    const auto second = makeSong(dir.path(), "second.m4a");
    std::mutex lock;
    std::vector<std::string> order;
    const auto record = [&](const fs::path& url, const FileCompressionProgress& progress) {
        if (progress.stage != FileCompressionProgress::Stage::encoding) return;
        const std::lock_guard guard(lock);
        if (order.empty() || order.back() != url.filename().string())
            order.push_back(url.filename().string());
    };
    const auto outcomes =
        service->compressWithProgress({first, second}, CompressionLevel::optimal, CompressionEffort::standard,
                                      false, record, [](const CompressionOutcome&) {});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].result.kind(), Result::Case::compressed) << service_testing::described(outcomes[0].result);
    EXPECT_EQ(outcomes[1].result.kind(), Result::Case::compressed) << service_testing::described(outcomes[1].result);
    // Each file's encoding reports form one run.
    EXPECT_EQ(order.size(), 2u);
}

}  // namespace
}  // namespace zorvane
