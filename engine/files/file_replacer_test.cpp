/*
 * Tests a file replacer that encodes a smaller candidate next to an original, runs an inspection
 * and a result check, and on success moves the original to a Trash, puts the candidate at the
 * original's path and returns a revert ticket. Most tests share FileReplacerTest, which installs
 * an isolated home, a temporary folder and a scriptable environment, writes a 1000-byte original,
 * and hands the replacer a hooked disposer whose before and after hooks and disposal count let a
 * test break or watch the Trash move. Derived fixtures add a file run for stop tests, a
 * commit-failure helper with a replaceable placing step, and Office checks that compare a document
 * fingerprint. Most refusal and failure tests also check that the original's bytes, the Trash and
 * the scratch folders are left as they were.
 */
#include "engine/files/file_replacer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "engine/files/file_replacer_test_support.h"
#include "engine/files/file_run.h"
#include "engine/files/revert.h"
#include "engine/files/scratch_directory.h"
#include "platform/fs/environment.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/file_operations.h"
#include "platform/fs/file_status.h"
#include "platform/runtime/task.h"
#include "tests/support/eventually.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace replacer_testing;
using testing_support::FakeEnvironment;
using testing_support::IsolatedHome;
using testing_support::Latch;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using Replacement = FileReplacer::Replacement;
using KeptReason = FileReplacer::KeptReason;

// Every original is 1000 bytes, so the sizes expected below, such as 500 for half and the 98
// percent threshold at 980, come out in round numbers.
constexpr std::size_t kOriginalBytes = 1000;

// The 'o' bytes differ from the 'c' bytes the expectations show for encoded candidates, so reading
// a path tells which file is there.
std::string originalContent() {
    return std::string(kOriginalBytes, 'o');
}

using testing_support::infoFileOf;

class FileReplacerTest : public ::testing::Test {
protected:
    IsolatedHome home;
    TempDir dir;
    FakeEnvironment environment;
    // Installs the scriptable environment for the fixture's lifetime. It is declared after
    // environment, so it is built after it and torn down before it.
    platform::fs::ScopedEnvironment scope{environment};
    // Declared after dir because it is built from dir's path, and members are initialised in
    // declaration order.
    fs::path original = dir / "photo.png";
    // Shared between the replacer and the test, so a test can set its before and after hooks and
    // read its disposal count after a run.
    std::shared_ptr<HookedDisposer> disposer = std::make_shared<HookedDisposer>();
    // Incremented by the lambdas in replace, so a test can tell whether the inspection and the
    // result check ran and how many times.
    int inspections = 0;
    int resultChecks = 0;

    // Each test starts from a fresh 1000-byte original.
    void SetUp() override { writeFile(original, originalContent()); }

    // By default commits are on and the Place is empty. The restore tests pass a placing step that
    // throws or interferes with the path.
    FileReplacer replacer(bool commits = true, FileReplacer::Place place = {}) {
        return FileReplacer(nullptr, disposer, commits, ReplacementChecks{}, std::move(place));
    }

    // The generic pipeline with a pre-check and a result check that accept everything.
    Replacement replace(const FileReplacer& r, const FileReplacer::Encode& encode, const fs::path& url) {
        // The inspection's int result is what the result check receives. Both lambdas accept
        // everything and only count their calls.
        return r.replace<int>(
            url, MediaFormat::image(ImageFormat::png), CompressionLevel::optimal,
            [this](const fs::path&) { return ++inspections; },
            [this](const int&, const fs::path&, CompressionLevel) { ++resultChecks; }, encode);
    }
    // Shorthand for the common case of replacing the fixture's own original.
    Replacement replace(const FileReplacer& r, const FileReplacer::Encode& encode) {
        return replace(r, encode, original);
    }

    // The home Trash keeps files under files and their records under info, following the
    // freedesktop Trash layout.
    fs::path trashFiles() const { return home.dataHome() / "Trash" / "files"; }
    // A folder that does not exist counts as empty, so a test that never touched the Trash passes.
    // Both folders are checked because a stray info record would also be a leftover.
    bool trashIsEmpty() const {
        for (auto folder : {trashFiles(), home.dataHome() / "Trash" / "info"}) {
            if (fs::exists(folder) && !fs::is_empty(folder)) return false;
        }
        return true;
    }

    // Bundles the three signs of a run that moved nothing: the original's bytes unchanged, an
    // empty Trash, and no scratch folder left in dir.
    void expectOriginalUntouched() {
        EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));
        EXPECT_TRUE(trashIsEmpty());
        EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
    }
};

