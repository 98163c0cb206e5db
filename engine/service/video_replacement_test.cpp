// The file replacer's video entry with the production checks: no video can be described yet, so
// every original is kept, whatever the candidate.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/service/file_replacer_factory.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

TEST(VideoReplacement, TheProductionReplacerKeepsEveryVideoOriginal) {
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

}  // namespace
}  // namespace zorvane
