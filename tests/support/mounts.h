#pragma once

// Helpers for tests that need a privilege: a file system mounted for the test (a second device on
// tmpfs, a volume without exclusive renaming on ramfs, a read-only volume, a bind mount), and the immutable
// or append-only flag on a file (chattr +i / +a). Where the system refuses, the test is skipped, except under
// CI, where it fails.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

// Skips the current test when condition is false, or fails it under CI.
#define BRIMVALER_REQUIRE_PRIVILEGE(condition, what)              \
    do {                                                          \
        if (!(condition)) {                                       \
            if (::testing_support::runningUnderCI()) {            \
                FAIL() << "needed under CI: " << (what);          \
            } else {                                              \
                GTEST_SKIP() << "the system refused: " << (what); \
            }                                                     \
        }                                                         \
    } while (0)

namespace testing_support {

// A file system mounted on a fresh temporary folder for the object's lifetime. The first mount of a
// test process moves the process into a private mount namespace when it can, so nothing is left
// mounted even if the test dies.
class ScopedMount {
public:
    // "tmpfs", "ramfs", …; options as for mount(8)'s -o. Mounted on a fresh temporary folder, or on
    // the existing folder at when given. None when mounting is refused.
    static std::unique_ptr<ScopedMount> tryMount(const std::string& type, const std::string& options = "",
                                                 const std::filesystem::path& at = {});
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // A bind mount of the folder source (a second mount of its device) on a fresh temporary folder,
    // in the process's private mount namespace (unshare -m); none when either is refused.
    static std::unique_ptr<ScopedMount> tryBind(const std::filesystem::path& source);
    // Makes the mount read-only (a bind mount alone, never the file system under it); false when
    // refused.
    bool remountReadOnly();

private:
    ScopedMount(std::filesystem::path path, std::string type, std::string options, bool ownsFolder);
    std::filesystem::path path_;
    bool ownsFolder_;
    std::string type_;
    std::string options_;
};

// A FUSE file system served by a program of the system (bindfs …) on a fresh temporary folder for
// the object's lifetime. The program runs in the foreground as a child of this process, inside its
// private mount namespace, and is ended with the mount.
class ScopedFuseMount {
public:
    // Runs command (a program found on PATH and its arguments) with the mount point appended, and
    // waits until the mount is served. None when the program is missing or the mount is refused;
    // whyNot then says which, for a skip.
    static std::unique_ptr<ScopedFuseMount> tryMount(const std::vector<std::string>& command,
                                                     std::string& whyNot);
    ~ScopedFuseMount();
    ScopedFuseMount(const ScopedFuseMount&) = delete;
    ScopedFuseMount& operator=(const ScopedFuseMount&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    ScopedFuseMount(std::filesystem::path path, int pid) : path_(std::move(path)), pid_(pid) {}
    std::filesystem::path path_;
    int pid_;
};

// A bindfs mount of a fresh folder: a FUSE drive that keeps a file unlinked while open as a hidden
// ".fuse_hidden…" file and answers a no-replace rename with EINVAL. options go before the source
// (for example {"--perms=a+rwx"}: every item shows as 0777). The test is skipped, with the reason,
// where bindfs or FUSE is not to be had: many machines lack /dev/fuse.
#define BRIMVALER_BINDFS_OR_SKIP(mount, source, ...)                               \
    std::string mount##WhyNot;                                                     \
    auto mount = ::testing_support::ScopedFuseMount::tryMount(                     \
        ::testing_support::bindfsCommand((source), {__VA_ARGS__}), mount##WhyNot); \
    if (!mount) GTEST_SKIP() << mount##WhyNot

std::vector<std::string> bindfsCommand(const std::filesystem::path& source, std::vector<std::string> options);

// A fresh, small drive as users plug them in and Debian mounts them through FUSE: NTFS by ntfs-3g,
// exFAT by exfat-fuse (which wants a block device: the image goes on a loop device that detaches
// itself once the drive is gone), FAT by fusefat. The image file lives in a temporary folder; both
// go with the object, unmounted first.
class ScopedFuseDrive {
public:
    enum class Kind { ntfs, exfat, fat };
    static std::unique_ptr<ScopedFuseDrive> tryMake(Kind kind, std::string& whyNot);
    ~ScopedFuseDrive();
    ScopedFuseDrive(const ScopedFuseDrive&) = delete;
    ScopedFuseDrive& operator=(const ScopedFuseDrive&) = delete;

    const std::filesystem::path& path() const { return mount_->path(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path() / name; }

private:
    ScopedFuseDrive() = default;
    std::unique_ptr<TempDir> imageFolder_;
    std::unique_ptr<ScopedFuseMount> mount_;
};

const char* nameOf(ScopedFuseDrive::Kind kind);

// A drive of that kind, or the test is skipped with the reason (no /dev/fuse, no loop device, a
// program missing).
#define BRIMVALER_FUSE_DRIVE_OR_SKIP(drive, kind)                                    \
    std::string drive##WhyNot;                                                       \
    auto drive = ::testing_support::ScopedFuseDrive::tryMake((kind), drive##WhyNot); \
    if (!drive) GTEST_SKIP() << ::testing_support::nameOf(kind) << ": " << drive##WhyNot

// The immutable or append-only flag set on an item for the object's lifetime.
class ScopedFileFlag {
public:
    enum class Flag { immutable, appendOnly };
    // None when the flag cannot be set (no privilege, or a file system without it).
    static std::unique_ptr<ScopedFileFlag> trySet(const std::filesystem::path& path, Flag flag);
    ~ScopedFileFlag();
    ScopedFileFlag(const ScopedFileFlag&) = delete;
    ScopedFileFlag& operator=(const ScopedFileFlag&) = delete;

private:
    ScopedFileFlag(std::filesystem::path path, int flag) : path_(std::move(path)), flag_(flag) {}
    std::filesystem::path path_;
    int flag_;
};

}  // namespace testing_support