TEST_F(FileReplacerTest, AHalfSizeCandidateReplacesTheOriginalWithItsAttributesAndARevertTicket) {
    // The mode, owner, modification date and extended attribute set here must all be on the new
    // file after the replace.
    ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
    // Giving a file to another owner needs privilege, so a failure is tolerated and the owner
    // check below runs only when the change worked.
    const bool chowned = ::lchown(original.c_str(), 1234, 2345) == 0;
    // The nanosecond part catches a copy that keeps only whole seconds.
    const timespec date{1000000000, 123456789};
    ASSERT_EQ(platform::fs::setModificationDateNoFollow(original, date), 0);
    ASSERT_EQ(platform::fs::writeExtendedAttribute("user.tag", {'r', 'e', 'd'}, original), 0);

    // The encoder writes 500 bytes, half the original, and reports quality 0.75 with pixels
    // untouched. All three come back in the result.
    const auto result = replace(replacer(), writing(kOriginalBytes / 2, 0.75, true));

    ASSERT_EQ(result.kind(), Replacement::Case::replaced);
    EXPECT_EQ(result.originalBytes(), 1000);
    EXPECT_EQ(result.newBytes(), 500);
    EXPECT_TRUE(result.pixelsUntouched());
    EXPECT_EQ(result.quality(), 0.75);
    EXPECT_EQ(inspections, 1);
    EXPECT_EQ(resultChecks, 1);

    // The path now holds the candidate's 500 'c' bytes, while the ticket below finds the old 1000
    // bytes in the Trash.
    EXPECT_EQ(readFile(original), testing_support::bytesOf(std::string(500, 'c')));
    const auto status = platform::fs::statNoFollow(original);
    // Masking with 07777 drops the file-type bits of the mode and keeps the permission, setuid,
    // setgid and sticky bits.
    EXPECT_EQ(status.permissions & 07777, 0640u);
    if (chowned) {
        EXPECT_EQ(status.owner, 1234u);
        EXPECT_EQ(status.group, 2345u);
    }
    EXPECT_TRUE(platform::fs::sameInstant(status.modified, date));
    EXPECT_EQ(platform::fs::readExtendedAttribute("user.tag", original),
              (platform::fs::AttributeValue{'r', 'e', 'd'}));

    // A replacement that went to the Trash carries a ticket naming where the original came from,
    // where the new file is, and where the old bytes lie.
    ASSERT_TRUE(result.revert());
    const RevertTicket& ticket = *result.revert();
    EXPECT_EQ(ticket.originalURL, original);
    EXPECT_EQ(ticket.currentURL, original);
    EXPECT_EQ(ticket.trashedURL.parent_path(), trashFiles());
    EXPECT_EQ(readFile(ticket.trashedURL), testing_support::bytesOf(originalContent()));
    // The info record is what lets the Trash, or revert, put the file back.
    EXPECT_TRUE(fs::exists(infoFileOf(ticket.trashedURL)));
    EXPECT_EQ(scratchFoldersIn(dir.path()), 0);

    // Reverting brings back the original bytes and removes the info record, so the Trash no longer
    // lists the file.
    revert(ticket);
    EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));
    EXPECT_FALSE(fs::exists(infoFileOf(ticket.trashedURL)));
}

TEST_F(FileReplacerTest, OnlyACandidateBelowNinetyEightPercentIsWorthIt) {
    struct Case {
        std::size_t candidate;
        bool replaced;
    };
    // The cutoff is 98 percent of 1000, which is 980. A candidate of 980, 1000 or 1200 bytes is
    // kept as not worth it, and 979, which is 97.9 percent, is the largest that replaces.
    for (auto [candidate, replaced] :
         {Case{980, false}, Case{1000, false}, Case{1200, false}, Case{979, true}}) {
        // Rewritten on every pass so each case starts from a 1000-byte original, whatever the case
        // before it did.
        writeFile(original, originalContent());
        const auto result = replace(replacer(), writing(candidate, 0.5, false));
        if (replaced) {
            EXPECT_EQ(result.kind(), Replacement::Case::replaced) << candidate;
        } else {
            // notWorthIt carries the candidate's size. The false and 0.5 echo what the encoder
            // reported, so a kept result still says what the encode achieved.
            EXPECT_EQ(result,
                      Replacement::keptOriginal(
                          1000, KeptReason::notWorthIt(static_cast<std::int64_t>(candidate)), false, 0.5))
                << candidate;
            EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));
        }
        // The scratch folder is removed whether the candidate replaced the original or was
        // dropped.
        EXPECT_EQ(scratchFoldersIn(dir.path()), 0) << candidate;
    }
}

TEST_F(FileReplacerTest, ADeclinedFileIsKeptWithoutAnyResultCheck) {
    const auto reason = CodecDeclineReason::animated(ImageFormat::gif);
    // The encoder leaves a file behind and then declines. expectOriginalUntouched confirms the
    // file and its scratch folder are cleared anyway.
    const auto result = replace(replacer(), [&](const fs::path& candidate) {
        writeFile(candidate, "left behind");
        return CodecOutput::declined(reason);
    });
    // A decline carries no quality, so the kept result has nullopt there, and the result check is
    // never reached.
    EXPECT_EQ(result,
              Replacement::keptOriginal(1000, KeptReason::codecDeclined(reason), false, std::nullopt));
    EXPECT_EQ(resultChecks, 0);
    expectOriginalUntouched();
}

TEST_F(FileReplacerTest, WithoutCommitsAPassingCandidateIsOnlyReported) {
    // With commits off, a candidate that passes every check is only reported as wouldReplace, with
    // its 400 bytes against 1000, and nothing is disposed of.
    const auto result = replace(replacer(false), writing(400, std::nullopt, true));
    EXPECT_EQ(result, Replacement::wouldReplace(1000, 400, true, std::nullopt));
    EXPECT_EQ(disposer->disposals, 0);
    expectOriginalUntouched();
}

TEST_F(FileReplacerTest, WhatTheEncoderLeavesDecidesMissingAndEmptyResults) {
    // The encoder reports success without creating the file at all, which the replacer reports as
    // resultMissing.
    auto noFile =
        capture([&] { replace(replacer(), [](const fs::path&) { return CodecOutput::wrote(0.5, false); }); });
    ASSERT_TRUE(noFile.error) << describe(noFile);
    EXPECT_EQ(*noFile.error, CompressionError::resultMissing(original));

    // A zero-byte candidate is a separate case, resultEmpty. Neither case reaches the result
    // check.
    auto empty = capture([&] { replace(replacer(), writing(0)); });
    ASSERT_TRUE(empty.error) << describe(empty);
    EXPECT_EQ(*empty.error, CompressionError::resultEmpty(original));
    EXPECT_EQ(resultChecks, 0);
    expectOriginalUntouched();
}

