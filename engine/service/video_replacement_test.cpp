// Videos through the compression service with the production checks: the video inspector
// compares the original with what the video compressor wrote.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/media/media_test_tools.h"
#include "engine/service/compression_service.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/file_replacer_factory.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace service_testing;
using testing_support::Bytes;
using Result = CompressionOutcome::Result;

TEST(VideoReplacement, AnOriginalThatIsNoMovieIsKept) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    const fs::path original = dir / "clip.mp4";
    Bytes video = testing_support::ftypBox("mp42", "isommp42");
    video.resize(64 * 1024, 0x5a);
    testing_support::writeFile(original, video);

    const FileReplacer replacer = makeFileReplacer();
    try {
        replacer.replaceVideo(original, CompressionLevel::optimal, [&](const fs::path& candidate) {
            Bytes smaller = video;
            smaller.resize(1024);
            testing_support::writeFile(candidate, smaller);
            return CodecOutput::wrote(std::nullopt, false);
        });
        ADD_FAILURE() << "the video was replaced";
    } catch (const CompressionError& error) {
        EXPECT_EQ(error.kind(), CompressionError::Case::unreadable) << error.what();
    }
    EXPECT_EQ(testing_support::readFile(original), video);
}

class VideoService : public ServiceTestBase {
protected:
    // The service with a video compressor that writes the prepared candidate.
    CompressionOutcome compressWith(const Path& url, const Bytes& candidate) {
        auto compressor = std::make_shared<FakeCompressor>(
            [&](const Path&, const Path& destination, CompressionLevel, CompressionEffort) {
                return writeCandidate(destination, candidate, std::nullopt);
            });
        CompressionService service(CodecRegistry{}, nullptr, compressor, makeFileReplacer(nullptr, disposer));
        return service
            .compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::standard, false,
                                  recorder.progress(), recorder.outcome())
            .at(0);
    }
};

TEST_F(VideoService, ACandidateWithoutTheAudioFailsAndAnIdenticalCopyIsAlreadyOptimal) {
    const Path url = dir / "movie.mp4";
    ASSERT_TRUE(media::test_tools::makeMovie(url, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));
    const Path silent = dir / "silent.mp4";
    ASSERT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error -i " +
                                            testing_support::shellQuoted(url) + " -an -c copy " +
                                            testing_support::shellQuoted(silent)));
    const Bytes original = testing_support::readFile(url);

    const auto lost = compressWith(url, testing_support::readFile(silent));
    EXPECT_EQ(lost.result, Result::failed(CompressionError::resultVideoChanged(url, "audio track was lost")))
        << described(lost.result);
    EXPECT_EQ(testing_support::readFile(url), original);

    const auto same = compressWith(url, original);
    EXPECT_EQ(same.result, Result::alreadyOptimal(static_cast<std::int64_t>(original.size())))
        << described(same.result);
    EXPECT_EQ(testing_support::readFile(url), original);
}

}  // namespace
}  // namespace zorvane
