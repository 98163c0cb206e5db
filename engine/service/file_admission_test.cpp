// Per-file admission: the download of a placeholder with its two progress reports, and how the
// errors of the waits become outcomes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/documents/pdf_work_gate.h"
#include "engine/files/trash_disposer.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/service/compression_service.h"
#include "engine/service/compression_service_test_support.h"
#include "platform/fs/file_status.h"
#include "tests/support/mounts.h"

namespace zorvane {
namespace {

using namespace service_testing;
using testing_support::FakeEnvironment;

// A PNG codec that counts its runs and writes a candidate a tenth of the size.
std::shared_ptr<FakeCodec> countingCodec(std::atomic<int>& runs) {
    return std::make_shared<FakeCodec>(ImageFormat::png,
                                       [&runs](const Path&, const Path& destination, CompressionLevel,
                                               const MetadataPolicy&, CompressionEffort) {
                                           ++runs;
                                           return writeCandidate(destination, pngBytes(100));
                                       });
}

class Admission : public ServiceTestBase {
protected:
    std::shared_ptr<EncodingWorkBudget> budget = std::make_shared<EncodingWorkBudget>();
    CodecRegistry registry;
    CompressionService::Neighbours neighbours;
    std::unique_ptr<CompressionService> service;

    CompressionService& make() {
        service = std::make_unique<CompressionService>(registry, nullptr, nullptr, fakeReplacer(disposer),
                                                       neighbours, budget);
        return *service;
    }
    // A service whose replacer puts originals in the real Trash and whose codec counts its runs,
    // and a PNG of 1000 bytes in a folder "photos" of the drive.
    Path photoWithTheRealTrash(const Path& drive, std::atomic<int>& runs) {
        registry = CodecRegistry({countingCodec(runs)});
        service = std::make_unique<CompressionService>(
            registry, nullptr, nullptr, fakeReplacer(std::make_shared<TrashDisposer>()), neighbours, budget);
        std::filesystem::create_directory(drive / "photos");
        const Path url = drive / "photos/photo.png";
        testing_support::writeFile(url, pngBytes(1000));
        return url;
    }
    CompressionOutcome compress(const Path& url) {
        if (!service) make();
        return service
            ->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                   recorder.progress(), recorder.outcome())
            .at(0);
    }
};

TEST_F(Admission, APlaceholderReportsDownloadingThenEncodingBeforeItsWorkReports) {
    registry = CodecRegistry({std::make_shared<FakeCodec>(
        ImageFormat::png,
        [](const Path&, const Path& destination, CompressionLevel, const MetadataPolicy&, CompressionEffort) {
            (*FileCompressionProgress::currentReporter())(FileCompressionProgress{Stage::validating, 0.5});
            return writeCandidate(destination, pngBytes(100));
        })});
    const Path url = placeholder("photo.png", pngBytes(1000));
    const auto outcome = compress(url);
    EXPECT_EQ(outcome.result, CompressionOutcome::Result::compressed(1000, 100));
    const std::vector<FileCompressionProgress> expected{
        {Stage::downloading, 0}, {Stage::encoding, 0}, {Stage::validating, 0.5}};
    EXPECT_EQ(recorder.progressOf(url), expected);
    EXPECT_EQ(environment.downloadsStarted(), 1);
}

TEST_F(Admission, AFailedDownloadEndsTheFileWithoutTakingAGateOrAPermit) {
    environment.setDownload(FakeEnvironment::Download::fail);
    const Path url = placeholder("paper.pdf");
    const auto taken = PDFWorkGate::timesTaken();
    const auto outcome = compress(url);
    EXPECT_EQ(outcome, CompressionOutcome::failedOutcome(url, CompressionError::cloudDownloadFailed(url)));
    EXPECT_EQ(PDFWorkGate::timesTaken(), taken);
    EXPECT_EQ(budget->counters().arrivals, 0);
    const std::vector<FileCompressionProgress> expected{{Stage::downloading, 0}};
    EXPECT_EQ(recorder.progressOf(url), expected);
}

TEST_F(Admission, AStopDuringTheDownloadEndsCancelledAndTheReadFinishesWithoutGateOrPermit) {
    environment.setDownload(FakeEnvironment::Download::waitForLatch);
    const Path url = placeholder("paper.pdf");
    const auto taken = PDFWorkGate::timesTaken();
    make();
    OpenOnExit open({&environment.downloadLatch()});
    BackgroundBatch batch([&] {
        return service->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::maximum,
                                             false, recorder.progress(), recorder.outcome());
    });
    ASSERT_TRUE(eventually([&] { return recorder.started(url); }));
    service->stop(url);
    EXPECT_EQ(batch.wait().at(0), CompressionOutcome::cancelledOutcome(url));
    environment.downloadLatch().open();
    service.reset();  // waits for the file's work task
    EXPECT_EQ(PDFWorkGate::timesTaken(), taken);
    EXPECT_EQ(budget->counters().arrivals, 0);
    const std::vector<FileCompressionProgress> expected{{Stage::downloading, 0}};
    EXPECT_EQ(recorder.progressOf(url), expected);
}