TEST_F(FileReplacerTest, EncoderFailuresAreWrappedByKindUnlessTheyHaveTheirOwnCase) {
    // Builds an encoder that rethrows the given exception, so each failure kind can be fed through
    // the same pipeline.
    auto throwing = [](std::exception_ptr error) {
        return [error](const fs::path&) -> CodecOutput { std::rethrow_exception(error); };
    };
    const auto plain = std::make_exception_ptr(std::runtime_error("encoder broke"));
    const auto own = CompressionError::insufficientDiskSpace(original, 10, 5);
    const FileReplacer r = replacer();

    // A plain exception for a PNG becomes codecFailed for png, with the exception's message as its
    // reason.
    auto wrapped = capture([&] { replace(r, throwing(plain)); });
    ASSERT_TRUE(wrapped.error) << describe(wrapped);
    EXPECT_EQ(*wrapped.error, CompressionError::codecFailed(original, ImageFormat::png, "encoder broke"));

    // An exception that is already a CompressionError passes through unchanged.
    auto passed = capture([&] { replace(r, throwing(std::make_exception_ptr(own))); });
    ASSERT_TRUE(passed.error) << describe(passed);
    EXPECT_EQ(*passed.error, own);

    // A Cancelled exception ends the run as cancelled and not as an error.
    auto cancelled = capture([&] { replace(r, throwing(std::make_exception_ptr(platform::Cancelled()))); });
    EXPECT_TRUE(cancelled.cancelled) << describe(cancelled);

    // The kind selects the case; the reason is the error's description.
    struct Case {
        MediaFormat format;
        CompressionError expected;
    };
    // Each media kind maps the same plain failure to its own error case. Only images keep the
    // image format in their error.
    const Case cases[] = {
        {MediaFormat::video(VideoFormat::mov),
         CompressionError::videoCompressionFailed(original, "encoder broke")},
        {MediaFormat::audio(), CompressionError::audioCompressionFailed(original, "encoder broke")},
        {MediaFormat::pdf(), CompressionError::pdfCompressionFailed(original, "encoder broke")},
        {MediaFormat::svg(), CompressionError::documentCompressionFailed(original, "encoder broke")},
        {MediaFormat::image(ImageFormat::heic),
         CompressionError::codecFailed(original, ImageFormat::heic, "encoder broke")},
    };
    for (const auto& c : cases) {
        auto thrown = capture([&] {
            // Calls the generic pipeline directly so each case can use its own format. The no-op
            // checks keep the thrown error the only thing under test.
            r.replace<int>(
                original, c.format, CompressionLevel::hard, [](const fs::path&) { return 0; },
                [](const int&, const fs::path&, CompressionLevel) {}, throwing(plain));
        });
        ASSERT_TRUE(thrown.error) << describe(thrown);
        EXPECT_EQ(*thrown.error, c.expected);
    }
    expectOriginalUntouched();
}

TEST_F(FileReplacerTest, AnOriginalChangedDuringTheEncodeIsLeftWithTheUsersChange) {
    // encoding opens once the candidate exists, and edited holds the encoder until the main thread
    // has changed the original.
    Latch encoding, edited;
    // The replace runs on another task so the main thread can edit the file while the encode is
    // paused. The assertions inside run on that task.
    platform::Task task = platform::Task::unstructured([&] {
        auto thrown = capture([&] {
            replace(replacer(), [&](const fs::path& candidate) {
                writeFile(candidate, "small");
                encoding.open();
                edited.wait();
                return CodecOutput::wrote(0.5, false);
            });
        });
        ASSERT_TRUE(thrown.error) << describe(thrown);
        EXPECT_EQ(*thrown.error, CompressionError::sourceChanged(original));
    });
    // Waits until the candidate is written, so the edit below falls between the capture of the
    // original and the commit.
    encoding.wait();
    writeFile(original, "the user's edit");
    edited.open();
    // Joins the task, so its assertions have run and its scratch folder is gone before the checks
    // below.
    task.wait();
    EXPECT_EQ(readFile(original), testing_support::bytesOf("the user's edit"));
    // The change is caught before the result check runs, and the user's bytes stay at the path.
    EXPECT_EQ(resultChecks, 0);
    EXPECT_TRUE(trashIsEmpty());
    EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
}

TEST_F(FileReplacerTest, AFileInTheTrashIsRefusedBeforeAnythingIsMade) {
    writeFile(dir / "other.png", originalContent());
    // A real TrashDisposer puts a file into the home Trash, so its path is one the replacer should
    // recognise as trashed.
    const auto trashed = TrashDisposer().dispose(dir / "other.png");
    ASSERT_TRUE(trashed);
    bool encoded = false;
    auto thrown = capture([&] {
        replace(
            replacer(),
            [&](const fs::path&) {
                encoded = true;
                return CodecOutput::wrote(0.5, false);
            },
            *trashed);
    });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(*thrown.error, CompressionError::alreadyInTrash(*trashed));
    EXPECT_FALSE(encoded);
    // Neither the inspection nor the encoder runs, and no scratch folder is made next to the
    // trashed file.
    EXPECT_EQ(inspections, 0);
    EXPECT_EQ(scratchFoldersIn(trashed->parent_path()), 0);
}

TEST(FileReplacerVolumeTest, AFileOnAVolumeWithoutExclusiveRenamingIsRefusedBeforeAnythingIsMade) {
    IsolatedHome home;
    TempDir dir;
    FakeEnvironment environment;
    platform::fs::ScopedEnvironment installed(environment);
    // Turned off before the run starts, so the volume check at the start refuses the file.
    environment.setExclusiveRenaming(false);
    const auto original = dir / "photo.png";
    writeFile(original, originalContent());
    bool inspected = false, encoded = false;
    // Uses a real TrashDisposer because this test does not share the fixture's hooked disposer.
    const FileReplacer r(nullptr, std::make_shared<TrashDisposer>(), true, ReplacementChecks{});
    auto thrown = capture([&] {
        r.replace<int>(
            original, MediaFormat::image(ImageFormat::png), CompressionLevel::optimal,
            [&](const fs::path&) {
                inspected = true;
                return 0;
            },
            [](const int&, const fs::path&, CompressionLevel) {},
            [&](const fs::path&) {
                encoded = true;
                return CodecOutput::wrote(0.5, false);
            });
    });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(*thrown.error,
              CompressionError::cannotReplace(original, CompressionError::ReplaceBlocker::unsupportedVolume));
    // The refusal comes before the inspection and the encode, and nothing is written next to the
    // file.
    EXPECT_FALSE(inspected);
    EXPECT_FALSE(encoded);
    EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
    EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));
}

