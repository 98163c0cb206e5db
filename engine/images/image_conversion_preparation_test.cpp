/*
 * Tests prepare, init and commit of InPlaceImageConversion on files made at run time: a
 * photograph-like PNG generated once per suite and copied into each test's folder, and grayscale
 * TIFF scans at several densities. The cases cover which files get a suggestion, that the scratch
 * folder lasts as long as the last conversion sharing it, and that the TIFF route keeps
 * resolution. They also check that a commit places the JPEG with the source's permissions and time
 * and gives a working revert ticket, and that a failed commit leaves the folder as it was.
 * ScriptedDisposer lets each case choose how disposal behaves.
 */
#include "engine/images/image_conversion_preparation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <stdexcept>

#include "engine/files/revert.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/file_status.h"
#include "tests/support/fixture_cache.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Path = fs::path;

// A disposer run by the test: moves the file into a folder of its own, optionally leaving
// something else at its path, or refuses.
class ScriptedDisposer final : public OriginalDisposing {
public:
    // move renames the file into bin_; refuse throws before touching anything; moveAndReplace
    // renames and then writes a new file at the old path.
    enum class Mode { move, refuse, moveAndReplace };
    ScriptedDisposer(Path bin, Mode mode) : bin_(std::move(bin)), mode_(mode) {}

    std::optional<Path> dispose(const Path& url) override {
        // This message is what the refusal case expects to see inside disposalFailed.
        if (mode_ == Mode::refuse) throw std::runtime_error("the Trash is full");
        fs::create_directories(bin_);
        const Path to = bin_ / url.filename();
        fs::rename(url, to);
        // The newcomer has a different identity from the original, which sends commitBody into its
        // replacementFailed branch.
        if (mode_ == Mode::moveAndReplace) writeFile(url, std::string_view("someone else's file"));
        return to;
    }
    // Answers false for every path.
    bool isInTrash(const Path&) override { return false; }

private:
    Path bin_;
    Mode mode_;
};

class ImageConversionObject : public ::testing::Test {
protected:
    // A fixed seed gives the same picture on every run, so the cached file matches what the
    // arguments would make.
    static void SetUpTestSuite() {
        fixtures = new TempDir;
        // A photograph-like picture: smooth shapes with fine grain, tens of thousands of colours.
        ready = runCachedTool("convert", "-seed 7 -size 1000x800 plasma:fractal -depth 8",
                              *fixtures / "photo.png");
    }
    // A fixture that could not be made fails every test rather than skipping it.
    void SetUp() override { ASSERT_TRUE(ready); }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    // Each call copies the fixture under a new name, so no test changes the shared file.
    Path photo(const std::string& name) {
        const Path path = dir / name;
        fs::copy_file(*fixtures / "photo.png", path);
        return path;
    }
    // Every caller here takes the png route at the optimal level.
    std::shared_ptr<InPlaceImageConversion> prepared(const Path& source) {
        return InPlaceImageConversion::prepare(source, ImageFormat::png, CompressionLevel::optimal);
    }
    static std::set<std::string> namesIn(const Path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    static TempDir* fixtures;
    static bool ready;
    // Each test gets its own home and folder; the Trash disposer's destination lies under this
    // home, as the commit test checks.
    IsolatedHome home;
    TempDir dir;
};

TempDir* ImageConversionObject::fixtures = nullptr;
bool ImageConversionObject::ready = false;

// Also checks that nothing is written beside the source before a commit, and that the workspace
// outlives the first of two conversions sharing it.
TEST_F(ImageConversionObject, APhotographicPNGIsOfferedAsJPEG) {
    const Path source = photo("holiday.png");
    auto conversion = prepared(source);
    ASSERT_TRUE(conversion);
    EXPECT_EQ(conversion->source, source);
    EXPECT_EQ(conversion->destination, dir / "holiday.jpg");
    EXPECT_EQ(conversion->target, ImageFormat::jpeg);
    EXPECT_EQ(conversion->originalBytes, static_cast<std::int64_t>(fs::file_size(source)));
    EXPECT_EQ(conversion->newBytes, static_cast<std::int64_t>(fs::file_size(conversion->candidate())));
    EXPECT_LE(static_cast<double>(conversion->newBytes),
              0.8 * static_cast<double>(conversion->originalBytes));
    EXPECT_EQ(conversion->candidate().filename(), "holiday.jpg");
    EXPECT_EQ(ImageFormat::detectFile(conversion->candidate()), ImageFormat::jpeg);
    // Nothing beside the source but its scratch folder.
    EXPECT_FALSE(fs::exists(dir / "holiday.jpg"));

    // The folder goes with the last conversion that holds it.
    const Path workspace = conversion->candidate().parent_path();
    auto again = InPlaceImageConversion::init(*conversion);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->candidate(), conversion->candidate());
    EXPECT_EQ(again->newBytes, conversion->newBytes);
    // Releasing the first object leaves the candidate in place, because again still holds the
    // workspace.
    conversion.reset();
    EXPECT_TRUE(fs::exists(again->candidate()));
    again.reset();
    EXPECT_FALSE(fs::exists(workspace));
}