TEST_F(Admission, ErrorsOfTheImageMemoryPermitBecomeOutcomes) {
    const Path url = file("photo.png", pngBytes(100));
    struct Row {
        std::function<void()> raise;
        CompressionOutcome expected;
    };
    const std::vector<Row> rows{
        {[] { throw ImageMemoryBudget::Failure(ImageMemoryBudget::Failure::imageTooLarge); },
         CompressionOutcome::failedOutcome(
             url, CompressionError::unreadable(
                      url, "This image needs more memory than can safely be used. The original was kept"))},
        // Any other error keeps its own description.
        {[] { throw std::runtime_error("The image size could not be estimated"); },
         CompressionOutcome::failedOutcome(
             url, CompressionError::unreadable(url, "The image size could not be estimated"))},
        {[] { throw platform::Cancelled(); }, CompressionOutcome::cancelledOutcome(url)},
    };
    for (const auto& row : rows) {
        neighbours.imageMemoryPermit = [&](const Path&, std::optional<ExportFormat> target,
                                           std::optional<CompressionLevel>, const std::function<void()>&) {
            EXPECT_FALSE(target.has_value());
            row.raise();
        };
        make();
        EXPECT_EQ(compress(url), row.expected);
    }
    EXPECT_EQ(budget->counters().used, 0);
}

// A disposer whose drives have no Trash; it counts how often it was asked.
class TrashlessDisposer final : public OriginalDisposing {
public:
    std::optional<Path> dispose(const Path&) override { throw std::runtime_error("no trash"); }
    bool isInTrash(const Path&) override { return false; }
    bool hasTrashFor(const Path&) override {
        ++asked;
        return false;
    }
    std::atomic<int> asked{0};
};

TEST_F(Admission, WithoutATrashOnTheDriveFilesEndAtOnceAndTheDriveIsAskedOncePerBatch) {
    std::atomic<int> runs{0};
    registry = CodecRegistry({countingCodec(runs)});
    const auto trashless = std::make_shared<TrashlessDisposer>();
    const Path first = file("one.png", pngBytes(1000));
    const Path second = file("two.png", pngBytes(1000));
    auto& service = *(this->service = std::make_unique<CompressionService>(
                          registry, nullptr, nullptr, fakeReplacer(trashless), neighbours, budget));
    const auto outcomes =
        service.compressWithProgress({first, second}, CompressionLevel::optimal, CompressionEffort::maximum,
                                     false, recorder.progress(), recorder.outcome());
    using Blocker = CompressionError::ReplaceBlocker;
    EXPECT_EQ(outcomes.at(0), CompressionOutcome::failedOutcome(
                                  first, CompressionError::cannotReplace(first, Blocker::noTrash)));
    EXPECT_EQ(outcomes.at(1), CompressionOutcome::failedOutcome(
                                  second, CompressionError::cannotReplace(second, Blocker::noTrash)));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(trashless->asked, 1);
    EXPECT_EQ(budget->counters().arrivals, 0);
    EXPECT_EQ(testing_support::readFile(first), pngBytes(1000));

    // The next batch asks again: the user may have made a Trash meanwhile.
    service.compressWithProgress({first}, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                 recorder.progress(), recorder.outcome());
    EXPECT_EQ(trashless->asked, 2);

    // A replacer that only tries needs no Trash.
    this->service = std::make_unique<CompressionService>(registry, nullptr, nullptr,
                                                         fakeReplacer(trashless, false), neighbours, budget);
    this->service->compressWithProgress({first}, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                        {}, {});
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(trashless->asked, 2);
}

TEST_F(Admission, AnotherUsersFileEndsAtOnceWithoutEncoding) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    std::atomic<int> runs{0};
    registry = CodecRegistry({countingCodec(runs)});
    const Path url = file("theirs.png", pngBytes(1000));
    ASSERT_EQ(::chown(url.c_str(), 65534, 65534), 0);
    environment.setCanChangeOwners(false);
    EXPECT_EQ(compress(url),
              CompressionOutcome::failedOutcome(
                  url, CompressionError::cannotReplace(url, CompressionError::ReplaceBlocker::otherOwner)));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(testing_support::readFile(url), pngBytes(1000));
    EXPECT_EQ(platform::fs::statNoFollow(url).owner, 65534U);
}