// Drives the old list of file-system names refused: they pass the probe, so their files compress,
// the original going to the drive's own Trash, and no scratch folder stays.
TEST(FileReplacerVolumeTest, FilesOnTmpfsAndRamfsAreReplacedForReal) {
    // Each file-system type gets its own home and mount. A mount that fails for lack of privilege
    // skips the test through the privilege macro.
    for (const char* type : {"tmpfs", "ramfs"}) {
        IsolatedHome home;
        auto mount = testing_support::ScopedMount::tryMount(type);
        BRIMVALER_REQUIRE_PRIVILEGE(mount, std::string("mounting ") + type);
        const auto original = *mount / "photo.png";
        writeFile(original, originalContent());
        const FileReplacer r(nullptr, std::make_shared<TrashDisposer>(), true, ReplacementChecks{});
        const auto result = r.replace<int>(
            original, MediaFormat::image(ImageFormat::png), CompressionLevel::optimal,
            [](const fs::path&) { return 0; }, [](const int&, const fs::path&, CompressionLevel) {},
            writing(100));
        EXPECT_EQ(result.kind(), Replacement::Case::replaced) << type;
        EXPECT_EQ(fs::file_size(original), 100U) << type;
        ASSERT_TRUE(result.revert()) << type;
        // The original's bytes lie in the Trash the ticket names, and no scratch folder stays on
        // the mount.
        EXPECT_EQ(readFile(result.revert()->trashedURL), testing_support::bytesOf(originalContent())) << type;
        EXPECT_EQ(scratchFoldersIn(mount->path()), 0) << type;
    }
}

TEST_F(FileReplacerTest, AVolumeThatStopsRenamingExclusivelyBeforeTheCommitMovesNothing) {
    auto thrown = capture([&] {
        replace(replacer(), [&](const fs::path& candidate) {
            writeFile(candidate, "small");
            // Turned off only during the encode, so the check at the start passes and the one
            // before the commit refuses.
            environment.setExclusiveRenaming(false);
            return CodecOutput::wrote(0.5, false);
        });
    });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    // The refusal is reported as disposalFailed, although no disposal was attempted.
    EXPECT_EQ(*thrown.error,
              CompressionError::disposalFailed(original, "This volume cannot replace files safely"));
    EXPECT_EQ(disposer->disposals, 0);
    expectOriginalUntouched();
}

TEST_F(FileReplacerTest, AFolderSweptBeforeTheCommitEndsAsCancelled) {
    const FileReplacer r = replacer();
    auto thrown = capture([&] {
        r.replace<int>(
            original, MediaFormat::image(ImageFormat::png), CompressionLevel::optimal,
            [](const fs::path&) { return 0; },
            [](const int&, const fs::path&, CompressionLevel) { ScratchDirectory::discardEntries(); },
            writing(10));
    });
    // A swept folder ends the run as cancelled, not as an error, and nothing is disposed of.
    EXPECT_TRUE(thrown.cancelled) << describe(thrown);
    EXPECT_EQ(disposer->disposals, 0);
    expectOriginalUntouched();
}

TEST_F(FileReplacerTest, AFileNamedLikeTheScratchLockIsReplacedWhileItsFolderStaysLocked) {
    // This file's name matches the scratch lock name, so replacing it tests that a user file with
    // that name is not mistaken for the lock.
    const fs::path named = dir / ".Brimvaler-lock";
    writeFile(named, originalContent());
    // Starts true, so the check below also fails if the encoder never ran.
    bool sweptDuringEncode = true;
    // Written as atomic savers write: a new file renamed over the candidate's name.
    const auto result = replace(
        replacer(),
        [&](const fs::path& candidate) {
            // The staged file is written in dir and then renamed over the candidate's name, as
            // atomic savers do.
            writeFile(dir / "staged", std::string(kOriginalBytes / 2, 'c'));
            // A failed rename is turned into a system_error carrying errno, so it surfaces like
            // any encoder failure.
            if (::rename((dir / "staged").c_str(), candidate.c_str()) != 0)
                throw std::system_error(errno, std::generic_category());
            // Another process's sweep meanwhile: the folder is still held.
            sweptDuringEncode = ScratchDirectory::sweepIfAbandoned(candidate.parent_path());
            return CodecOutput::wrote(std::nullopt, false);
        },
        named);

    // The sweep found the scratch folder still locked and left it alone.
    EXPECT_FALSE(sweptDuringEncode);
    ASSERT_EQ(result.kind(), Replacement::Case::replaced);
    EXPECT_EQ(readFile(named), testing_support::bytesOf(std::string(kOriginalBytes / 2, 'c')));
    ASSERT_TRUE(result.revert());
    EXPECT_EQ(readFile(result.revert()->trashedURL), testing_support::bytesOf(originalContent()));
    // No folder remains in dir afterwards: the scratch folder is gone, and the lock-named path is
    // a plain file again.
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_FALSE(entry.is_directory()) << entry;
}

TEST_F(FileReplacerTest, ARefusedCoordinationMovesNothing) {
    // With coordination refused, the claim on the file fails before anything is moved.
    environment.refuseCoordination(std::nullopt);
    auto thrown = capture([&] { replace(replacer(), writing(10)); });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    // The refusal is reported as unreadable, with the message that the file could not be accessed.
    EXPECT_EQ(*thrown.error, CompressionError::unreadable(original, "The file could not be accessed"));
    expectOriginalUntouched();
}

TEST_F(FileReplacerTest, AttributesThatDoNotArriveKeepTheOriginal) {
    // A record whose permissions cannot be read can never be met by a new file.
    auto version = FileVersion::capture(original);
    // A copy of the captured attributes, with the permissions removed below, so no new file could
    // ever match them.
    auto attributes = version.attributes;
    attributes.permissions.reset();
    // The candidate is 5 bytes, matching the 5 passed to commit below next to the original's 1000.
    writeFile(dir / "candidate", "small");
    auto thrown = capture([&] {
        // Calls commit directly, skipping the pipeline, so the damaged attribute record reaches it
        // as is.
        replacer().commit(original, version, original, dir / "candidate", attributes, 1000, 5, false,
                          std::nullopt);
    });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(*thrown.error,
              CompressionError::unreadable(
                  original, "The file attributes could not be preserved. The original was kept"));
    // The check fails before the disposal, so the original stays in place.
    EXPECT_EQ(disposer->disposals, 0);
    EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));
}

