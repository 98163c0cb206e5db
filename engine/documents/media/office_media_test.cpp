#include "engine/documents/media/office_media.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/media/media_test_tools.h"
#include "platform/image/color_space.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using platform::image::AlphaInfo;
using platform::image::Image;
using testing_support::uniformImage;

TEST(OfficeMediaIsOpaque, AnImageThatCannotBeDrawnIsInvalidMedia) {
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}}) {
        EXPECT_THROW(OfficeMedia::isOpaque(uniformImage(width, height, 8, 4, AlphaInfo::last)),
                     OfficeMedia::Failure);
    }
    auto rgba = uniformImage(2, 2, 8, 4, AlphaInfo::last);
    EXPECT_TRUE(OfficeMedia::isOpaque(rgba));
    rgba.data[3] = 0;
    EXPECT_FALSE(OfficeMedia::isOpaque(rgba));
}

// ---- compareMedia

using Bytes = std::vector<std::uint8_t>;
using testing_support::runCommand;
using testing_support::shellQuoted;

// Whether compareMedia accepts the candidate; a refusal must be invalidMedia.
bool accepts(const Bytes& original, const Bytes& candidate) {
    try {
        OfficeMedia::compareMedia(original, candidate);
        return true;
    } catch (const OfficeMedia::Failure& failure) {
        EXPECT_EQ(failure.kind(), OfficeMedia::Failure::Case::invalidMedia);
        return false;
    }
}

// Passes are remembered by the bytes of both sides: a pair that passed says nothing of another
// candidate for the same original, of the same candidate for another original, or of the two
// swapped.
TEST(OfficeMediaCompare, APairThatPassedVouchesOnlyForItsOwnBytes) {
    testing_support::TempDir dir;
    const auto at = [&](const char* name) { return shellQuoted(dir / name); };
    ASSERT_TRUE(runCommand(
        "convert -size 16x16 gradient:red-blue PNG24:" + at("rgb.png") + " && convert " + at("rgb.png") +
        " -alpha set PNG32:" + at("opaque.png") + " && convert " + at("rgb.png") +
        " -alpha set -fill 'rgba(255,0,0,0.5)' -draw 'color 5,5 point' PNG32:" + at("translucent.png") +
        " && convert -size 17x16 gradient:red-blue PNG32:" + at("wider.png")));
    const auto rgb = testing_support::readFile(dir / "rgb.png");
    const auto opaque = testing_support::readFile(dir / "opaque.png");
    const auto translucent = testing_support::readFile(dir / "translucent.png");
    const auto wider = testing_support::readFile(dir / "wider.png");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(accepts(rgb, opaque));
        EXPECT_TRUE(accepts(translucent, translucent));
        EXPECT_FALSE(accepts(rgb, translucent));
        EXPECT_FALSE(accepts(translucent, opaque));
        EXPECT_FALSE(accepts(opaque, wider));
        EXPECT_FALSE(accepts(wider, opaque));
    }
}

