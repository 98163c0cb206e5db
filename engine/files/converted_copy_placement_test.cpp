/*
 * Tests the placement and commit of converted copies in temporary folders, using a fake
 * file-system environment installed for each fixture's lifetime and, where available, real FUSE
 * drives. ConvertedCopyPlacementTest writes a new numbered converted file for every place call, so
 * a placed copy can be told apart by its contents. CommitConvertedCopyTest prepares a source with
 * permissions, an extended attribute and a scratch folder, then checks success, the ExportFailure
 * value of each failure and that the folder can commit again afterwards. The last test maps each
 * kind of thrown exception through exportOutcome.
 */
#include "engine/files/converted_copy_placement.h"

#include <gtest/gtest.h>

#include <set>
#include <stop_token>
#include <string>
#include <system_error>

#include "engine/files/file_run.h"
#include "engine/files/scratch_directory.h"
#include "engine/vocabulary/compression_outcome.h"
#include "platform/fs/environment.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/file_operations.h"
#include "platform/fs/file_status.h"
#include "platform/runtime/task_context.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::bytesOf;
using testing_support::FakeEnvironment;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

std::string repeat(std::string_view unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

class ConvertedCopyPlacementTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir scratch;
    FakeEnvironment environment;
    // Makes file operations use environment while the fixture lives. Being declared after
    // environment, it is built after it and destroyed before it.
    platform::fs::ScopedEnvironment scope{environment};

    fs::path place(const std::string& sourceName, std::string_view extension = "jpg") {
        const auto source = dir / sourceName;
        // A name too long for the file system names a source that cannot exist; a stand-in gives
        // its version.
        const auto versioned = sourceName.size() > 255 ? dir / "stand-in" : source;
        // The source is written only once per name, so repeated place calls for the same source
        // reuse it and its version.
        if (!fs::exists(versioned)) writeFile(versioned, "source");
        // made counts the calls, so each converted file holds "copy N" and a placed copy shows
        // which call made it.
        const auto converted = scratch / ("converted-" + std::to_string(++made));
        writeFile(converted, "copy " + std::to_string(made));
        return placeConvertedCopy(converted, source, extension, FileVersion::capture(versioned));
    }

    int made = 0;
};

TEST_F(ConvertedCopyPlacementTest, TakesTheFirstFreeNumberedNameAndNeverOverwrites) {
    writeFile(dir / "Photo.jpg", "already there");
    // Photo.jpg is taken, so the first copy gets number 2 and the next gets 3, while the existing
    // file keeps its contents.
    EXPECT_EQ(place("Photo.png"), dir / "Photo 2.jpg");
    EXPECT_EQ(place("Photo.png"), dir / "Photo 3.jpg");
    EXPECT_EQ(readFile(dir / "Photo.jpg"), bytesOf("already there"));
    EXPECT_EQ(readFile(dir / "Photo 2.jpg"), bytesOf("copy 1"));
    EXPECT_EQ(readFile(dir / "Photo 3.jpg"), bytesOf("copy 2"));

    // A folder under the first name counts as taken too, and it stays a folder.
    fs::create_directory(dir / "Shot.jpg");
    EXPECT_EQ(place("Shot.tiff"), dir / "Shot 2.jpg");
    EXPECT_TRUE(fs::is_directory(dir / "Shot.jpg"));

    // A source without an extension still gets its base name plus the new extension.
    EXPECT_EQ(place("Notes", "png"), dir / "Notes.png");
}

TEST_F(ConvertedCopyPlacementTest, ALongBaseNameIsCutByWholeGraphemesKeepingTheExtension) {
    // Each unit is repeated until the base alone is too long for the 255-byte limit. Each unit is
    // taken as one grapheme, so a cut inside one would leave a kept length that is not a multiple
    // of its size.
    const std::string accented = "e\xCC\x81";
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        std::string unit;
        int count;
    };
    for (const auto& [unit, count] : {Case{accented, 100}, Case{family, 20}}) {
        const std::string base = repeat(unit, count);
        // The second pass meets the name taken by the first pass, so the longer suffix " 2.jpg"
        // leaves less room and more of the base is cut.
        for (const char* expectedSuffix : {".jpg", " 2.jpg"}) {
            const auto placed = place(base + ".png");
            const std::string name = placed.filename().string();
            ASSERT_TRUE(name.ends_with(expectedSuffix)) << name;
            const std::string kept = name.substr(0, name.size() - std::string_view(expectedSuffix).size());
            EXPECT_LE(name.size(), 255u);
            // If one more unit had fitted, name.size() + unit.size() would be at most 255, so this
            // check fails on a cut that is too short.
            EXPECT_GT(name.size() + unit.size(), 255u);  // no whole grapheme more would have fitted
            EXPECT_EQ(kept.size() % unit.size(), 0u);
            EXPECT_TRUE(base.starts_with(kept));
        }
    }
}