TEST_F(ImageConversionObject, WhichFilesGetNoSuggestion) {
    // An uppercase extension still fits; ".apng" fits no format; an existing taken.jpg blocks; and
    // a PNG asked for as tiff fails the extension check.
    EXPECT_TRUE(prepared(photo("CAPITALS.PNG")));
    EXPECT_FALSE(prepared(photo("moving.apng")));
    const Path taken = photo("taken.png");
    writeFile(dir / "taken.jpg", std::string_view("already here"));
    EXPECT_FALSE(prepared(taken));
    EXPECT_EQ(
        InPlaceImageConversion::prepare(photo("as-tiff.png"), ImageFormat::tiff, CompressionLevel::optimal),
        nullptr);
    // No scratch folder of a refused file stays behind.
    for (const auto& name : namesIn(dir.path())) EXPECT_FALSE(name.starts_with(".Brimvaler-")) << name;
}

// A scan at 300 dpi, the file the lossless suggestion is for, gets it: the PNG keeps the resolution,
// so the resolution check finds what it expects.
TEST_F(ImageConversionObject, AScanAt300DPIIsOfferedAsPNGAtItsResolution) {
    // Each density is converted on its own. 118.11 per centimetre, multiplied by 2.54, is 299.9994
    // dpi and must come back within the 0.0254 step.
    for (const auto& [density, units] : std::vector<std::pair<std::string, std::string>>{
             {"300", "PixelsPerInch"}, {"600", "PixelsPerInch"}, {"72", "PixelsPerInch"},
             // 300 dpi as scanners write it in centimetres: PNG stores whole pixels per metre.
             {"118.11", "PixelsPerCentimeter"}}) {
        SCOPED_TRACE(density + " " + units);
        const Path scan = dir / ("scan-" + density + ".tif");
        ASSERT_TRUE(runCachedTool("convert",
                                  "-size 900x600 xc:white -fill black -draw \"rectangle 60,60 500,90\" "
                                  "-draw \"rectangle 60,120 700,150\" -type Grayscale -depth 8 -compress none "
                                  "-units " + units + " -density " + density,
                                  scan));
        // The expectation is what the reader makes of the TIFF itself, so the centimetre case is
        // compared after the same conversion to dpi.
        const auto expected = imageResolution(scan);
        ASSERT_EQ(expected.size(), 2u);
        auto conversion = InPlaceImageConversion::prepare(scan, ImageFormat::tiff, CompressionLevel::optimal);
        ASSERT_TRUE(conversion);
        EXPECT_EQ(conversion->target, ImageFormat::png);
        const auto resolution = imageResolution(conversion->candidate());
        ASSERT_EQ(resolution.size(), 2u);
        // The 0.01 tolerance is tighter than the 0.0254 that sameResolution allows.
        EXPECT_NEAR(resolution[0], expected[0], 0.01);
        EXPECT_NEAR(resolution[1], expected[1], 0.01);
    }
}