TEST(OfficeMediaCompare, PicturesMustKeepFormatFramesSizeOpacityColourAndOrientation) {
    testing_support::TempDir dir;
    const auto p3 = platform::image::ColorSpace::displayP3();
    ASSERT_TRUE(p3 && p3->iccData());
    testing_support::writeFile(dir / "p3.icc", *p3->iccData());
    const auto at = [&](const char* name) { return shellQuoted(dir / name); };
    ASSERT_TRUE(runCommand(
        "convert -size 16x16 gradient:red-blue PNG24:" + at("rgb.png") + " && convert " + at("rgb.png") +
        " -alpha set PNG32:" + at("opaque-rgba.png") + " && convert " + at("rgb.png") +
        " -alpha set -fill 'rgba(255,0,0,0.5)' -draw 'color 5,5 point' PNG32:" + at("translucent.png") +
        " && convert " + at("rgb.png") + " PNG8:" + at("indexed.png") + " && convert " + at("rgb.png") +
        " -profile " + at("p3.icc") + " PNG24:" + at("profiled.png") +
        " && convert -size 17x16 gradient:red-blue PNG24:" + at("wider.png") + " && convert " +
        at("rgb.png") + " " + at("photo.jpg") + " && exiftool -q -n -Orientation=1 -o " + at("upright.jpg") +
        " " + at("photo.jpg") + " && exiftool -q -n -Orientation=6 -o " + at("turned.jpg") + " " +
        at("photo.jpg") + " && convert -delay 10 -size 8x8 xc:red xc:blue xc:green " + at("three.gif") +
        " && convert -delay 10 -size 8x8 xc:red xc:blue " + at("two.gif")));
    const auto read = [&](const char* name) { return testing_support::readFile(dir / name); };

    const struct {
        const char* original;
        const char* candidate;
        bool accepted;
    } cases[] = {
        {"rgb.png", "rgb.png", true},           {"rgb.png", "photo.jpg", false},  // a PNG that became a JPEG
        {"three.gif", "two.gif", false},                                          // one frame short
        {"three.gif", "three.gif", true},                                         //
        {"opaque-rgba.png", "rgb.png", true},    // an alpha channel that is opaque everywhere
        {"translucent.png", "rgb.png", false},   // one translucent pixel
        {"profiled.png", "rgb.png", false},      // the profile dropped
        {"profiled.png", "profiled.png", true},  //
        {"indexed.png", "rgb.png", true},        // a palette over RGB
        {"rgb.png", "wider.png", false},         //
        {"photo.jpg", "upright.jpg", true},      // no orientation is orientation 1
        {"photo.jpg", "turned.jpg", false},      //
    };
    for (const auto& c : cases)
        EXPECT_EQ(accepts(read(c.original), read(c.candidate)), c.accepted)
            << c.original << " / " << c.candidate;
}

TEST(OfficeMediaCompare, AFrameThatCannotBeDecodedWithinTheBudgetIsRefused) {
    using namespace testing_support;
    // Only the header claims the size: the budget refuses the frame before any pixel is allocated.
    const Bytes claimed = pngFile({pngHeader(200'000, 200'000, 8, 6),
                                   pngChunk("IDAT", pngImageData(Bytes(5), 5)), pngChunk("IEND", {})});
    EXPECT_FALSE(accepts(claimed, claimed));

    const Bytes rgba(4 * 4 * 4, 0xFF);
    const Bytes whole =
        pngFile({pngHeader(4, 4, 8, 6), pngChunk("IDAT", pngImageData(rgba, 16)), pngChunk("IEND", {})});
    Bytes cut = pngImageData(rgba, 16);
    cut.resize(cut.size() / 2);
    const Bytes damaged = pngFile({pngHeader(4, 4, 8, 6), pngChunk("IDAT", cut), pngChunk("IEND", {})});
    EXPECT_TRUE(accepts(whole, whole));
    EXPECT_FALSE(accepts(whole, damaged));
    EXPECT_FALSE(accepts(testing_support::bytesOf("neither a picture nor a video"), whole));
}

TEST(OfficeMediaCompare, VideosOfAnotherContainerAreRefusedUninspectedAndNoFolderIsLeft) {
    testing_support::TempDir temporary;
    testing_support::ScopedEnvVar tmp("TMPDIR", temporary.path().string());
    const Bytes mov = testing_support::ftypBox("qt  ");
    const Bytes mp4 = testing_support::ftypBox("isom");
    EXPECT_FALSE(accepts(mov, mp4));
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));

    // Videos of one container are inspected; the folder goes whatever the inspection says.
    EXPECT_ANY_THROW(OfficeMedia::compareMedia(mp4, mp4));
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST(OfficeMediaCompare, AMovieMatchesItselfAndNotACopyWithoutItsAudio) {
    testing_support::TempDir folder;
    const auto movie = folder.path() / "movie.mp4";
    ASSERT_TRUE(media::test_tools::makeMovie(movie, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));
    const auto silent = folder.path() / "silent.mp4";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(movie) + " -an -c copy " +
                           shellQuoted(silent)));
    const auto original = testing_support::readFile(movie);
    EXPECT_TRUE(accepts(original, original));
    EXPECT_FALSE(accepts(original, testing_support::readFile(silent)));
}

}  // namespace
}  // namespace zorvane