TEST_F(FileReplacerTest, AHiddenOriginalLeavesAHiddenCopyInTheTrash) {
    // The hidden flag is kept by the environment, so the test can read it back for both paths.
    environment.setHidden(original, true);
    const auto result = replace(replacer(), writing(100));
    ASSERT_TRUE(result.revert());
    // Both the copy in the Trash and the new file at the path keep the hidden flag.
    EXPECT_EQ(environment.hiddenFlag(result.revert()->trashedURL), true);
    EXPECT_EQ(environment.hiddenFlag(original), true);
}

TEST_F(FileReplacerTest, AFileWithCapabilitiesOwnedByAnotherUserKeepsBoth) {
    constexpr uid_t kNobody = 65534;
    // Needs privilege to give the file to another owner; otherwise the test is skipped.
    BRIMVALER_REQUIRE_PRIVILEGE(::lchown(original.c_str(), kNobody, kNobody) == 0, "changing a file's owner");
    // Version 2 capabilities: cap_net_bind_service, permitted and effective.
    const platform::fs::AttributeValue capability{0x01, 0, 0, 0x02, 0x00, 0x04, 0, 0, 0, 0,
                                                  0,    0, 0, 0,    0,    0,    0, 0, 0, 0};
    BRIMVALER_REQUIRE_PRIVILEGE(
        platform::fs::writeExtendedAttribute("security.capability", capability, original) == 0,
        "setting file capabilities");
    // The kernel may store it in another revision; what was read back is what must arrive.
    const auto stored = platform::fs::readExtendedAttribute("security.capability", original);
    // The test compares against the value read back from the kernel, not against the bytes written
    // above.
    ASSERT_TRUE(stored);

    const auto result = replace(replacer(), writing(kOriginalBytes / 2));

    ASSERT_EQ(result.kind(), Replacement::Case::replaced);
    const auto status = platform::fs::statNoFollow(original);
    // Both the other user's ownership and the capability survive, so they are set on the new file.
    EXPECT_EQ(status.owner, kNobody);
    EXPECT_EQ(status.group, kNobody);
    EXPECT_EQ(platform::fs::readExtendedAttribute("security.capability", original), stored);
    EXPECT_EQ(readFile(original), testing_support::bytesOf(std::string(kOriginalBytes / 2, 'c')));
}

TEST_F(FileReplacerTest, AFileOnABindMountGoesToThatMountsTrashAndItsTicketPutsItBack) {
    // Needs a private mount namespace. Without one the test is skipped.
    auto bind = testing_support::ScopedMount::tryBind(dir.path());
    BRIMVALER_REQUIRE_PRIVILEGE(bind, "a bind mount in a private mount namespace (unshare -m)");
    const auto throughBind = *bind / original.filename();
    // The per-user Trash at the top of the mount, named with the effective user id, as the
    // freedesktop Trash layout has it.
    const auto mountTrash = *bind / (".Trash-" + std::to_string(::geteuid()));

    // Replacing through the bind path sends the original to the mount's Trash and not to the home
    // Trash.
    const auto result = replace(replacer(), writing(kOriginalBytes / 2), throughBind);

    ASSERT_EQ(result.kind(), Replacement::Case::replaced);
    ASSERT_TRUE(result.revert());
    EXPECT_EQ(result.revert()->trashedURL, mountTrash / "files" / original.filename());
    EXPECT_TRUE(trashIsEmpty()) << "the home Trash lies on another mount of the device";
    EXPECT_EQ(readFile(result.revert()->trashedURL), testing_support::bytesOf(originalContent()));

    // Reverting through the ticket puts the bytes back at the bind path and clears the mount
    // Trash's info record.
    revert(*result.revert());
    EXPECT_EQ(readFile(throughBind), testing_support::bytesOf(originalContent()));
    EXPECT_FALSE(fs::exists(infoFileOf(result.revert()->trashedURL)));

    // The same file through the home Trash's own mount still goes to the home Trash.
    const auto second = replace(replacer(), writing(kOriginalBytes / 2));
    ASSERT_EQ(second.kind(), Replacement::Case::replaced);
    ASSERT_TRUE(second.revert());
    EXPECT_EQ(second.revert()->trashedURL, trashFiles() / original.filename());
}

// A stop, both ways: before the commit claims the run the file ends cancelled and untouched; once
// the commit has claimed it, the stop changes nothing and the real outcome is delivered.
class FileReplacerStopTest : public FileReplacerTest {
protected:
    // Shared between the test and the task, so the test can stop the run and read how it settled.
    std::shared_ptr<FileRun> run = std::make_shared<FileRun>();

    platform::Task start(const FileReplacer& r, FileReplacer::Encode encode) {
        return platform::Task::unstructured([this, r, encode = std::move(encode)] {
            // Binds run as the current file run while replace executes, so the commit's claim and
            // a stop meet on the same run.
            FileRun::current().withValue(run, [&] {
                // Starts as cancelled and stays so if replace throws Cancelled or returns anything
                // other than a replacement.
                CompressionOutcome outcome = CompressionOutcome::cancelledOutcome(original);
                try {
                    const auto result = replace(r, encode);
                    if (result.kind() == Replacement::Case::replaced) {
                        outcome = CompressionOutcome::withResult(
                            original, CompressionOutcome::Result::compressed(result.originalBytes(),
                                                                             result.newBytes()));
                        outcome.revert = result.revert();
                    }
                } catch (const platform::Cancelled&) {
                }
                // Settles only if nothing settled the run first, so a stop that landed before the
                // commit claim keeps its cancelled outcome.
                run->settleUnlessSettled(outcome);
            });
        });
    }

    void stop(const platform::Task& task) {
        // Cancels the task and then settles the run as cancelled, but only while it is still
        // running. As the second test shows, a run claimed by the commit is not changed by this.
        task.cancel();
        run->settleIfRunning(CompressionOutcome::cancelledOutcome(original));
    }
};

