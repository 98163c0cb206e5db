/*
 * Runs each scenario in a forked child that opens its own journal under an isolated home and is
 * killed with SIGKILL at a chosen Step through the atStep callback, while the parent waits,
 * inspects the folder, the Trash and the journal, then calls replay and checks what is left. The
 * children end with _exit so no gtest teardown runs in them, and report outcomes through exit
 * codes. A live child holding its lock, records for unreachable or month-old places, a run without
 * a journal, and the journal's permissions are covered by their own tests.
 */
#include "engine/files/recovery_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/file_replacer.h"
#include "engine/files/file_replacer_test_support.h"
#include "engine/files/revert.h"
#include "engine/files/scratch_directory.h"
#include "engine/files/trash_disposer.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::bytesOf;
using testing_support::IsolatedHome;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;
using Step = RecoveryJournal::Step;

// Every byte value, so a mix-up of content shows.
std::string originalContent() {
    // 4096 bytes; 7 is odd, so i * 7 takes every byte value once in each run of 256, and i / 256
    // shifts each run by one: i = 0 gives 0, i = 256 gives 1793, which is 1 as a char, so no two
    // runs are alike.
    std::string content;
    for (int i = 0; i < 4096; ++i) content.push_back(static_cast<char>(i * 7 + i / 256));
    return content;
}

// Errors end the listing quietly, so a folder that does not exist (a Trash never made) yields an
// empty list.
std::vector<fs::path> itemsIn(const fs::path& folder) {
    std::vector<fs::path> items;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        items.push_back(it->path());
    return items;
}

int scratchFoldersIn(const fs::path& folder) {
    int count = 0;
    // The bool adds 1 for each entry named like a scratch folder and 0 otherwise.
    for (const auto& item : itemsIn(folder)) count += item.filename().string().starts_with(".Brimvaler-");
    return count;
}

// A child process's own ending, told to the parent.
struct ChildEnd {
    bool killed = false;
    int exitCode = -1;
};

