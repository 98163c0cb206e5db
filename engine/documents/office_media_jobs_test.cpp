/*
 * Tests the Office compressor's media pass. Each test writes a DOCX of chosen members into a
 * temporary directory, inspects and opens it, and runs recompressMedia with fake table codecs that
 * record every call in a shared log. The fixture's run hands back the finished image jobs and the
 * video jobs the pass leaves to its caller. The tests check job counts, scratch file names and
 * contents, effort selection, which outputs become candidates, and how many codec calls run at
 * once. Tests that loop replace log before each run, so calls from earlier cases are not counted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/documents/office_compressor.h"
#include "engine/documents/office_media_test_tools.h"
#include "engine/documents/office_validation.h"
#include "engine/files/file_version.h"
#include "engine/formats/documents/office_test_tools.h"
#include "platform/crypto/digest.h"
#include "platform/image/image_source.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using office_media_test::CodecLog;
using office_media_test::pictures;
using office_test::Members;
using Bytes = std::vector<std::uint8_t>;
using Finished = OfficeCompressor::Finished;

// Content types for the pictures and videos of the test documents.
constexpr std::string_view kJobMediaTypes =
    R"(<Default Extension="jpg" ContentType="image/jpeg"/><Default Extension="gif" ContentType="image/gif"/>)"
    R"(<Default Extension="mp4" ContentType="video/mp4"/>)"
    R"(<Override PartName="/word/media/picture" ContentType="image/png"/>)";

// Wraps the members in a Word package with the main document part and the content types above, so
// .jpg, .gif and .mp4 members and the extensionless word/media/picture each have a content type.
Members jobDocx(Members media) {
    return office_test::openXML(office_test::kWordMain, "word/document.xml", std::move(media), kJobMediaTypes);
}

// A 1 × 1 PNG of one grey value, for members that must differ.
Bytes grey(std::uint8_t value) {
    using namespace testing_support;
    // A 1 × 1, 8-bit greyscale image (colour type 0) holding one pixel value. Its bytes have no
    // entry in the table registry, so a codec records the call and then declines.
    return pngFile({pngHeader(1, 1, 8, 0), pngChunk("IDAT", pngImageData({value}, 1)), pngChunk("IEND", {})});
}

class MediaJobs : public ::testing::Test {
protected:
    // Scratch root; each run overwrites letter.docx and reuses dir/jobs for the job files.
    testing_support::TempDir dir;
    // Shared with every codec of a registry built from it. Reassigning the pointer gives
    // registries built later a fresh log, while a registry built earlier keeps the old one.
    std::shared_ptr<CodecLog> log = std::make_shared<CodecLog>();

    // finished holds the image jobs with their outcomes; videoJobs holds the video jobs the pass
    // returns without running.
    struct Pass {
        std::vector<Finished> finished;
        std::vector<OfficeCompressor::Job> videoJobs;
    };

    // The media pass over a DOCX of these members, its jobs in dir/jobs.
    Pass run(const Members& members, const CodecRegistry& registry, OfficeResourceMarker::Levels levels = {},
             CompressionLevel level = CompressionLevel::optimal, int width = 4,
             CompressionEffort effort = CompressionEffort::maximum) {
        const auto document = dir / "letter.docx";
        office_test::writeZip(document, jobDocx(members));
        const auto descriptor = OfficeInspector::inspect(document, OfficeFormat::docx);
        const auto container = OfficeContainer::open(document);
        fs::create_directories(dir / "jobs");
        // The video encoder always declines, so no test here depends on encoding a video.
        const OfficeCompressor compressor(registry, [](const fs::path&, const fs::path&, CompressionLevel) {
            return CodecOutput::declined(CodecDeclineReason::unsupportedVideoCodec());
        });
        Pass pass;
        platform::ThrowingTaskGroup<Finished> group;
        // width bounds how many codec calls run at once, as the last test checks against the log's
        // mostRunning.
        compressor.recompressMedia(group, descriptor, levels, level, container, dir / "jobs", effort, width,
                                   pass.finished, pass.videoJobs);
        return pass;
    }
    Pass run(const Members& members, OfficeResourceMarker::Levels levels = {},
             CompressionLevel level = CompressionLevel::optimal) {
        // Builds a new table registry on the current log, so reassigning log before this call
        // takes effect.
        return run(members, office_media_test::tableRegistry(log), std::move(levels), level);
    }
};

// With no media member there are no image jobs, no video jobs and no codec calls.
TEST_F(MediaJobs, NoMediaGivesTwoEmptyLists) {
    const auto pass = run({{"docProps/app.xml", office_test::bytesOf("<Properties/>")}});
    EXPECT_TRUE(pass.finished.empty());
    EXPECT_TRUE(pass.videoJobs.empty());
    EXPECT_TRUE(log->snapshot().empty());
}

// Two members with equal bytes share one digest. They are still two jobs unless levels records
// that digest at a level at least as hard as the requested one. Traced: nothing recorded gives 2;
// optimal recorded, optimal requested gives 0; hard recorded, optimal requested gives 0; optimal
// recorded, hard requested gives 2.
TEST_F(MediaJobs, EqualMembersAreTwoJobsUnlessTheirDigestIsRecordedAtTheLevel) {
    const auto& p = pictures();
    const Members twins{{"word/media/a.png", p.largePNG}, {"word/media/b.png", p.largePNG}};
    const std::string digest = sha256HexString(platform::crypto::Sha256::of(p.largePNG));
    using L = CompressionLevel;
    const struct {
        std::optional<L> recorded;
        L requested;
        std::size_t jobs;
    } cases[] = {{std::nullopt, L::optimal, 2},
                 {L::optimal, L::optimal, 0},
                 {L::hard, L::optimal, 0},
                 {L::optimal, L::hard, 2}};
    for (const auto& c : cases) {
        // A fresh log per case, so the call count matches this case's job count.
        log = std::make_shared<CodecLog>();
        OfficeResourceMarker::Levels levels;
        if (c.recorded) levels[digest] = *c.recorded;
        const auto pass = run(twins, levels, c.requested);
        ASSERT_EQ(pass.finished.size(), c.jobs);
        EXPECT_EQ(log->snapshot().size(), c.jobs);
        for (const auto& finished : pass.finished) {
            EXPECT_TRUE(finished.candidate.has_value());
            EXPECT_EQ(testing_support::readFile(finished.job.output), p.smallPNG);
            // The message states the expectation: a job's content is released once the job ends.
            EXPECT_TRUE(finished.job.content.empty()) << "released when the job ended";
        }
    }
    // Every kind of metadata is kept inside documents, and a small PNG keeps maximum effort.
    const auto calls = log->snapshot();
    // The log holds only the last case's calls, which is the first case in the table that has jobs
    // at all.
    ASSERT_FALSE(calls.empty());
    // keptEveryMetadata is true when the codec received a default-constructed MetadataPolicy.
    EXPECT_TRUE(calls[0].keptEveryMetadata);
    EXPECT_EQ(calls[0].effort, CompressionEffort::maximum);
}

// The extensionless member gets scratch names ending in a dot, while the JPEG keeps .jpg. Input
// and output are distinct files in dir/jobs.
TEST_F(MediaJobs, ScratchFilesAreFreshNamesWithTheMembersExtension) {
    const auto& p = pictures();
    auto pass = run({{"word/media/picture", p.largePNG}, {"word/media/photo.jpg", p.largeJPEG}});
    ASSERT_EQ(pass.finished.size(), 2u);
    // After sortFinished the JPEG job is at index 0, as the indexing below assumes.
    OfficeCompressor::sortFinished(pass.finished);
    const auto& photo = pass.finished[0].job;
    const auto& picture = pass.finished[1].job;
    EXPECT_EQ(picture.name, "word/media/picture");
    EXPECT_TRUE(picture.input.string().ends_with(".") && picture.output.string().ends_with("."));
    EXPECT_EQ(photo.input.extension(), ".jpg");
    EXPECT_NE(photo.input, photo.output);
    EXPECT_EQ(photo.input.parent_path(), dir / "jobs");
    // The input is gone; the output holds the candidate.
    EXPECT_FALSE(fs::exists(photo.input));
    EXPECT_EQ(testing_support::readFile(photo.output), p.smallJPEG);
    ASSERT_TRUE(pass.finished[0].candidate.has_value());
    // The candidate's digest is the SHA-256 of the output bytes; its resource comes from
    // IWorkArchive::sha1Digest of the old and new bytes.
    EXPECT_EQ(pass.finished[0].candidate->digest, platform::crypto::Sha256::of(p.smallJPEG));
    EXPECT_EQ(pass.finished[0].candidate->resource, IWorkArchive::sha1Digest(p.largeJPEG, p.smallJPEG));
}

// The animated GIF and the APNG cause no codec call and no finished job. The MP4, only an ftyp
// box, becomes the single video job.
TEST_F(MediaJobs, AnimationsAndVideosGetNoImageJob) {
    const auto pass = run({{"word/media/moving.gif", pictures().animatedGIF},
                           {"word/media/moving.png", testing_support::sampleAPNG()},
                           {"word/media/clip.mp4", testing_support::ftypBox("isom")}});
    EXPECT_TRUE(log->snapshot().empty());
    EXPECT_TRUE(pass.finished.empty());
    ASSERT_EQ(pass.videoJobs.size(), 1u);
    EXPECT_EQ(pass.videoJobs[0].name, "word/media/clip.mp4");
}

// Maximum effort drops to standard only for a PNG at optimal above a million pixels. 1000 × 1000 =
// 1,000,000 keeps maximum, while 1001 × 1000 = 1,001,000 becomes standard. At hard, or for JPEG,
// maximum stays, and a requested standard stays standard.
TEST_F(MediaJobs, MaximumEffortOnPNGAtOptimalStopsAboveAMillionPixels) {
    using namespace testing_support;
    using E = CompressionEffort;
    using L = CompressionLevel;
    // The header claims the size, but IDAT holds only four bytes of data, so the tested size is
    // the one the header states.
    const auto claimed = [](std::uint32_t width, std::uint32_t height) {
        return platform::image::ImageSource::createWithData(
            pngFile({pngHeader(width, height, 8, 2), pngChunk("IDAT", pngImageData(Bytes(4), 4)),
                     pngChunk("IEND", {})}),
            {});
    };
    const auto million = claimed(1000, 1000);
    const auto more = claimed(1001, 1000);
    ASSERT_TRUE(million && more);
    const struct {
        ImageFormat format;
        const platform::image::ImageSource& source;
        L level;
        E effort;
        E expected;
    } cases[] = {
        {ImageFormat::png, *million, L::optimal, E::maximum, E::maximum},
        {ImageFormat::png, *more, L::optimal, E::maximum, E::standard},
        {ImageFormat::png, *million, L::hard, E::maximum, E::maximum},
        {ImageFormat::png, *more, L::hard, E::maximum, E::maximum},
        {ImageFormat::png, *more, L::optimal, E::standard, E::standard},
        {ImageFormat::jpeg, *more, L::optimal, E::maximum, E::maximum},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OfficeCompressor::memberEffort(c.format, c.source, c.level, c.effort), c.expected);
}

TEST_F(MediaJobs, OutputsThatAreNotSmallerOrNotTheSamePictureAreNoCandidates) {
    const auto& p = pictures();
    const Members one{{"word/media/a.png", p.largePNG}};
    // Exactly as large: no candidate, and its output is removed.
    auto pass = run(one, office_media_test::tableRegistry(log, {}, {{p.largePNG, p.largePNG}}));
    ASSERT_EQ(pass.finished.size(), 1u);
    EXPECT_EQ(pass.finished[0].candidate, std::nullopt);
    // The empty jobs directory shows that both the removed input and the rejected output are gone.
    EXPECT_TRUE(fs::is_empty(dir / "jobs"));

    // Smaller but another format: the whole pass fails.
    try {
        // The output is smaller but is a JPEG for a PNG member, so run must throw an invalidMedia
        // failure instead of returning.
        run(one, office_media_test::tableRegistry(log, {}, {{p.largePNG, p.smallJPEG}}));
        ADD_FAILURE() << "a JPEG stood in for a PNG";
    } catch (const OfficeInspector::Failure& failure) {
        EXPECT_EQ(failure.kind(), OfficeInspector::Failure::Case::invalidMedia);
    }
}

// Members are listed as c, a, d, b. With width 1 the calls must come as a, b, c, d, which the grey
// values 1 to 4 reveal. With width 2 only the bound on simultaneous calls is checked.
TEST_F(MediaJobs, NoMoreThanWidthJobsRunAndWidthOneRunsThemInNameOrder) {
    const Members members{{"word/media/c.png", grey(3)},
                          {"word/media/a.png", grey(1)},
                          {"word/media/d.png", grey(4)},
                          {"word/media/b.png", grey(2)}};
    for (const int width : {1, 2}) {
        log = std::make_shared<CodecLog>();
        run(members, office_media_test::tableRegistry(log), {}, CompressionLevel::optimal, width);
        const auto calls = log->snapshot();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_LE(log->mostRunning, width);
        if (width == 1) {
            for (std::size_t i = 0; i < calls.size(); ++i)
                EXPECT_EQ(calls[i].input, grey(static_cast<std::uint8_t>(i + 1)));
        }
    }
}

}  // namespace
}  // namespace zorvane