TEST_F(ImageConversionObject, CommitPutsTheJPEGInPlaceAndTheTicketRevertsBoth) {
    const Path source = photo("holiday.png");
    ::chmod(source.c_str(), 0640);
    // A fixed modification time and the mode 0640 make the attribute copy visible on the JPEG.
    const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);
    const Bytes original = readFile(source);
    const auto conversion = prepared(source);
    ASSERT_TRUE(conversion);

    // Committing through the free function uses the real Trash disposer under the isolated home.
    const auto outcome = commitImageConversion(conversion);
    const Path jpeg = dir / "holiday.jpg";
    ASSERT_EQ(outcome.result,
              CompressionOutcome::Result::compressed(conversion->originalBytes, conversion->newBytes))
        << (outcome.result.error() ? outcome.result.error()->what() : "");
    EXPECT_EQ(outcome.url, jpeg);
    EXPECT_FALSE(outcome.pixelsUntouched);
    EXPECT_FALSE(outcome.conversion);
    EXPECT_FALSE(fs::exists(source));
    const auto status = platform::fs::statNoFollow(jpeg);
    EXPECT_EQ(status.permissions & 0777, 0640u);
    EXPECT_EQ(status.modified.tv_sec, 1'600'000'000);
    ASSERT_TRUE(outcome.revert);
    EXPECT_TRUE(outcome.revert->trashedURL.string().starts_with(home.dataHome().string()));
    EXPECT_EQ(readFile(outcome.revert->trashedURL), original);

    // Revert brings the original back to its path and removes the JPEG.
    revert(*outcome.revert);
    EXPECT_EQ(readFile(source), original);
    EXPECT_FALSE(fs::exists(jpeg));
    // A second commit of the same object finds its source changed.
    TrashDisposer trash;
    EXPECT_EQ(conversion->commit(trash).result.kind(), CompressionOutcome::Result::Case::failed);
}

TEST_F(ImageConversionObject, CommitFailuresLeaveTheFolderAsItWas) {
    {
        SCOPED_TRACE("edited after preparing");
        const Path source = photo("edited.png");
        const auto conversion = prepared(source);
        ASSERT_TRUE(conversion);
        auto bytes = readFile(source);
        // Flipping one bit of the last byte keeps the size the same, yet the commit still reports
        // sourceChanged.
        bytes.back() ^= 1;
        writeFile(source, bytes);
        ScriptedDisposer disposer(dir / "bin", ScriptedDisposer::Mode::move);
        EXPECT_EQ(conversion->commit(disposer).result,
                  CompressionOutcome::Result::failed(CompressionError::sourceChanged(source)));
        EXPECT_TRUE(fs::exists(source));
        EXPECT_FALSE(fs::exists(dir / "edited.jpg"));
        // The candidate stays in the workspace because the move never happened.
        EXPECT_TRUE(fs::exists(conversion->candidate()));
    }
    {
        SCOPED_TRACE("the Trash refuses");
        const Path source = photo("refused.png");
        const auto conversion = prepared(source);
        ASSERT_TRUE(conversion);
        ScriptedDisposer disposer(dir / "bin", ScriptedDisposer::Mode::refuse);
        EXPECT_EQ(conversion->commit(disposer).result,
                  CompressionOutcome::Result::failed(
                      CompressionError::disposalFailed(source, "the Trash is full")));
        EXPECT_TRUE(fs::exists(source));
        EXPECT_FALSE(fs::exists(dir / "refused.jpg"));
        // The candidate is back in the workspace after the placed file was moved back.
        EXPECT_TRUE(fs::exists(conversion->candidate()));
    }
    {
        SCOPED_TRACE("another file takes the source's path");
        const Path source = photo("taken.png");
        const auto conversion = prepared(source);
        ASSERT_TRUE(conversion);
        ScriptedDisposer disposer(dir / "bin", ScriptedDisposer::Mode::moveAndReplace);
        // The disposer moves the original to the bin and leaves a newcomer at its path.
        const auto outcome = conversion->commit(disposer);
        ASSERT_TRUE(outcome.result.error());
        const CompressionError& error = *outcome.result.error();
        EXPECT_EQ(error.kind(), CompressionError::Case::replacementFailed);
        // The error carries the location the disposer returned for the original.
        EXPECT_EQ(error.disposedOriginal(), dir / "bin" / "taken.png");
        EXPECT_TRUE(error.reason().starts_with("The original is preserved at " +
                                               (dir / "bin" / "taken.png").string()))
            << error.reason();
        // The converted file stays: the original is safe in the bin, the copy beside the newcomer.
        EXPECT_TRUE(fs::exists(dir / "taken.jpg"));
        EXPECT_TRUE(fs::exists(dir / "bin" / "taken.png"));
    }
}

}  // namespace
}  // namespace zorvane
