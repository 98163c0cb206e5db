#include "platform/fs/volume_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/file_status.h"
#include "platform/runtime/task.h"
#include "tests/support/folder_events.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using Verdict = VolumeProbe::Verdict;

// A file system in memory that answers every call correctly until a row bends one of them.
class FakeCalls final : public VolumeProbeCalls {
public:
    bool scratchRefused = false;
    int createError = 0;       // of every fresh create
    bool excludeTaken = true;  // an exclusive create of a taken name refuses
    int renameOntoTaken = -1;  // -1: EEXIST and nothing moves; else that answer, and it replaces
    int renameOntoFree = 0;
    int fileSync = 0;
    int folderSync = 0;
    int permissionsError = 0;
    int dateError = 0;
    mode_t permissionsMask = 07777;  // bits the file system keeps
    long nanosecondGrain = 1;        // the date's resolution
    std::atomic<int> scratchFolders{0};
    std::atomic<int> removed{0};
    stdfs::path probedIn;

    std::optional<stdfs::path> makeScratchFolder(const stdfs::path& folder) override {
        if (scratchRefused) return std::nullopt;
        ++scratchFolders;
        probedIn = folder;
        return folder / ".Brimvaler-probe";
    }
    int createFile(const stdfs::path& file, std::string_view content) override {
        if (files_.count(file)) {
            if (excludeTaken) return EEXIST;
        } else if (createError != 0) {
            return createError;
        }
        files_[file] = std::string(content);
        return 0;
    }
    int renameNoReplace(const stdfs::path& from, const stdfs::path& to) override {
        const bool taken = files_.count(to) > 0;
        if (taken && renameOntoTaken == -1) return EEXIST;
        const int answer = taken ? renameOntoTaken : renameOntoFree;
        if (answer != 0) return answer;
        files_[to] = files_[from];
        files_.erase(from);
        return 0;
    }
    std::optional<std::string> readFile(const stdfs::path& file) override {
        auto it = files_.find(file);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    int syncFile(const stdfs::path&) override { return fileSync; }
    int syncFolder(const stdfs::path&) override { return folderSync; }
    int setPermissions(const stdfs::path&, mode_t permissions) override {
        if (permissionsError == 0) permissions_ = permissions & permissionsMask;
        return permissionsError;
    }
    int setModificationDate(const stdfs::path&, const timespec& modified) override {
        if (dateError == 0)
            modified_ = {modified.tv_sec, modified.tv_nsec / nanosecondGrain * nanosecondGrain};
        return dateError;
    }
    std::optional<std::pair<mode_t, timespec>> permissionsAndModificationDate(const stdfs::path&) override {
        return std::pair{permissions_, modified_};
    }
    void removeAll(const stdfs::path&) override {
        ++removed;
        files_.clear();
    }

private:
    std::map<stdfs::path, std::string> files_;
    mode_t permissions_ = 0600;
    timespec modified_{};
};

TEST(VolumeProbeTest, EachCallTheCommitReliesOnMustAnswerAsItNeeds) {
    struct Row {
        const char* name;
        std::function<void(FakeCalls&)> bend;
        Verdict expected;
    };
    const Row rows[] = {
        {"every call behaves", [](FakeCalls&) {}, Verdict::supported},
        {"a no-replace rename that overwrites", [](FakeCalls& c) { c.renameOntoTaken = 0; },
         Verdict::unsupported},
        {"no no-replace rename at all", [](FakeCalls& c) { c.renameOntoTaken = EINVAL; },
         Verdict::unsupported},
        {"the no-replace rename onto a free name refused", [](FakeCalls& c) { c.renameOntoFree = EINVAL; },
         Verdict::unsupported},
        {"an exclusive create that opens a taken name", [](FakeCalls& c) { c.excludeTaken = false; },
         Verdict::unsupported},
        {"a file that cannot be flushed", [](FakeCalls& c) { c.fileSync = EINVAL; }, Verdict::unsupported},
        {"a folder that cannot be flushed", [](FakeCalls& c) { c.folderSync = EIO; }, Verdict::unsupported},
        {"permissions refused", [](FakeCalls& c) { c.permissionsError = EPERM; }, Verdict::unsupported},
        {"permissions quietly dropped", [](FakeCalls& c) { c.permissionsMask = 0700; }, Verdict::unsupported},
        {"dates refused", [](FakeCalls& c) { c.dateError = EPERM; }, Verdict::unsupported},
        {"dates kept to the microsecond", [](FakeCalls& c) { c.nanosecondGrain = 1000; }, Verdict::supported},
        {"dates kept to two seconds", [](FakeCalls& c) { c.nanosecondGrain = 2'000'000'000; },
         Verdict::unsupported},
        {"no scratch folder (a read-only folder)", [](FakeCalls& c) { c.scratchRefused = true; },
         Verdict::unknown},
        {"no probe file (a full drive)", [](FakeCalls& c) { c.createError = ENOSPC; }, Verdict::unknown},
    };
    for (const auto& row : rows) {
        auto calls = std::make_shared<FakeCalls>();
        row.bend(*calls);
        VolumeProbe probe(calls);
        EXPECT_EQ(probe.probe("/volume/folder"), row.expected) << row.name;
        EXPECT_EQ(calls->removed, calls->scratchFolders) << row.name << ": the scratch folder stays";
    }
}

TEST(VolumeProbeTest, EachDeviceIsProbedOnceAndAnUnknownAnswerIsAskedAgain) {
    testing_support::TempDir dir;
    stdfs::create_directory(dir / "a");
    stdfs::create_directory(dir / "b");
    testing_support::writeFile(dir / "a/file", "x");
    auto calls = std::make_shared<FakeCalls>();
    VolumeProbe probe(calls);

    calls->scratchRefused = true;
    EXPECT_FALSE(probe.supportsReplacing(dir / "a/file"));
    calls->scratchRefused = false;
    // A folder item (a document package) is never probed inside.
    EXPECT_TRUE(probe.supportsReplacing(dir / "b"));
    EXPECT_EQ(calls->probedIn, stdfs::weakly_canonical(dir.path()));
    EXPECT_TRUE(probe.supportsReplacing(dir / "a/file"));
    EXPECT_TRUE(probe.supportsReplacing(dir / "b/not-yet"));
    EXPECT_EQ(calls->scratchFolders, 1);
    EXPECT_FALSE(probe.supportsReplacing(dir / "missing/deeper"));

    // Many files of one new device at once: one probe, one answer for all.
    auto other = std::make_shared<FakeCalls>();
    other->renameOntoTaken = 0;
    VolumeProbe shared(other);
    std::vector<platform::Task> tasks;
    std::atomic<int> supported{0};
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(
            platform::Task::unstructured([&] { supported += shared.supportsReplacing(dir / "a/file"); }));
    }
    for (auto& task : tasks) task.wait();
    EXPECT_EQ(supported, 0);
    EXPECT_EQ(other->scratchFolders, 1);
}

// For real, on the file systems a test can mount: both honour every call, and nothing is left.
TEST(VolumeProbeTest, TmpfsAndRamfsPassTheProbeForReal) {
    for (const char* type : {"tmpfs", "ramfs"}) {
        auto volume = testing_support::ScopedMount::tryMount(type);
        BRIMVALER_REQUIRE_PRIVILEGE(volume, std::string("mounting ") + type);
        VolumeProbe probe;
        EXPECT_EQ(probe.probe(volume->path()), Verdict::supported) << type;
        EXPECT_TRUE(probe.supportsReplacing(*volume / "photo.png")) << type;
        EXPECT_TRUE(stdfs::is_empty(volume->path())) << type << ": the probe left something";
    }
    testing_support::TempDir dir;
    EXPECT_EQ(VolumeProbe().probe(dir.path()), Verdict::supported);
}

// The real calls, watched: each scratch folder's events from the moment it is made.
class WatchedCalls final : public VolumeProbeCalls {
public:
    std::optional<stdfs::path> makeScratchFolder(const stdfs::path& folder) override {
        auto scratch = real_.makeScratchFolder(folder);
        if (scratch) {
            events_ = std::make_unique<testing_support::FolderEvents>(*scratch);
            made_ = *scratch;
        }
        return scratch;
    }
    int createFile(const stdfs::path& f, std::string_view c) override { return real_.createFile(f, c); }
    int renameNoReplace(const stdfs::path& a, const stdfs::path& b) override {
        return real_.renameNoReplace(a, b);
    }
    std::optional<std::string> readFile(const stdfs::path& f) override { return real_.readFile(f); }
    int syncFile(const stdfs::path& f) override { return real_.syncFile(f); }
    int syncFolder(const stdfs::path& f) override { return real_.syncFolder(f); }
    int setPermissions(const stdfs::path& f, mode_t p) override { return real_.setPermissions(f, p); }
    int setModificationDate(const stdfs::path& f, const timespec& t) override {
        return real_.setModificationDate(f, t);
    }
    std::optional<std::pair<mode_t, timespec>> permissionsAndModificationDate(const stdfs::path& f) override {
        return real_.permissionsAndModificationDate(f);
    }
    void removeAll(const stdfs::path& folder) override { real_.removeAll(folder); }