TEST_F(ConvertedCopyPlacementTest, TheCopyTakesTheSourcesHiddenFlag) {
    writeFile(dir / "secret.png", "source");
    environment.setHidden(dir / "secret.png", true);
    const auto hidden = place("secret.png");
    EXPECT_EQ(environment.hiddenFlag(hidden), true);

    // Writes are counted after the hidden copy, so placing a copy of a source with no hidden flag
    // must not write the flag at all.
    const int writes = environment.hiddenFlagWrites();
    const auto visible = place("plain.png");
    EXPECT_EQ(environment.hiddenFlag(visible), false);
    EXPECT_EQ(environment.hiddenFlagWrites(), writes);
}

TEST_F(ConvertedCopyPlacementTest, AStoppedFilePlacesNothing) {
    writeFile(dir / "Photo.png", "source");
    const auto version = FileVersion::capture(dir / "Photo.png");
    writeFile(scratch / "converted", "copy");

    auto run = std::make_shared<FileRun>();
    // A run settled as cancelled can no longer claim its commit, so placement throws before moving
    // anything.
    run->settleIfRunning(CompressionOutcome::cancelledOutcome(dir / "Photo.png"));
    EXPECT_THROW(
        FileRun::current().withValue(
            run,
            [&] { return placeConvertedCopy(scratch / "converted", dir / "Photo.png", "jpg", version); }),
        platform::Cancelled);

    std::stop_source stop;
    stop.request_stop();
    {
        // No current run is set here, so only the requested stop refuses the placement.
        platform::StopTokenScope cancelled(stop.get_token());
        EXPECT_THROW(placeConvertedCopy(scratch / "converted", dir / "Photo.png", "jpg", version),
                     platform::Cancelled);
    }
    EXPECT_FALSE(fs::exists(dir / "Photo.jpg"));
    // Both refusals left the converted file in scratch, so the last part can still move it.
    EXPECT_TRUE(fs::exists(scratch / "converted"));

    // A running file's placement claims its commit: a later stop no longer settles it.
    auto running = std::make_shared<FileRun>();
    FileRun::current().withValue(running, [&] {
        return placeConvertedCopy(scratch / "converted", dir / "Photo.png", "jpg", version);
    });
    // A successful claim moves the run into committing, the state a later stop cannot settle.
    EXPECT_EQ(running->state(), FileRun::State::committing);
    EXPECT_TRUE(fs::exists(dir / "Photo.jpg"));
}

