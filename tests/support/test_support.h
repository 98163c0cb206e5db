#pragma once

// Helpers shared by the tests: temporary folders, an isolated home, files made from bytes, and a
// double of the file-system environment for the states Linux files lack.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/environment.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for a scope.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const std::string& value);
    ~ScopedEnvVar();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The temporary folder for a death test's child of the "threadsafe" style (a fresh run of the test
// program that ends without destructors): TMPDIR for the scope, so whatever the child makes in the
// temporary folder (its fixture's folders, its mount points) lies in one folder, which goes with the
// object. Around EXPECT_EXIT.
class ChildTemporaryFolder {
public:
    // Open to all as /tmp is, for a child that becomes another user.
    ChildTemporaryFolder();

private:
    TempDir folder_;
    ScopedEnvVar variable_;
};

// HOME, XDG_DATA_HOME and XDG_STATE_HOME inside a temporary folder, so no test touches the
// user's real Trash or state.
class IsolatedHome {
public:
    IsolatedHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path dataHome() const { return dir_.path() / ".local/share"; }
    std::filesystem::path stateHome() const { return dir_.path() / ".local/state"; }

private:
    TempDir dir_;
    ScopedEnvVar home_;
    ScopedEnvVar data_;
    ScopedEnvVar state_;
};

// The Trash's record of where a trashed file came from, beside its "files" folder.
inline std::filesystem::path infoFileOf(const std::filesystem::path& trashed) {
    return trashed.parent_path().parent_path() / "info" / (trashed.filename().string() + ".trashinfo");
}

Bytes bytesOf(std::string_view text);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);
void writeFile(const std::filesystem::path& path, std::string_view text);
Bytes readFile(const std::filesystem::path& path);

// Every item below folder, hidden ones included, by its path relative to folder, with "/" after a
// folder's name; mount points below are listed but not entered. Empty when folder cannot be read.
std::set<std::string> treeOf(const std::filesystem::path& folder);

// The leading ISO "ftyp" box of a file: its size, the major brand, a zero minor version and the
// compatible brands given as one run of four-character codes.
Bytes ftypBox(std::string_view major, std::string_view compatible = "");

// The project's source folder, where fixtures and helper scripts lie: CTest names it; a test run
// by hand from that folder finds it as the working folder.
std::filesystem::path sourceFolder();

// The build folder this test program lies in: the nearest folder above it holding CMakeCache.txt.
std::filesystem::path buildFolder();

// A file the build made, by its path in the build folder (as brimvaler_built_path defines it). A
// test never carries an absolute path of the build: the compiler cache would serve no other clone.
std::filesystem::path builtFile(std::string_view relative);

// How far this process's resident memory rose above where it stood while work ran, in bytes.
std::int64_t peakResidentGrowth(const std::function<void()>& work);

// True under CI (CI=true): tests that need a privilege (mounts, chattr) fail there instead of skipping.
bool runningUnderCI();

// A one-shot gate: waiters block until it is opened.
class Latch {
public:
    void open();
    void wait();
    bool isOpen();

private:
    std::mutex mutex_;
    std::condition_variable_any opened_;
    bool open_ = false;
};

// The production environment with test-controlled answers. Install it with
// platform::fs::ScopedEnvironment.
class FakeEnvironment : public platform::fs::SystemEnvironment {
public:
    enum class Download { succeed, fail, waitForLatch };

    // Placeholders: the paths given here answer as cloud placeholders.
    void markPlaceholder(const std::filesystem::path& path);
    void setDownload(Download behaviour) { download_ = behaviour; }
    Latch& downloadLatch() { return downloadLatch_; }
    int downloadsStarted() const;

    // Hidden flags: kept in memory per path; a path never set answers as the system does.
    void setHidden(const std::filesystem::path& path, bool hidden);
    int hiddenFlagWrites() const;

    // Exclusive renaming: a fixed answer when set, else the system's.
    void setExclusiveRenaming(std::optional<bool> answer);
    // The right to change owners: a fixed answer when set, else the process's own.
    void setCanChangeOwners(std::optional<bool> answer);

    // A drive that refuses the no-replace rename with EINVAL (as FUSE drives do), with or without
    // hard links (EPERM, as FAT and exFAT answer); the system's answers when not set.
    enum class Renaming { system, refusesFlag, refusesFlagAndLinks };
    void setRenaming(Renaming renaming);
    // Runs at each hard link the move asks for, at the last moment before the name is made: before
    // the drive answers where it has links, after its refusal where it has none. A user's file can
    // appear there then.
    void setBeforeHardLink(std::function<void(const std::filesystem::path& link)> f);

    // Item-replacement folder: made by this function when set.
    void setItemReplacementDirectory(
        std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> f);

    // Coordinator: refuses every claim when set, with the given error (or none).
    void refuseCoordination(std::optional<std::string> error);

    bool isCloudPlaceholder(const std::filesystem::path& path) override;
    void downloadPlaceholder(const std::filesystem::path& path) override;
    std::optional<bool> hiddenFlag(const std::filesystem::path& path) override;
    void setHiddenFlag(const std::filesystem::path& path, bool hidden) override;
    bool volumeSupportsExclusiveRenaming(const std::filesystem::path& path) override;
    bool canChangeOwners() override;
    int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int makeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link) override;
    std::optional<std::filesystem::path> itemReplacementDirectory(
        const std::filesystem::path& target) override;
    platform::fs::FileCoordinator& coordinator() override;

private:
    class RefusingCoordinator : public platform::fs::FileCoordinator {
    public:
        std::optional<std::string> error;
        bool coordinateWritingForReplacing(const std::filesystem::path&,
                                           const std::function<void(const std::filesystem::path&)>&,
                                           std::optional<std::string>& out) override {
            out = error;
            return false;
        }
    };

    mutable std::mutex mutex_;
    std::set<std::string> placeholders_;
    Download download_ = Download::succeed;
    Latch downloadLatch_;
    int downloadsStarted_ = 0;
    std::map<std::string, bool> hidden_;
    int hiddenWrites_ = 0;
    std::optional<bool> exclusive_;
    std::optional<bool> chown_;
    Renaming renaming_ = Renaming::system;
    std::function<void(const std::filesystem::path&)> beforeHardLink_;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> replacementDirectory_;
    bool refuse_ = false;
    RefusingCoordinator refusing_;
};

}  // namespace testing_support