TEST_F(FileReplacerStopTest, AStopBeforeTheDisposalKeepsTheOriginal) {
    Latch encoding, stopped;
    // The encoder pauses after writing the candidate, so the stop below lands before the commit
    // claims the run.
    auto task = start(replacer(), [&](const fs::path& candidate) {
        writeFile(candidate, "small");
        encoding.open();
        stopped.wait();
        return CodecOutput::wrote(0.5, false);
    });
    encoding.wait();
    stop(task);
    stopped.open();
    task.wait();
    ASSERT_TRUE(run->settledOutcome());
    // The run settles as cancelled and the disposer is never called.
    EXPECT_EQ(run->settledOutcome()->result, CompressionOutcome::Result::cancelled());
    EXPECT_EQ(disposer->disposals, 0);
    expectOriginalUntouched();
}

TEST_F(FileReplacerStopTest, AStopWhileTheOriginalIsBeingDisposedOfDeliversTheRealOutcome) {
    Latch disposing, stopped;
    // Pauses inside the disposal, after the commit has claimed the run, so the stop below comes
    // too late to matter.
    disposer->before = [&] {
        disposing.open();
        stopped.wait();
    };
    auto task = start(replacer(), writing(300));
    disposing.wait();
    stop(task);
    stopped.open();
    task.wait();
    ASSERT_TRUE(run->settledOutcome());
    // The real outcome, 1000 bytes compressed to 300, is delivered despite the stop, together with
    // its ticket.
    EXPECT_EQ(run->settledOutcome()->result, CompressionOutcome::Result::compressed(1000, 300));
    ASSERT_TRUE(run->settledOutcome()->revert);
    EXPECT_EQ(readFile(run->settledOutcome()->revert->trashedURL),
              testing_support::bytesOf(originalContent()));
    EXPECT_EQ(readFile(original), testing_support::bytesOf(std::string(300, 'c')));
    EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
}

TEST_F(FileReplacerTest, ARunAlreadyClaimedOrSettledNeverCommits) {
    auto claimed = std::make_shared<FileRun>();
    // A run whose commit was claimed elsewhere.
    ASSERT_TRUE(claimed->claimCommit());
    auto settled = std::make_shared<FileRun>();
    // A run already settled as cancelled.
    settled->settleIfRunning(CompressionOutcome::cancelledOutcome(original));
    for (const auto& run : {claimed, settled}) {
        auto thrown =
            capture([&] { FileRun::current().withValue(run, [&] { replace(replacer(), writing(10)); }); });
        // Both runs end as cancelled, and neither one disposes of the original.
        EXPECT_TRUE(thrown.cancelled) << describe(thrown);
    }
    EXPECT_EQ(disposer->disposals, 0);
    expectOriginalUntouched();
}

// What the commit reports when the disposal or the placing fails, and where the original is then.
class FileReplacerRestoreTest : public FileReplacerTest {
protected:
    // Runs a replace with commits on and the given placing step, and returns the error it threw.
    CompressionError commitFailure(FileReplacer::Place place = {}) {
        auto thrown = capture([&] { replace(replacer(true, std::move(place)), writing(100)); });
        EXPECT_TRUE(thrown.error) << describe(thrown);
        EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
        // When nothing was thrown, the expectation above already fails, and value_or returns
        // resultMissing with an empty path.
        return thrown.error.value_or(CompressionError::resultMissing({}));
    }
};

TEST_F(FileReplacerRestoreTest, APlacingFailureWithThePathFreePutsTheOriginalBackWithoutATrashRecord) {
    environment.setHidden(original, true);
    // The placing step fails before anything reached the path, so the original can go back to its
    // old place.
    const auto error = commitFailure([](const fs::path&, const fs::path&) {
        throw std::system_error(ENOENT, std::generic_category(), "the candidate vanished");
    });
    // Reported as disposalFailed, with the placing's message in the reason.
    EXPECT_EQ(error.kind(), CompressionError::Case::disposalFailed);
    EXPECT_NE(error.reason().find("the candidate vanished"), std::string::npos) << error.reason();
    EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));
    // The original is back, its Trash record is gone, and its hidden flag is restored.
    EXPECT_TRUE(trashIsEmpty());
    EXPECT_EQ(environment.hiddenFlag(original), true);
}

// Another program's save lands at the path after the original left for the Trash: before the
// commit looks at the path again, or while it places the candidate. The save stays, the original
// lies in the Trash, and the file ends as changed by that program.
TEST_F(FileReplacerRestoreTest, ASaveLandingAfterTheTrashMoveIsAChangedSource) {
    struct Row {
        const char* name;
        std::function<void()> afterMove;
        FileReplacer::Place place;
    };
    // A save by another program that lands at the original's path.
    const auto save = [this] { writeFile(original, "saved by another program"); };
    // The save lands either from the disposer's after hook or from within the placing step, just
    // before the candidate would move.
    const Row rows[] = {
        {"before the path is looked at", save, {}},
        {"while the candidate is placed",
         {},
         [save](const fs::path& from, const fs::path& to) {
             save();
             moveItemExclusively(from, to);
         }},
    };
    for (const auto& row : rows) {
        writeFile(original, originalContent());
        std::optional<fs::path> trashed;
        // Records where the original went, injects the save for this row, and returns the location
        // unchanged.
        disposer->after = [&](std::optional<fs::path> moved) {
            trashed = moved;
            if (row.afterMove) row.afterMove();
            return moved;
        };
        // Each row ends as sourceChanged, and the other program's save stays at the path.
        EXPECT_EQ(commitFailure(row.place), CompressionError::sourceChanged(original)) << row.name;
        EXPECT_EQ(readFile(original), testing_support::bytesOf("saved by another program")) << row.name;
        ASSERT_TRUE(trashed) << row.name;
        EXPECT_EQ(readFile(*trashed), testing_support::bytesOf(originalContent())) << row.name;
        // The original stays in the Trash with its info record, so it can still be restored from
        // there.
        EXPECT_TRUE(fs::exists(infoFileOf(*trashed))) << row.name << ": the Trash cannot put it back";
    }
}