ChildEnd waitFor(pid_t pid) {
    int status = 0;
    // A failed wait returns the default, neither killed nor a real exit code.
    if (::waitpid(pid, &status, 0) != pid) return {};
    // Only SIGKILL counts as killed; any other signal gives killed false and exit code -1.
    if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// One user's home, folder and original, and the journal a process of theirs keeps.
struct Scene {
    IsolatedHome home;
    TempDir dir;
    fs::path original = dir / "photo.png";
    // Each process's journal folder sits in the "journal" subfolder here, as processJournals lists
    // it.
    fs::path journal = home.stateHome() / "brimvaler";

    Scene() { writeFile(original, originalContent()); }

    fs::path trashFiles() const { return home.dataHome() / "Trash/files"; }
    fs::path trashInfo() const { return home.dataHome() / "Trash/info"; }
    std::vector<fs::path> processJournals() const { return itemsIn(journal / "journal"); }

    // Replaces the original with a smaller file in a child process with a journal of its own, killed
    // at killAt when it gets there. A child that finishes exits 0 when its journal holds no record.
    // Replaces the original in a child process (with a converted file of another name when
    // converted is given) and then reverts it, killed at killAt during the revert. A revert that
    // cannot start exits 2.
    ChildEnd revertInAChild(Step killAt, std::optional<fs::path> converted = std::nullopt) {
        // The parent only waits; everything past this line runs in the child and ends in _exit.
        const pid_t pid = ::fork();
        if (pid != 0) return waitFor(pid);
        // Static so the callback, which open keeps for the whole process, sees the flag without
        // capturing it; the replacement before the revert passes the same steps and must not be
        // killed at them.
        static bool reverting = false;
        RecoveryJournal::open({journal, [killAt](Step step) {
                                   if (reverting && step == killAt) ::raise(SIGKILL);
                               }});
        try {
            std::optional<RevertTicket> ticket;
            if (converted) {
                // The converted case skips the replacer: the original goes to the Trash directly
                // and the converted file is written beside it, then a ticket is built from both
                // stamps by hand.
                const auto trashed = TrashDisposer().dispose(original);
                writeFile(*converted, std::string(1000, 'c'));
                // Checked after writing the converted file, so a failed Trash move still exits 2
                // rather than dereferencing an empty result.
                if (!trashed) ::_exit(2);
                ticket = RevertTicket{original, *converted, *trashed, *captureFileStamp(*trashed),
                                      *captureFileStamp(*converted)};
            } else {
                FileReplacer replacer(nullptr, std::make_shared<TrashDisposer>(), true, ReplacementChecks{});
                ticket = replacer
                             .replace<int>(
                                 original, MediaFormat::image(ImageFormat::png), CompressionLevel::optimal,
                                 [](const fs::path&) { return 0; },
                                 [](const int&, const fs::path&, CompressionLevel) {},
                                 replacer_testing::writing(1000))
                             .revert();
            }
            // No ticket means the replacement gave nothing to revert, which counts as a revert
            // that cannot start.
            if (!ticket) ::_exit(2);
            reverting = true;
            revert(*ticket);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }

    ChildEnd replaceInAChild(std::optional<Step> killAt) {
        // With no killAt, the comparison of each step with an empty optional is always false, so
        // the child is never killed.
        return replaceInAChild([killAt](Step step) {
            if (step == killAt) ::raise(SIGKILL);
        });
    }

    // The same with atStep called at each step. Exit codes: 0 replaced, 2 failed, 3 a record
    // outlived its work, 4 ended sourceChanged.
    ChildEnd replaceInAChild(std::function<void(Step)> atStep) {
        const pid_t pid = ::fork();
        if (pid != 0) return waitFor(pid);
        // The child's journal folder is new to it, so every record found later must come from this
        // run.
        RecoveryJournal::open({journal, std::move(atStep)});
        int code = 0;
        try {
            FileReplacer replacer(nullptr, std::make_shared<TrashDisposer>(), true, ReplacementChecks{});
            replacer.replace<int>(
                original, MediaFormat::image(ImageFormat::png), CompressionLevel::optimal,
                [](const fs::path&) { return 0; }, [](const int&, const fs::path&, CompressionLevel) {},
                replacer_testing::writing(1000));
        } catch (const CompressionError& error) {
            // Only sourceChanged gets its own code, 4; any other CompressionError counts as a
            // failure, 2.
            code = error.kind() == CompressionError::Case::sourceChanged ? 4 : 2;
        } catch (...) {
            ::_exit(2);
        }
        // Includes the child's own, still-locked journal: any entry besides the lock file is a
        // record that outlived its work.
        for (const auto& process : processJournals()) {
            if (itemsIn(process).size() != 1) ::_exit(3);  // the lock, and no record
        }
        ::_exit(code);
    }
};

TEST(RecoveryJournalTest, AProcessKilledAtAnyStepLeavesNothingBehindAfterTheReplay) {
    struct Case {
        Step step;
        bool originalInPlace;  // before the replay
        std::size_t infoFiles;
        std::size_t trashedItems;
        int scratchFolders;
    };
    // Each row is the state just after the kill and before the replay; at scratchFolderRecorded
    // the folder is not made yet, and only from movedToTrash on is the original gone from its
    // place.
    const Case cases[] = {
        {Step::scratchFolderRecorded, true, 0, 0, 0}, {Step::commitRecorded, true, 0, 0, 1},
        {Step::infoFileRecorded, true, 0, 0, 1},      {Step::infoFileReserved, true, 1, 0, 1},
        {Step::movedToTrash, false, 1, 1, 1},         {Step::trashLocationRecorded, false, 1, 1, 1},
    };
    for (const auto& c : cases) {
        // The enum's index labels the case, so commitRecorded shows as "step 1".
        const auto at = "step " + std::to_string(static_cast<int>(c.step));
        // A fresh home, folder and journal per case keeps one case's leftovers out of the next.
        Scene scene;
        ASSERT_TRUE(scene.replaceInAChild(c.step).killed) << at;
        EXPECT_EQ(fs::exists(scene.original), c.originalInPlace) << at;
        EXPECT_EQ(itemsIn(scene.trashInfo()).size(), c.infoFiles) << at;
        EXPECT_EQ(itemsIn(scene.trashFiles()).size(), c.trashedItems) << at;
        EXPECT_EQ(scratchFoldersIn(scene.dir.path()), c.scratchFolders) << at;

        // Runs in the parent, whose journal is not open; the dead child's lock is gone, so its
        // records are replayed.
        RecoveryJournal::replay(scene.journal);

        EXPECT_EQ(readFile(scene.original), bytesOf(originalContent())) << at;
        EXPECT_TRUE(itemsIn(scene.trashInfo()).empty()) << at << ": an info file names nothing";
        EXPECT_TRUE(itemsIn(scene.trashFiles()).empty()) << at;
        EXPECT_EQ(scratchFoldersIn(scene.dir.path()), 0) << at;
        // The dead child's journal folder must be removed with its records, not just emptied.
        EXPECT_TRUE(scene.processJournals().empty()) << at << ": the dead process's journal stays";
    }
}

TEST(RecoveryJournalTest, APathThatGotANewFileKeepsItAndTheOriginalStaysInTheTrash) {
    Scene scene;
    ASSERT_TRUE(scene.replaceInAChild(Step::movedToTrash).killed);
    // The path is filled again after the kill, so the replay finds the original's place taken.
    writeFile(scene.original, "the user's new file");

    RecoveryJournal::replay(scene.journal);

    // The replay keeps the new file and leaves the original in the Trash with its info file, since
    // an original returns only to an empty place.
    EXPECT_EQ(readFile(scene.original), bytesOf("the user's new file"));
    const auto trashed = itemsIn(scene.trashFiles());
    ASSERT_EQ(trashed.size(), 1U);
    EXPECT_EQ(readFile(trashed[0]), bytesOf(originalContent()));
    EXPECT_EQ(itemsIn(scene.trashInfo()).size(), 1U);
    EXPECT_EQ(scratchFoldersIn(scene.dir.path()), 0);
    EXPECT_TRUE(scene.processJournals().empty());
}

TEST(RecoveryJournalTest, AFinishedReplacementLeavesNoRecordAndTheReplayUndoesNothing) {
    Scene scene;
    const auto end = scene.replaceInAChild(std::nullopt);
    ASSERT_FALSE(end.killed);
    EXPECT_EQ(end.exitCode, 0) << "2: the replacement failed; 3: a record outlived its work";

    RecoveryJournal::replay(scene.journal);

    // The finished replacement's 1000-byte candidate stays, and the Trash still holds the
    // original: the replay undoes nothing.
    EXPECT_EQ(readFile(scene.original), bytesOf(std::string(1000, 'c')));
    ASSERT_EQ(itemsIn(scene.trashFiles()).size(), 1U);
    EXPECT_EQ(readFile(itemsIn(scene.trashFiles())[0]), bytesOf(originalContent()));
    EXPECT_TRUE(scene.processJournals().empty());
}

// A revert moves the replacing file to the Trash, then the original out of it: killed between the
// two, the replay puts the replacing file back, so the path is never left empty; killed once the
// original is back (its record still there), the replay leaves the finished revert alone, also
// when the replacing file had another name.
TEST(RecoveryJournalTest, ARevertKilledBetweenItsMovesLeavesNoEmptyPath) {
    {
        Scene scene;
        // Killed during the revert once the replacing file's Trash location is recorded, before
        // the original is moved back, so the path is empty.
        ASSERT_TRUE(scene.revertInAChild(Step::trashLocationRecorded).killed);
        EXPECT_FALSE(fs::exists(scene.original));

        RecoveryJournal::replay(scene.journal);

        // The replay brings the replacing file back to the path, and the original stays in the
        // Trash.
        EXPECT_EQ(readFile(scene.original), bytesOf(std::string(1000, 'c')));
        const auto trashed = itemsIn(scene.trashFiles());
        ASSERT_EQ(trashed.size(), 1U);
        EXPECT_EQ(readFile(trashed[0]), bytesOf(originalContent()));
        EXPECT_EQ(itemsIn(scene.trashInfo()).size(), 1U);
        EXPECT_TRUE(scene.processJournals().empty());
    }
    // Without a converted file the replacing file had the original's name; with one it was
    // photo.jpg, and it must not return beside the restored original.
    for (const bool converted : {false, true}) {
        Scene scene;
        const auto jpeg = scene.dir / "photo.jpg";
        ASSERT_TRUE(
            scene.revertInAChild(Step::originalRestored, converted ? std::optional(jpeg) : std::nullopt)
                .killed);
        ASSERT_EQ(readFile(scene.original), bytesOf(originalContent()));

        RecoveryJournal::replay(scene.journal);

        EXPECT_EQ(readFile(scene.original), bytesOf(originalContent())) << converted;
        EXPECT_FALSE(fs::exists(jpeg)) << converted << ": the converted file came back beside its original";
        const auto trashed = itemsIn(scene.trashFiles());
        ASSERT_EQ(trashed.size(), 1U);
        // The Trash holds only the replacing file, which the finished revert put there.
        EXPECT_EQ(readFile(trashed[0]), bytesOf(std::string(1000, 'c')));
        EXPECT_TRUE(scene.processJournals().empty());
    }
}

TEST(RecoveryJournalTest, ALiveProcessesScratchFolderSurvivesAnotherProcessesReplay) {
    Scene scene;
    int toParent[2];
    int toChild[2];
    // toParent carries the child's scratch folder path, ended by a newline; toChild is never
    // written, so the child blocks in read until it is killed.
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        RecoveryJournal::open({scene.journal, {}});
        ScratchDirectory scratch(scene.original, ScratchDirectory::Use::compression);
        const std::string url = scratch.url().string() + "\n";
        // A short write ends the child with 2, leaving the parent's read without a newline.
        if (::write(toParent[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) ::_exit(2);
        char go = 0;
        static_cast<void>(::read(toChild[0], &go, 1));  // until the parent ends it
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    // The child is ended whatever the test finds.
    auto kill = [&] {
        ::kill(pid, SIGKILL);
        return waitFor(pid);
    };
    std::string url;
    char c = 0;
    while (::read(toParent[0], &c, 1) == 1 && c != '\n') url.push_back(c);
    ::close(toParent[0]);
    ASSERT_TRUE(fs::is_directory(url)) << url;

    // The child still holds its lock, so this replay must leave its folder and its journal alone.
    RecoveryJournal::replay(scene.journal);
    EXPECT_TRUE(fs::is_directory(url)) << "the replay took a live process's folder";
    EXPECT_EQ(scene.processJournals().size(), 1U);

    EXPECT_TRUE(kill().killed);
    ::close(toChild[1]);
    // Once the child is dead its lock is released, and the same replay removes its folder and
    // journal.
    RecoveryJournal::replay(scene.journal);
    EXPECT_FALSE(fs::exists(url)) << "the dead process's folder stays";
    EXPECT_TRUE(scene.processJournals().empty());
}

// Another program's save of the original, the way editors do it.
enum class Save { atomic, inPlace };

void saveAsAnotherProgram(const fs::path& path, Save save, const std::string& content) {
    if (save == Save::inPlace) {
        // An in-place rewrite keeps the same file at the path.
        writeFile(path, content);
        return;
    }
    // An atomic save writes a new file and renames it over the path, so the path names another
    // file; the temporary's name is not counted by scratchFoldersIn.
    const auto temporary = path.parent_path() / ".photo.png.saving";
    writeFile(temporary, content);
    fs::rename(temporary, path);
}

// Before the Trash move the save goes back to its path and the Trash stays empty; after it the
// save simply stays at its path, with the original in the Trash behind it. Either way the file
// ends as changed by that program.
TEST(RecoveryJournalTest, ASaveByAnotherProgramDuringTheCommitStaysAtItsPath) {
    const std::string saved = "saved by another program while the commit ran";
    struct Row {
        Step step;
        bool originalInTrash;
    };
    const Row rows[] = {
        {Step::commitRecorded, false},
        {Step::infoFileReserved, false},
        {Step::movedToTrash, true},
        {Step::trashLocationRecorded, true},
    };
    for (const Save save : {Save::atomic, Save::inPlace}) {
        for (const auto& [step, originalInTrash] : rows) {
            const auto at = std::string(save == Save::atomic ? "atomic save" : "in-place rewrite") +
                            " at step " + std::to_string(static_cast<int>(step));
            Scene scene;
            const auto original = scene.original;
            // The save runs inside the child at the given step, so the replacer meets the change
            // at the very moment that step is reached.
            const auto end = scene.replaceInAChild([&](Step reached) {
                if (reached == step) saveAsAnotherProgram(original, save, saved);
            });
            ASSERT_FALSE(end.killed) << at;
            EXPECT_EQ(end.exitCode, 4)
                << at << ": 0 replaced, 2 another failure, 3 a record outlived its work";
            EXPECT_EQ(readFile(scene.original), bytesOf(saved)) << at;
            const auto trashed = itemsIn(scene.trashFiles());
            EXPECT_EQ(trashed.size(), originalInTrash ? 1U : 0U) << at;
            EXPECT_EQ(itemsIn(scene.trashInfo()).size(), originalInTrash ? 1U : 0U) << at;
            // Guards the index, since EXPECT_EQ above does not stop the test when the count is
            // wrong.
            if (originalInTrash && trashed.size() == 1) {
                EXPECT_EQ(readFile(trashed[0]), bytesOf(originalContent())) << at;
            }
            EXPECT_EQ(scratchFoldersIn(scene.dir.path()), 0) << at;
        }
    }
}

// Makes a scratch folder for target in a child process whose journal lives in journal (none when
// that cannot be made), and kills the child there.
void killedWithAScratchFolder(const fs::path& journal, const fs::path& target) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        RecoveryJournal::open({journal, {}});
        // The scratch folder is alive when the child kills itself, so its destructor never removes
        // it; _exit is reached only if raise fails.
        ScratchDirectory scratch(target, ScratchDirectory::Use::compression);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    ASSERT_TRUE(waitFor(pid).killed);
}

std::vector<fs::path> recordsIn(const std::vector<fs::path>& processJournals) {
    std::vector<fs::path> records;
    for (const auto& process : processJournals) {
        for (const auto& item : itemsIn(process)) {
            // Every entry of a process journal besides its lock file is a record.
            if (item.filename() != "lock") records.push_back(item);
        }
    }
    return records;
}

TEST(RecoveryJournalTest, AScratchFolderOnAVolumeAwayAtTheReplayIsSweptWhenItIsBack) {
    Scene scene;
    const auto volume = scene.dir / "volume";
    const auto away = scene.dir / "volume-unmounted";
    fs::create_directories(volume / "photos");
    killedWithAScratchFolder(scene.journal, volume / "photos/photo.png");
    ASSERT_EQ(scratchFoldersIn(volume / "photos"), 1);

    // Renaming the volume away makes the scratch folder unreachable, as an unmounted volume would.
    fs::rename(volume, away);
    RecoveryJournal::replay(scene.journal);
    // A record whose place is out of reach is kept for a later replay, with its journal.
    EXPECT_EQ(recordsIn(scene.processJournals()).size(), 1U) << "the record of a place out of reach went";

    fs::rename(away, volume);
    RecoveryJournal::replay(scene.journal);
    EXPECT_EQ(scratchFoldersIn(volume / "photos"), 0);
    EXPECT_TRUE(scene.processJournals().empty());
}

TEST(RecoveryJournalTest, ARecordOutOfReachForAMonthIsGivenUp) {
    Scene scene;
    const auto volume = scene.dir / "volume";
    fs::create_directories(volume / "photos");
    killedWithAScratchFolder(scene.journal, volume / "photos/photo.png");
    fs::rename(volume, scene.dir / "volume-unmounted");

    const auto records = recordsIn(scene.processJournals());
    ASSERT_EQ(records.size(), 1U);
    // The first entry leaves the access time as it is (UTIME_OMIT); the second sets the
    // modification time 31 days back, past a month.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 31 * 24 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, records[0].c_str(), times, 0), 0);
    // The place is still out of reach, yet the old record is dropped and the journal goes.
    RecoveryJournal::replay(scene.journal);
    EXPECT_TRUE(scene.processJournals().empty());
}

TEST(RecoveryJournalTest, WithoutAJournalAKilledRunsScratchFolderIsSweptByTheNextRunThere) {
    Scene scene;
    // The state folder cannot be made: its parent is a file.
    writeFile(scene.dir / "state", "not a folder");
    // The folder cannot be made because its parent is a file, so the child works with no journal.
    killedWithAScratchFolder(scene.dir / "state/brimvaler", scene.original);
    ASSERT_EQ(scratchFoldersIn(scene.dir.path()), 1);

    // The next run, in this process, makes its first folder there.
    ScratchDirectory next(scene.original, ScratchDirectory::Use::compression);
    // Still one: the killed run's folder was swept and this run's own folder made.
    EXPECT_EQ(scratchFoldersIn(scene.dir.path()), 1);
    EXPECT_TRUE(fs::is_directory(next.url()));
}

TEST(RecoveryJournalTest, TheJournalFolderIsPrivate) {
    Scene scene;
    ASSERT_FALSE(scene.replaceInAChild(std::nullopt).killed);
    for (const auto& folder : {scene.journal, scene.journal / "journal"}) {
        // symlink_status so a symlink to a folder does not count as the folder.
        const auto status = fs::symlink_status(folder);
        EXPECT_EQ(status.type(), fs::file_type::directory) << folder;
        // Masked to the permission bits, each folder must be exactly 0700, owner only.
        EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
}

}  // namespace
}  // namespace zorvane