// FUSE drives refuse the no-replace flag; with hard links the copy gets its name by a link, without
// them by a file made exclusively. Either way a taken name, a folder, or a file that appears at the
// very moment is never replaced.
TEST_F(ConvertedCopyPlacementTest, ADriveThatRefusesTheNoReplaceFlagStillPlacesAndNumbersAndNeverReplaces) {
    using Renaming = FakeEnvironment::Renaming;
    struct Case {
        const char* name;
        Renaming renaming;
    };
    std::set<std::string> expected;
    for (const auto& [name, renaming] :
         {Case{"Linked", Renaming::refusesFlag}, Case{"Copied", Renaming::refusesFlagAndLinks}}) {
        SCOPED_TRACE(name);
        const std::string base = name;
        // refusesFlag makes the fake environment refuse the no-replace rename; refusesFlagAndLinks
        // also refuses hard links.
        environment.setRenaming(renaming);
        int links = 0;
        // The hook runs before each link attempt and counts it. For the Late name it first writes
        // a file, so the placement meets a name taken at that very instant.
        environment.setBeforeHardLink([&](const fs::path& link) {
            ++links;
            // Someone saves a file under the free name the placement is about to take.
            if (link == dir / (base + " Late.jpg")) writeFile(link, "saved at that moment");
        });

        EXPECT_EQ(place(base + ".png"), dir / (base + ".jpg"));
        EXPECT_EQ(place(base + ".png"), dir / (base + " 2.jpg"));
        fs::create_directory(dir / (base + " Shot.jpg"));
        EXPECT_EQ(place(base + " Shot.tiff"), dir / (base + " Shot 2.jpg"));
        EXPECT_TRUE(fs::is_empty(dir / (base + " Shot.jpg")));
        // The late file takes "Late.jpg" just before the copy's attempt, so the copy moves on to
        // number 2.
        EXPECT_EQ(place(base + " Late.png"), dir / (base + " Late 2.jpg"));
        EXPECT_EQ(readFile(dir / (base + " Late.jpg")), bytesOf("saved at that moment"));
        EXPECT_EQ(readFile(dir / (base + " Late 2.jpg")), bytesOf("copy " + std::to_string(made)));
        // At least one link attempt for each of the four placements above.
        EXPECT_GE(links, 4);

        // What a rename keeps of the file, the moved one keeps too.
        const auto converted = scratch / "dated";
        writeFile(converted, "dated copy");
        // The mode 0640, a fixed modification time and an extended attribute on the scratch file
        // must all survive the fallback move.
        fs::permissions(converted, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const timespec dated{1'234'567'890, 123'456'789};
        ASSERT_EQ(platform::fs::setModificationDateNoFollow(converted, dated), 0);
        ASSERT_EQ(platform::fs::writeExtendedAttribute("user.caption", bytesOf("sunset"), converted), 0);
        const auto placed = placeConvertedCopy(converted, dir / (base + " Dated.png"), "jpg",
                                               FileVersion::capture(dir / (base + ".png")));
        const auto status = platform::fs::statNoFollow(placed);
        EXPECT_EQ(status.permissions, 0640U);
        EXPECT_EQ(status.modified.tv_sec, dated.tv_sec);
        EXPECT_EQ(status.modified.tv_nsec, dated.tv_nsec);
        EXPECT_EQ(platform::fs::readExtendedAttribute("user.caption", placed), bytesOf("sunset"));

        // Every fallback placement left nothing behind in the scratch folder.
        EXPECT_TRUE(fs::is_empty(scratch.path()));
        // A trailing slash marks a folder in treeOf's listing.
        for (const char* left : {".png", ".jpg", " 2.jpg", " Shot.jpg/", " Shot 2.jpg", " Shot.tiff",
                                 " Late.png", " Late.jpg", " Late 2.jpg", " Dated.jpg"}) {
            expected.insert(base + left);
        }
        // Clears the hook so the next case starts without one.
        environment.setBeforeHardLink({});
    }
    // Nothing half made is left anywhere.
    EXPECT_EQ(testing_support::treeOf(dir.path()), expected);
}

// A folder cannot take a new name without a rename: on such a drive it stays where it is.
TEST_F(ConvertedCopyPlacementTest, AFolderStaysWhereItIsOnADriveThatRefusesTheFlag) {
    // Without the no-replace rename a folder cannot be moved, and the call refuses with
    // invalid_argument instead of trying another way.
    environment.setRenaming(FakeEnvironment::Renaming::refusesFlag);
    fs::create_directory(scratch / "package");
    try {
        moveItemExclusively(scratch / "package", dir / "package");
        ADD_FAILURE() << "moved";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::invalid_argument);
    }
    EXPECT_TRUE(fs::is_directory(scratch / "package"));
    EXPECT_FALSE(fs::exists(dir / "package"));
}

// Real drives as Debian mounts them: the whole commit of a converted copy, from its scratch folder
// beside the source to its free name, and nothing else left on the drive.
TEST(ConvertedCopyOnFuseDrives, ACopyIsPlacedAndNumberedAndNothingIsLeftOnTheDrive) {
    using Kind = testing_support::ScopedFuseDrive::Kind;
    for (const Kind kind : {Kind::ntfs, Kind::exfat, Kind::fat}) {
        SCOPED_TRACE(testing_support::nameOf(kind));
        BRIMVALER_FUSE_DRIVE_OR_SKIP(drive, kind);
        const auto folder = *drive / "Photos";
        fs::create_directory(folder);
        const auto source = folder / "Photo.png";
        writeFile(source, "source");
        writeFile(folder / "Photo.jpg", "already there");
        const auto version = FileVersion::capture(source);
        // Photo.jpg already exists, so the two runs place Photo 2.jpg and then Photo 3.jpg.
        for (const char* expected : {"Photo 2.jpg", "Photo 3.jpg"}) {
            const auto outcome =
                writeConvertedCopy(source, version, "export.jpg", "jpg", [&](const fs::path& candidate) {
                    writeFile(candidate, std::string("converted into ") + expected);
                    // The size returned here is what writeConvertedCopy reports as the converted
                    // bytes.
                    return convertedCopySize(candidate);
                });
            ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
                << outcome.result.caseName() << " "
                << (outcome.result.error() ? outcome.result.error()->what() : std::string());
            EXPECT_EQ(outcome.result.destination(), folder / expected);
            EXPECT_EQ(readFile(folder / expected), bytesOf(std::string("converted into ") + expected));
        }
        // A file saved under the free name at the very moment the copy is about to take it stays.
        {
            // A fake environment only for this placement. Its hook saves a file as Photo 4.jpg
            // just before the link, so the copy goes on to Photo 5.jpg.
            FakeEnvironment environment;
            environment.setBeforeHardLink([&](const fs::path& link) {
                if (link == folder / "Photo 4.jpg") writeFile(link, "saved at that moment");
            });
            const platform::fs::ScopedEnvironment scope(environment);
            const auto outcome =
                writeConvertedCopy(source, version, "export.jpg", "jpg", [&](const fs::path& candidate) {
                    writeFile(candidate, "converted last");
                    return convertedCopySize(candidate);
                });
            EXPECT_EQ(outcome.result.destination(), folder / "Photo 5.jpg");
        }
        EXPECT_EQ(readFile(folder / "Photo 4.jpg"), bytesOf("saved at that moment"));
        EXPECT_EQ(readFile(folder / "Photo 5.jpg"), bytesOf("converted last"));
        EXPECT_EQ(readFile(folder / "Photo.jpg"), bytesOf("already there"));
        EXPECT_EQ(readFile(source), bytesOf("source"));
        // Only the source and the placed copies remain, so every scratch folder made on the drive
        // is gone.
        EXPECT_EQ(
            testing_support::treeOf(drive->path()),
            (std::set<std::string>{"Photos/", "Photos/Photo.png", "Photos/Photo.jpg", "Photos/Photo 2.jpg",
                                   "Photos/Photo 3.jpg", "Photos/Photo 4.jpg", "Photos/Photo 5.jpg"}));
    }
}

class CommitConvertedCopyTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path source = dir / "Clip.gif";
    std::optional<FileVersion> version;
    // These are optional so SetUp can build them after the source file exists.
    std::optional<ScratchDirectory> scratch;

    void SetUp() override {
        writeFile(source, "source");
        fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        ASSERT_EQ(platform::fs::writeExtendedAttribute("user.caption", bytesOf("sunset"), source), 0);
        version = FileVersion::capture(source);
        scratch.emplace(source, ScratchDirectory::Use::compression);
    }

    fs::path written(const fs::path& folder) {
        writeFile(folder / "export.png", "converted");
        return folder / "export.png";
    }

    // Returns the ExportFailure that was thrown. A commit that succeeds records a test failure and
    // returns unsupportedFormat, which no case expects.
    CompressionError::ExportFailure::Value failureOf(const fs::path& file) {
        try {
            commitConvertedCopy(*scratch, file, source, *version, "png");
        } catch (const CompressionError::ExportFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "placed";
        return CompressionError::ExportFailure::unsupportedFormat;
    }

    // Nothing beside the source, and the folder can commit again.
    void expectNothingPlacedAndIdle() {
        EXPECT_FALSE(fs::exists(dir / "Clip.png"));
        // beginCommitting succeeds only if the earlier commit ended committing, so this shows the
        // guard ran.
        EXPECT_TRUE(scratch->beginCommitting());
        scratch->endCommitting();
    }
};

TEST_F(CommitConvertedCopyTest, TheCopyLandsBesideTheSourceWithItsAttributes) {
    // A source Clip.gif with extension png is placed as Clip.png in the source's folder.
    const auto placed = commitConvertedCopy(*scratch, written(scratch->url()), source, *version, "png");
    EXPECT_EQ(placed, dir / "Clip.png");
    EXPECT_EQ(readFile(placed), bytesOf("converted"));
    // Both the mode 0640 and the caption come from the source's attributes copied at commit.
    EXPECT_EQ(platform::fs::statNoFollow(placed).permissions, 0640U);
    EXPECT_EQ(platform::fs::readExtendedAttribute("user.caption", placed), bytesOf("sunset"));
    EXPECT_EQ(readFile(source), bytesOf("source"));
    EXPECT_TRUE(scratch->beginCommitting());
    scratch->endCommitting();
}

TEST_F(CommitConvertedCopyTest, ASourceRewrittenSinceItsVersionEndsSourceChanged) {
    const auto file = written(scratch->url());
    // Rewriting the source after its version was captured fails the unchanged check, and the
    // written copy stays in scratch.
    writeFile(source, "edited");
    EXPECT_EQ(failureOf(file), CompressionError::ExportFailure::sourceChanged);
    EXPECT_TRUE(fs::exists(file));
    expectNothingPlacedAndIdle();
}

TEST_F(CommitConvertedCopyTest, AFailingMoveEndsCannotSave) {
    // A copy on another file system cannot be renamed beside the source.
    const fs::path elsewhere = "/dev/shm";
    // Required: /dev/shm must be on another device, or the rename would succeed.
    ASSERT_NE(platform::fs::statNoFollow(elsewhere).device, platform::fs::statNoFollow(dir.path()).device);
    const auto file = elsewhere / ("brimvaler-commit-test-" + std::to_string(::getpid()));
    writeFile(file, "converted");
    EXPECT_EQ(failureOf(file), CompressionError::ExportFailure::cannotSave);
    // The steps before the move had run.
    EXPECT_EQ(platform::fs::readExtendedAttribute("user.caption", file), bytesOf("sunset"));
    fs::remove(file);
    expectNothingPlacedAndIdle();
}

TEST_F(CommitConvertedCopyTest, ADiscardedFolderOrAStopEndsCancelled) {
    TempDir outside;
    const auto file = written(outside.path());
    std::stop_source stop;
    stop.request_stop();
    {
        platform::StopTokenScope cancelled(stop.get_token());
        // The stop is checked first, before beginCommitting, so the folder stays idle.
        EXPECT_THROW(commitConvertedCopy(*scratch, file, source, *version, "png"), platform::Cancelled);
    }
    expectNothingPlacedAndIdle();

    // A removed scratch folder refuses beginCommitting, which also ends as Cancelled, and the
    // written file outside it is untouched.
    scratch->remove();
    EXPECT_THROW(commitConvertedCopy(*scratch, file, source, *version, "png"), platform::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "Clip.png"));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(CommitConvertedCopyTest, AWrittenCopyIsSizedAndPlacedAndItsFolderGoes) {
    fs::path folder;
    const auto outcome =
        writeConvertedCopy(source, *version, "export.png", "png", [&](const fs::path& candidate) {
            folder = candidate.parent_path();
            writeFile(candidate, "converted");
            return convertedCopySize(candidate);
        });
    // 9 is the byte length of "converted".
    EXPECT_EQ(outcome, CompressionOutcome::withResult(
                           source, CompressionOutcome::Result::converted(dir / "Clip.png", 9)));
    EXPECT_FALSE(fs::exists(folder));

    EXPECT_THROW(writeConvertedCopy(source, *version, "export.png", "png",
                                    [&](const fs::path& candidate) {
                                        folder = candidate.parent_path();
                                        // An empty copy makes convertedCopySize throw
                                        // cannotConvert; the scratch folder still goes and nothing
                                        // is placed.
                                        writeFile(candidate, "");
                                        return convertedCopySize(candidate);
                                    }),
                 CompressionError::ExportFailure);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(dir / "Clip 2.png"));
}