TEST_F(FileReplacerRestoreTest, APlacingThatPutTheCandidateThereAndFailedNamesWhereTheOriginalIs) {
    // The candidate reaches the path and then the placing reports an I/O error.
    const auto error = commitFailure([](const fs::path& from, const fs::path& to) {
        moveItemExclusively(from, to);
        throw std::system_error(EIO, std::generic_category(), "rename");
    });
    EXPECT_EQ(error.kind(), CompressionError::Case::replacementFailed);
    // The error names where the original lies in the Trash, so the caller can still reach it.
    ASSERT_TRUE(error.disposedOriginal());
    EXPECT_EQ(readFile(*error.disposedOriginal()), testing_support::bytesOf(originalContent()));
}

TEST_F(FileReplacerRestoreTest, APlacingFailureWithoutATrashLocationSaysTheOriginalIsInTheTrash) {
    // The move succeeds but reports no location.
    disposer->after = [](std::optional<fs::path>) { return std::nullopt; };
    const auto error = commitFailure([](const fs::path&, const fs::path&) {
        throw std::system_error(EIO, std::generic_category(), "rename");
    });
    EXPECT_EQ(error.kind(), CompressionError::Case::replacementFailed);
    EXPECT_FALSE(error.disposedOriginal());
    // Without a location to name, the reason opens by saying that the original is in the Trash.
    EXPECT_TRUE(error.reason().starts_with("The original is in the Trash. ")) << error.reason();
}

TEST_F(FileReplacerRestoreTest, ASuccessfulMoveWithoutALocationGivesNoTicket) {
    // A Trash move that gives no location cannot yield a ticket.
    disposer->after = [](std::optional<fs::path>) { return std::nullopt; };
    const auto result = replace(replacer(), writing(100));
    // The quality 0.8 and pixels-not-untouched are what the writing encoder reports when called
    // with a size alone.
    EXPECT_EQ(result, Replacement::replaced(1000, 100, false, 0.8, std::nullopt));
}

TEST_F(FileReplacerRestoreTest, DisposalFailuresTellWhetherTheOriginalLeft) {
    // The disposal throws before anything moves, so the original stays and the message becomes the
    // disposalFailed reason.
    disposer->before = [] { throw std::runtime_error("the Trash is full"); };
    auto error = commitFailure();
    EXPECT_EQ(error, CompressionError::disposalFailed(original, "the Trash is full"));
    EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));

    disposer->before = {};
    // The move happened but reporting its location failed, so this is a replacementFailed with no
    // known location.
    disposer->after = [](std::optional<fs::path>) -> std::optional<fs::path> {
        throw std::runtime_error("lost the receipt");
    };
    error = commitFailure();
    EXPECT_EQ(error, CompressionError::replacementFailed(original, std::nullopt,
                                                         "The original was moved to the Trash before the "
                                                         "compressed file could be saved. lost the receipt"));
}

TEST_F(FileReplacerRestoreTest, AFileThatVanishesForAMomentIsAChangedSourceNotALostOriginal) {
    // Another program's commit holds the file elsewhere while this one moves it to the Trash.
    const auto away = dir / "photo.png.another-programs-commit";
    // The original is moved elsewhere before the disposer runs, as another program's commit would
    // do.
    disposer->before = [&] { fs::rename(original, away); };
    // The missing file is reported as a changed source, and nothing went to the Trash.
    EXPECT_EQ(commitFailure(), CompressionError::sourceChanged(original));
    EXPECT_TRUE(trashIsEmpty());
    EXPECT_EQ(readFile(away), testing_support::bytesOf(originalContent()));

    // Missing when the pipeline starts: its blocker check has nothing to say about the volume.
    auto thrown = capture([&] { replace(replacer(), writing(100)); });
    // A run that starts with the file already gone also ends as sourceChanged, and no scratch
    // folder is left.
    EXPECT_EQ(thrown.error, CompressionError::sourceChanged(original)) << describe(thrown);
    EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
}

TEST_F(FileReplacerRestoreTest, AnOriginalStillInPlaceAfterTheTrashMoveIsADisposalFailure) {
    // The move reports a location, yet the original is where it was.
    class LyingDisposer final : public OriginalDisposing {
    public:
        // Reports a location without moving anything, so the original is still at its path.
        std::optional<fs::path> dispose(const fs::path& url) override {
            return url.parent_path() / "elsewhere";
        }
        bool isInTrash(const fs::path&) override { return false; }
    };
    const FileReplacer r(nullptr, std::make_shared<LyingDisposer>(), true, ReplacementChecks{});
    auto thrown = capture([&] { replace(r, writing(100)); });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    // The replacer sees the original still in place after the move and reports disposalFailed,
    // leaving the file as it was.
    EXPECT_EQ(thrown.error->kind(), CompressionError::Case::disposalFailed);
    EXPECT_NE(thrown.error->reason().find("fileWriteUnknown"), std::string::npos) << thrown.error->reason();
    EXPECT_EQ(readFile(original), testing_support::bytesOf(originalContent()));
}

TEST(FileReplacerSizeTest, ARegularFileMeasuresItsSizeAndAFailureGoesThroughTheMaker) {
    TempDir dir;
    writeFile(dir / "a", std::string(1234, 'x'));
    // The maker builds the error used for any failure to measure the file.
    auto unreadable = [&](const std::string& reason) {
        return CompressionError::unreadable(dir / "a", reason);
    };
    // A regular file measures its byte count, 1234 here.
    EXPECT_EQ(FileReplacer::fileSize(dir / "a", unreadable), 1234);

    // A missing file fails through the maker, as an unreadable error with a reason that is not
    // empty.
    auto thrown = capture([&] { FileReplacer::fileSize(dir / "missing", unreadable); });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(thrown.error->kind(), CompressionError::Case::unreadable);
    EXPECT_FALSE(thrown.error->reason().empty());

    // A folder is sized through the Office container: a package without members measures 0, and
    // the container's failure reaches the maker too.
    fs::create_directory(dir / "Doc.pages");
    // An empty package folder measures 0.
    EXPECT_EQ(FileReplacer::fileSize(dir / "Doc.pages", unreadable), 0);
    // A symbolic link inside the package makes the container fail.
    fs::create_symlink("elsewhere", dir / "Doc.pages" / "link");
    thrown = capture([&] {
        // A different maker is used here, so the error that arrives shows the container's failure
        // went through it.
        FileReplacer::fileSize(dir / "Doc.pages", [&](const std::string&) {
            return CompressionError::resultMissing(dir.path());
        });
    });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(*thrown.error, CompressionError::resultMissing(dir.path()));
}