    std::vector<testing_support::FolderEvents::Event> events() { return events_->read(); }
    const stdfs::path& made() const { return made_; }

private:
    SystemVolumeProbeCalls real_;
    std::unique_ptr<testing_support::FolderEvents> events_;
    stdfs::path made_;
};

// A drive that keeps a file unlinked while open (FUSE, NFS) keeps it as a hidden file in the probe's
// folder, which then cannot be removed: the lock must be closed before its file goes.
TEST(VolumeProbeTest, TheScratchFoldersLockIsClosedBeforeItsFileIsUnlinked) {
    testing_support::TempDir dir;
    auto calls = std::make_shared<WatchedCalls>();
    EXPECT_EQ(VolumeProbe(calls).probe(dir.path()), Verdict::supported);
    ASSERT_FALSE(calls->made().empty());
    EXPECT_TRUE(testing_support::FolderEvents::closedBeforeDeleted(calls->events(), ".Brimvaler-lock"))
        << "the lock file was unlinked while still open";
    EXPECT_TRUE(testing_support::treeOf(dir.path()).empty());
}

// The probe may be all a run ever does in a folder of a drive (its files refused): what earlier runs
// left there goes when it comes.
TEST(VolumeProbeTest, TheProbeSweepsTheScratchFoldersThatEarlierRunsLeftInItsFolder) {
    testing_support::TempDir dir;
    const auto longAgo = timespec{::time(nullptr) - 2 * 3600, 0};
    // Left empty by a run on a FUSE drive once its hidden lock file went.
    const auto empty = dir / ".Brimvaler-AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
    stdfs::create_directory(empty);
    const timespec times[2] = {longAgo, longAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, empty.c_str(), times, 0), 0);
    // Left by a process killed mid-probe: its lock is free.
    const auto killed = dir / ".Brimvaler-BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB";
    stdfs::create_directory(killed);
    testing_support::writeFile(killed / ".Brimvaler-lock", "");
    testing_support::writeFile(killed / "moved", "first");
    testing_support::writeFile(dir / "photo.png", "the user's");

    EXPECT_EQ(VolumeProbe().probe(dir.path()), Verdict::supported);
    EXPECT_EQ(testing_support::treeOf(dir.path()), std::set<std::string>{"photo.png"});
}

// For real on a FUSE drive (bindfs): it refuses a no-replace rename, and the probe leaves nothing
// there, neither its folder nor a hidden file.
TEST(VolumeProbeTest, OnAFuseDriveTheProbeLeavesNothingBehind) {
    testing_support::TempDir source;
    BRIMVALER_BINDFS_OR_SKIP(drive, source.path());
    testing_support::writeFile(*drive / "photo.png", "the user's");
    VolumeProbe probe;
    EXPECT_EQ(probe.probe(drive->path()), Verdict::unsupported);
    EXPECT_FALSE(probe.supportsReplacing(*drive / "photo.png"));
    EXPECT_EQ(testing_support::treeOf(drive->path()), std::set<std::string>{"photo.png"});
    EXPECT_EQ(testing_support::treeOf(source.path()), std::set<std::string>{"photo.png"});
}

}  // namespace
}  // namespace platform::fs