TEST(ExportOutcome, WhatAConversionThrowsBecomesItsOutcome) {
    using Failure = CompressionError::ExportFailure;
    const fs::path url = "/music/a.flac";
    struct Case {
        const char* name;
        std::function<CompressionOutcome()> body;
        CompressionOutcome expected;
    };
    const auto failed = [&](Failure reason) { return exportFailedOutcome(url, ExportFormat::m4a, reason); };
    // Cancelled becomes cancelled and ExportFailure passes as it is. A CompressionError of kind
    // insufficientDiskSpace maps to that failure, while any other CompressionError or exception
    // becomes unreadable. MissingHelper becomes installationIncomplete with its path.
    const std::vector<Case> cases{
        {"stopped", []() -> CompressionOutcome { throw platform::Cancelled(); },
         CompressionOutcome::cancelledOutcome(url)},
        {"export failure", []() -> CompressionOutcome { throw Failure(Failure::noAudioTrack); },
         failed(Failure::noAudioTrack)},
        {"disk full",
         [&]() -> CompressionOutcome { throw CompressionError::insufficientDiskSpace(url, 10, 1); },
         failed(Failure::insufficientDiskSpace)},
        {"other engine error", [&]() -> CompressionOutcome { throw CompressionError::sourceChanged(url); },
         failed(Failure::unreadable)},
        {"anything else", []() -> CompressionOutcome { throw std::runtime_error("read"); },
         failed(Failure::unreadable)},
        {"missing helper",
         []() -> CompressionOutcome { throw platform::MissingHelper("/usr/libexec/brimvaler/w"); },
         CompressionOutcome::failedOutcome(
             url, CompressionError::installationIncomplete(url, "/usr/libexec/brimvaler/w"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exportOutcome(url, ExportFormat::m4a, c.body), c.expected);
    }
    // exportFailedOutcome must wrap CompressionError::exportFailed in a failed result.
    EXPECT_EQ(failed(Failure::cannotSave).result,
              CompressionOutcome::Result::failed(
                  CompressionError::exportFailed(url, ExportFormat::m4a, Failure::cannotSave)));
}

}  // namespace
}  // namespace zorvane