// A drive of its own whose top folder leaves no room for this user's Trash: $topdir/.Trash is
// missing and $topdir/.Trash-$uid is taken by a file, so it can be neither used nor made.
TEST_F(Admission, OnADriveWhereNoTrashCanBeMadeTheRealDisposerEndsTheFileBeforeEncoding) {
    auto drive = testing_support::ScopedMount::tryMount("tmpfs", "size=4m");
    BRIMVALER_REQUIRE_PRIVILEGE(drive, "mounting tmpfs");
    std::atomic<int> runs{0};
    registry = CodecRegistry({countingCodec(runs)});
    const Path url = *drive / "photo.png";
    testing_support::writeFile(url, pngBytes(1000));
    const Path blocked = *drive / (".Trash-" + std::to_string(::geteuid()));
    testing_support::writeFile(blocked, "not a folder");
    service = std::make_unique<CompressionService>(
        registry, nullptr, nullptr, fakeReplacer(std::make_shared<TrashDisposer>()), neighbours, budget);
    const auto outcome = compress(url);
    EXPECT_EQ(outcome,
              CompressionOutcome::failedOutcome(
                  url, CompressionError::cannotReplace(url, CompressionError::ReplaceBlocker::noTrash)));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(testing_support::readFile(url), pngBytes(1000));

    // Once the name is free the Trash is made there and the file compresses.
    std::filesystem::remove(blocked);
    const auto compressed = compress(url);
    EXPECT_EQ(compressed.result, CompressionOutcome::Result::compressed(1000, 100))
        << described(compressed.result);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "files"));
}

// As an ordinary user (uid 65534, in a child process) on a drive whose top folder is root's: no
// Trash there can be used or made, and the home Trash lies on another drive.
TEST_F(Admission, AnOrdinaryUsersFileOnADriveWithoutTheirTrashEndsBeforeEncoding) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    auto drive = testing_support::ScopedMount::tryMount("tmpfs", "size=4m,mode=0755");
    BRIMVALER_REQUIRE_PRIVILEGE(drive, "mounting tmpfs");
    std::filesystem::create_directory(*drive / "shared");
    ASSERT_EQ(::chmod((*drive / "shared").c_str(), 0777), 0);
    const Path url = *drive / "shared/photo.png";
    // The child is a fresh run of this test program: a fork would copy the worker pool's locks
    // without its threads.
    const auto style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto asAnOrdinaryUser = [&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::atomic<int> childRuns{0};
        CompressionService child(CodecRegistry({countingCodec(childRuns)}), nullptr, nullptr,
                                 fakeReplacer(std::make_shared<TrashDisposer>()), neighbours, budget);
        testing_support::writeFile(url, pngBytes(1000));
        const auto outcome = child
                                 .compressWithProgress({url}, CompressionLevel::optimal,
                                                       CompressionEffort::maximum, false, {}, {})
                                 .at(0);
        if (childRuns != 0) ::_exit(2);
        const bool ended = outcome == CompressionOutcome::failedOutcome(
                                          url, CompressionError::cannotReplace(
                                                   url, CompressionError::ReplaceBlocker::noTrash));
        ::_exit(ended && testing_support::readFile(url) == pngBytes(1000) ? 0 : 1);
    };
    {
        const testing_support::ChildTemporaryFolder childsFolders;
        EXPECT_EXIT(asAnOrdinaryUser(), testing::ExitedWithCode(0), "")
            << "1 another outcome, 2 the encoder ran, 3 no ordinary user";
    }
    GTEST_FLAG_SET(death_test_style, style);
    EXPECT_FALSE(std::filesystem::exists(*drive / ".Trash-65534"));
}