// The Office road: the fingerprint is kept before encoding and compared before and after the checks
// and once more inside the commit's claim.
class FileReplacerOfficeTest : public FileReplacerTest {
protected:
    // The Office document under test, next to the base fixture's original path.
    fs::path document = dir / "report.docx";
    // The fingerprint inspection reports for the document. Tests change it to simulate an edit.
    std::string fingerprint = "v1";
    // The default of -1 never matches, because the counter is already 1 after the first
    // inspection.
    int inspectionsBeforeFailure = -1;  // the inspection number from which inspection fails
    int officeInspections = 0;
    // Runs on each verification before the fingerprint comparison, so a test can count calls or
    // change the fingerprint in between.
    std::function<void(const fs::path&)> onVerify;

    // Overrides the base SetUp, so only the document is written and the photo original is not
    // created.
    void SetUp() override { writeFile(document, originalContent()); }

    FileReplacer officeReplacer() {
        ReplacementChecks checks;
        // The document reports the current fingerprint and any other path reports "candidate".
        // Inspection number inspectionsBeforeFailure throws instead.
        checks.inspectOffice = [this](const fs::path& url, OfficeFormat) {
            if (++officeInspections == inspectionsBeforeFailure) throw std::runtime_error("cannot inspect");
            OfficeDescriptor descriptor;
            descriptor.fingerprint = url == document ? fingerprint : "candidate";
            return descriptor;
        };
        checks.verifyOfficeUnchanged = [this](const fs::path& url, OfficeFormat,
                                              const std::optional<std::string>& kept) {
            if (onVerify) onVerify(url);
            // A missing kept fingerprint fails the same way as a different one.
            if (!kept || *kept != fingerprint) {
                throw CompressionError::resultDocumentChanged(
                    url, "The source changed while it was being compressed");
            }
        };
        // The last argument is an Office result check that accepts every candidate.
        return FileReplacer(nullptr, disposer, true, checks, {},
                            [](const OfficeDescriptor&, const fs::path&, CompressionLevel) {});
    }

    // Runs replaceOffice on the document and captures what it throws.
    Thrown run(const FileReplacer::Encode& encode) {
        return capture([&] {
            officeReplacer().replaceOffice(document, OfficeFormat::docx, CompressionLevel::optimal, encode);
        });
    }
};

TEST_F(FileReplacerOfficeTest, ADocumentWhoseFingerprintHoldsIsReplaced) {
    int verifications = 0;
    onVerify = [&](const fs::path&) { ++verifications; };
    const auto result =
        officeReplacer().replaceOffice(document, OfficeFormat::docx, CompressionLevel::optimal, writing(200));
    EXPECT_EQ(result.kind(), Replacement::Case::replaced);
    EXPECT_EQ(verifications, 2);  // after the checks, and inside the commit's claim
    EXPECT_EQ(readFile(document), testing_support::bytesOf(std::string(200, 'c')));
}

TEST_F(FileReplacerOfficeTest, ADocumentThatCouldNotBeInspectedStillEncodesButIsRefused) {
    // The first inspection, the one made before encoding, fails, so no fingerprint is kept.
    inspectionsBeforeFailure = 1;
    bool encoded = false;
    auto thrown = run([&](const fs::path& candidate) {
        encoded = true;
        return writing(100)(candidate);
    });
    // The encode still runs, but the verification finds no kept fingerprint and refuses the file
    // as changed.
    EXPECT_TRUE(encoded);
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(*thrown.error, CompressionError::resultDocumentChanged(
                                 document, "The source changed while it was being compressed"));
    EXPECT_EQ(readFile(document), testing_support::bytesOf(originalContent()));
    EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
}

TEST_F(FileReplacerOfficeTest, AFingerprintChangedDuringTheEncodeIsRefusedBeforeTheChecks) {
    auto thrown = run([&](const fs::path& candidate) {
        // The fingerprint changes during the encode, so the first verification, before the checks,
        // refuses the file.
        fingerprint = "v2";
        return writing(100)(candidate);
    });
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(*thrown.error, CompressionError::resultDocumentChanged(
                                 document, "The source changed while it was being compressed"));
    EXPECT_EQ(disposer->disposals, 0);
}

TEST_F(FileReplacerOfficeTest, AnEditCaughtInsideTheCommitsClaimMovesNothing) {
    int verifications = 0;
    onVerify = [&](const fs::path&) {
        // The fingerprint changes on the second verification, the one inside the commit's claim,
        // before that verification compares it.
        if (++verifications == 2) fingerprint = "edited";
    };
    auto thrown = run(writing(100));
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(thrown.error->kind(), CompressionError::Case::resultDocumentChanged);
    // An edit caught inside the claim still moves nothing to the Trash.
    EXPECT_EQ(disposer->disposals, 0);
    EXPECT_EQ(readFile(document), testing_support::bytesOf(originalContent()));
}

TEST_F(FileReplacerOfficeTest, ARefusedClaimOnADocumentSaysItCouldNotBeAccessed) {
    // With coordination refused, a document gets its own unreadable message, one that calls it a
    // document and not a file.
    environment.refuseCoordination(std::nullopt);
    auto thrown = run(writing(100));
    ASSERT_TRUE(thrown.error) << describe(thrown);
    EXPECT_EQ(*thrown.error, CompressionError::unreadable(document, "The document could not be accessed"));
    EXPECT_EQ(disposer->disposals, 0);
}

}  // namespace
}  // namespace zorvane