// Each refusal before any work leaves the file's folder and the drive's top exactly as they were:
// no Trash is made for a file that will not go there.
TEST_F(Admission, ARefusedFileLeavesItsFolderAndTheDrivesTopAsTheyWere) {
    using Blocker = CompressionError::ReplaceBlocker;
    struct Row {
        const char* name;
        std::function<bool(const Path& drive, const Path& url)> arrange;  // false: cannot here
        Blocker expected;
    };
    std::unique_ptr<testing_support::ScopedFileFlag> lockFlag;
    const Row rows[] = {
        {"a drive that cannot replace files safely",
         [&](const Path&, const Path&) {
             environment.setExclusiveRenaming(false);
             return true;
         },
         Blocker::unsupportedVolume},
        {"another user's file",
         [&](const Path&, const Path& url) {
             environment.setCanChangeOwners(false);
             return ::geteuid() == 0 && ::chown(url.c_str(), 65534, 65534) == 0;
         },
         Blocker::otherOwner},
        {"a locked file",
         [&](const Path&, const Path& url) {
             lockFlag = testing_support::ScopedFileFlag::trySet(
                 url, testing_support::ScopedFileFlag::Flag::immutable);
             return lockFlag != nullptr;
         },
         Blocker::locked},
        {"no room for a Trash",
         [&](const Path& drive, const Path&) {
             testing_support::writeFile(drive / (".Trash-" + std::to_string(::geteuid())), "not a folder");
             return true;
         },
         Blocker::noTrash},
    };
    for (const auto& row : rows) {
        auto drive = testing_support::ScopedMount::tryMount("tmpfs", "size=4m");
        BRIMVALER_REQUIRE_PRIVILEGE(drive, "mounting tmpfs");
        environment.setExclusiveRenaming(true);
        environment.setCanChangeOwners(std::nullopt);
        std::atomic<int> runs{0};
        const Path url = photoWithTheRealTrash(drive->path(), runs);
        if (!row.arrange(drive->path(), url)) {
            std::cout << "[   NOTE   ] not tried here: " << row.name << "\n";
            continue;
        }
        const auto before = testing_support::treeOf(drive->path());
        EXPECT_EQ(compress(url),
                  CompressionOutcome::failedOutcome(url, CompressionError::cannotReplace(url, row.expected)))
            << row.name;
        EXPECT_EQ(runs, 0) << row.name;
        EXPECT_EQ(testing_support::treeOf(drive->path()), before) << row.name;
        lockFlag.reset();
    }
}

// A file in a read-only folder (a read-only bind mount, where no Trash can be made either) is
// refused for what it is.
TEST_F(Admission, AFileInAReadOnlyFolderIsRefusedAsSuchNotForWantOfATrash) {
    auto drive = testing_support::ScopedMount::tryMount("tmpfs", "size=4m");
    BRIMVALER_REQUIRE_PRIVILEGE(drive, "mounting tmpfs");
    std::atomic<int> runs{0};
    photoWithTheRealTrash(drive->path(), runs);
    auto readOnly = testing_support::ScopedMount::tryBind(*drive / "photos");
    BRIMVALER_REQUIRE_PRIVILEGE(readOnly && readOnly->remountReadOnly(), "a read-only bind mount");
    const Path url = *readOnly / "photo.png";
    const auto before = testing_support::treeOf(drive->path());
    EXPECT_EQ(compress(url), CompressionOutcome::failedOutcome(
                                 url, CompressionError::cannotReplace(
                                          url, CompressionError::ReplaceBlocker::readOnlyFolder)));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(testing_support::treeOf(drive->path()), before);
}

// For real on FUSE drives (bindfs), which keep a file unlinked while open as a hidden file: a file
// refused there leaves neither a scratch folder beside it nor a Trash at the top; nor does one on a
// drive said to rename safely whose Trash could never be private, once its move to the Trash fails.
TEST_F(Admission, OnAFuseDriveARefusedFileLeavesNothingBehind) {
    struct Row {
        const char* perms;
        std::optional<bool> renamesSafely;  // none: the drive's own answer
        bool refusedBeforeWork;
    };
    const Row rows[] = {{"--perms=u+rwX", std::nullopt, true}, {"--perms=a+rwx", true, false}};
    for (const auto& row : rows) {
        testing_support::TempDir source;
        BRIMVALER_BINDFS_OR_SKIP(drive, source.path(), row.perms);
        environment.setExclusiveRenaming(row.renamesSafely);
        std::atomic<int> runs{0};
        const Path url = photoWithTheRealTrash(drive->path(), runs);
        const auto before = testing_support::treeOf(drive->path());
        const auto outcome = compress(url);
        if (row.refusedBeforeWork) {
            EXPECT_EQ(outcome, CompressionOutcome::failedOutcome(
                                   url, CompressionError::cannotReplace(
                                            url, CompressionError::ReplaceBlocker::unsupportedVolume)));
            EXPECT_EQ(runs, 0);
        } else {
            EXPECT_TRUE(outcome.result.error()) << row.perms << ": " << described(outcome.result);
        }
        EXPECT_EQ(testing_support::treeOf(drive->path()), before) << row.perms;
        EXPECT_EQ(testing_support::readFile(url), pngBytes(1000)) << row.perms;
    }
}

}  // namespace
}  // namespace zorvane
