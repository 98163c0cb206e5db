/*
 * Exercises the primitives of file_version.h on real files in temporary folders: the streamed
 * digest and its excluded range, capture and the change check, flushing, the exclusive rename, the
 * volume probe and the order in which replace blockers are reported. Tests that depend on the
 * environment install a FakeEnvironment for their scope, which sets answers such as the hidden
 * flag, exclusive renaming and whether owners may be changed; setting an answer to none returns to
 * the real one. Tests that need mounts, file flags or root check for that privilege before they go
 * on.
 */
#include "engine/files/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stop_token>
#include <system_error>

#include "platform/fs/environment.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using Blocker = CompressionError::ReplaceBlocker;
using testing_support::Bytes;
using testing_support::bytesOf;
using testing_support::readFile;
using testing_support::ScopedFileFlag;
using testing_support::ScopedMount;
using testing_support::TempDir;
using testing_support::writeFile;

// One digest chunk. The sizes below are built around it, so excluded ranges fall on chunk borders,
// across them and in the short last chunk.
constexpr std::size_t kMiB = 1 << 20;

// The bytes vary with their offset, so leaving out the wrong span changes the digest. For example,
// i = 7 gives (917 + 1) & 0xFF = 150. The i / 7 term keeps the pattern from repeating every 256
// bytes.
Bytes patterned(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

// The reference digest, computed in memory with the same hex formatting, against which the
// streamed contentDigest is compared.
std::string digestOf(const Bytes& bytes) {
    return sha256HexString(platform::crypto::Sha256::of(bytes));
}

// The expected content for an excluded range [lower, upper), clamped at the end the same way: for
// 10 bytes, [4, 20) keeps bytes 0 to 3 only, and [4, 4) keeps all 10.
Bytes without(const Bytes& bytes, std::size_t lower, std::size_t upper) {
    Bytes kept(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(lower, bytes.size())));
    if (upper < bytes.size())
        kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(upper), bytes.end());
    return kept;
}

// Passes only when capture throws CompressionError unreadable with exactly this reason and url.
// Any other exception escapes and fails the test, and a successful capture is reported as a
// failure.
void expectUnreadable(const std::filesystem::path& path, const std::string& reason) {
    try {
        FileVersion::capture(path);
        ADD_FAILURE() << path << " was captured";
    } catch (const CompressionError& error) {
        EXPECT_EQ(error.kind(), CompressionError::Case::unreadable) << path;
        EXPECT_EQ(error.reason(), reason) << path;
        EXPECT_EQ(error.url(), path);
    }
}

TEST(ContentDigestTest, EmptyFileHasTheDigestOfEmptyInput) {
    TempDir dir;
    writeFile(dir / "empty", Bytes{});
    // The expected value is the standard SHA-256 of zero bytes; an empty file must still produce
    // it.
    EXPECT_EQ(contentDigest(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ContentDigestTest, ExcludedRangesLeaveOutExactlyTheirBytes) {
    TempDir dir;
    // Three full chunks followed by a short fourth chunk of 17 bytes.
    const auto bytes = patterned(3 * kMiB + 17);
    writeFile(dir / "file", bytes);
    const struct {
        std::uint64_t lower, upper;
    } ranges[] = {
        {kMiB, 2 * kMiB},           // a whole chunk
        {100, 2 * kMiB + 5},        // across a chunk border
        {3 * kMiB, 3 * kMiB + 17},  // the short last chunk
        {4 * kMiB, 5 * kMiB},       // beyond the end: nothing left out
        {500, 500},                 // empty
    };
    // Each range is checked against the in-memory digest of the bytes that remain, so the streamed
    // exclusion must agree with without() at chunk borders, at the end and past it.
    for (auto r : ranges) {
        EXPECT_EQ(contentDigest(dir / "file", ByteRange{r.lower, r.upper}),
                  digestOf(without(bytes, r.lower, r.upper)))
            << r.lower << ".." << r.upper;
    }
    // Without a range, every byte is digested.
    EXPECT_EQ(contentDigest(dir / "file"), digestOf(bytes));
}

TEST(ContentDigestTest, OnlyRegularFilesAreOpened) {
    TempDir dir;
    writeFile(dir / "target", "content");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "target", dir / "link");
    // Opening a FIFO for reading would block, a link must not be followed to its regular target,
    // and a missing name cannot be opened. All three must report fileReadUnknown.
    for (const char* name : {"fifo", "link", "missing"}) {
        try {
            contentDigest(dir / name);
            ADD_FAILURE() << name << " was read";
        } catch (const platform::fs::FileError& error) {
            EXPECT_EQ(error.code(), platform::fs::FileError::Code::fileReadUnknown) << name;
        }
    }
}

TEST(ContentDigestTest, StopsWhenTheTaskIsCancelled) {
    TempDir dir;
    writeFile(dir / "file", patterned(2 * kMiB));
    std::stop_source stop;
    // The stop is requested before the call, so the check before the first chunk already throws.
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(contentDigest(dir / "file"), platform::Cancelled);
}

TEST(FileVersionTest, CaptureRecordsIdentityDigestAndAttributes) {
    TempDir dir;
    writeFile(dir / "file", "content");
    const auto version = FileVersion::capture(dir / "file");
    const auto status = platform::fs::statNoFollow(dir / "file");
    // Identity is the device and inode in decimal, joined by a colon, taken from the item itself.
    EXPECT_EQ(version.identity, std::to_string(status.device) + ":" + std::to_string(status.inode));
    EXPECT_EQ(version.digest, digestOf(bytesOf("content")));
    // Attributes are compared with a fresh capture, so every attribute that FileAttributes records
    // takes part.
    EXPECT_TRUE(version.attributes == FileAttributes::capture(dir / "file"));
}

TEST(FileVersionTest, CaptureRefusesWhatIsNoRegularFileOrPackage) {
    TempDir dir;
    writeFile(dir / "target", "content");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    writeFile(dir / "folder/file", "content");

    // The link points at a regular file yet is refused, because capture describes the link itself.
    expectUnreadable(dir / "link", "This is not a regular file");
    expectUnreadable(dir / "fifo", "This is not a regular file");
    // A folder is accepted only as an Office or iWork package. This one has no such format, so it
    // is refused.
    expectUnreadable(dir / "folder", "This document cannot be read");
    // Even with a fingerprint at hand, a folder that is no document has none.
    EXPECT_THROW(FileVersion::capture(dir / "folder", [](auto&&, auto) { return std::string("print"); }),
                 CompressionError);
    // A missing item fails while its status is read, before any document check, and surfaces as
    // std::system_error carrying the errno.
    try {
        FileVersion::capture(dir / "missing");
        ADD_FAILURE() << "a missing file was captured";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(FileVersionTest, EnsureUnchangedNoticesEveryKindOfChange) {
    // Each case makes one kind of change that a saved version must catch. "nothing" shows that the
    // check passes on an untouched file.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&, testing_support::FakeEnvironment&)> change;
    };
    const Case cases[] = {
        {"nothing", [](auto&, auto&) {}},
        {"one byte, date kept",
         [](const std::filesystem::path& p, auto&) {
             // The length stays the same, the content changes and the old modification time is put
             // back, so only the digest can notice.
             auto before = platform::fs::statNoFollow(p).modified;
             writeFile(p, "contenT");
             const timespec times[2] = {{0, UTIME_OMIT}, before};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
        {"date by a nanosecond",
         [](const std::filesystem::path& p, auto&) {
             auto when = platform::fs::statNoFollow(p).modified;
             // Adding one nanosecond wraps 999999999 to zero, so the time differs whatever value
             // it had.
             when.tv_nsec = (when.tv_nsec + 1) % 1000000000;
             const timespec times[2] = {{0, UTIME_OMIT}, when};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
        {"an added attribute",
         [](const std::filesystem::path& p, auto&) {
             // A new extended attribute changes only what FileAttributes records.
             ASSERT_EQ(platform::fs::writeExtendedAttribute("user.tag", bytesOf("x"), p), 0);
         }},
        {"an identical copy in its place",
         [](const std::filesystem::path& p, auto&) {
             // The copy has the same bytes, modification time and permissions, but the rename puts
             // a different file in place, so only the identity differs.
             auto copy = p.parent_path() / "copy";
             std::filesystem::copy_file(p, copy);
             auto status = platform::fs::statNoFollow(p);
             const timespec times[2] = {{0, UTIME_OMIT}, status.modified};
             ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
             ASSERT_EQ(::chmod(copy.c_str(), status.permissions), 0);
             std::filesystem::rename(copy, p);
         }},
        {"the hidden flag", [](const std::filesystem::path& p, auto& fake) { fake.setHidden(p, true); }},
        {"the permissions",
         [](const std::filesystem::path& p, auto&) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh folder and a fresh fake environment, so no change carries
        // over into the next case.
        TempDir dir;
        testing_support::FakeEnvironment fake;
        platform::fs::ScopedEnvironment scope(fake);
        const auto path = dir / "file";
        writeFile(path, "content");
        // The known 0644 makes the later chmod to 0600 a real change, whatever the umask gave.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        const auto saved = FileVersion::capture(path);
        c.change(path, fake);
        if (std::string_view(c.name) == "nothing") {
            EXPECT_NO_THROW(FileVersion::ensureUnchanged(path, saved));
            continue;
        }
        try {
            FileVersion::ensureUnchanged(path, saved);
            ADD_FAILURE() << c.name << " went unnoticed";
        } catch (const CompressionError& error) {
            // Every noticed change must surface as sourceChanged for the same path, not as a
            // capture error.
            EXPECT_EQ(error, CompressionError::sourceChanged(path)) << c.name;
        }
    }
}

TEST(FileVersionTest, SynchronizeFlushesFilesAndRefusesEverythingElse) {
    TempDir dir;
    writeFile(dir / "file", "content");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "package");
    EXPECT_NO_THROW(FileVersion::synchronize(dir / "file"));
    // A FIFO is refused by its type instead of being opened and flushed.
    EXPECT_THROW(FileVersion::synchronize(dir / "fifo"), platform::fs::NotRegularFileError);
    // A package is flushed member by member, and the container reader fails closed for now.
    EXPECT_ANY_THROW(FileVersion::synchronize(dir / "package"));
    // A missing item fails with the system error from reading it.
    EXPECT_THROW(FileVersion::synchronize(dir / "missing"), std::system_error);
}

TEST(MoveItemExclusivelyTest, NeverReplacesAnExistingItem) {
    TempDir dir;
    writeFile(dir / "source", "source");
    writeFile(dir / "file", "file");
    std::filesystem::create_directory(dir / "folder");
    // Both a file and a folder count as taken. Each attempt must fail with EEXIST and move
    // nothing.
    for (const char* taken : {"file", "folder"}) {
        try {
            moveItemExclusively(dir / "source", dir / taken);
            ADD_FAILURE() << taken << " was replaced";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_exists) << taken;
        }
    }
    // After the refusals all three items are as before: the source and the file keep their bytes
    // and the folder stays empty.
    EXPECT_EQ(readFile(dir / "source"), bytesOf("source"));
    EXPECT_EQ(readFile(dir / "file"), bytesOf("file"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));

    // With a free name the same call moves the item and leaves no source behind.
    moveItemExclusively(dir / "source", dir / "free");
    EXPECT_EQ(readFile(dir / "free"), bytesOf("source"));
    EXPECT_FALSE(std::filesystem::exists(dir / "source"));
}

TEST(VolumeTest, VolumesThatPassTheProbeSupportExclusiveRenaming) {
    TempDir dir;
    // The file need not exist; a name in an existing folder is enough. A missing folder cannot be
    // probed, and the unknown answer is false.
    EXPECT_TRUE(volumeSupportsExclusiveRenaming(dir / "photo.png"));
    EXPECT_FALSE(volumeSupportsExclusiveRenaming(dir / "missing/deeper"));
    auto tmpfs = ScopedMount::tryMount("tmpfs", "size=1m");
    auto ramfs = ScopedMount::tryMount("ramfs");
    BRIMVALER_REQUIRE_PRIVILEGE(tmpfs && ramfs, "mounting tmpfs and ramfs");
    // Both memory-backed volumes pass the probe.
    EXPECT_TRUE(volumeSupportsExclusiveRenaming(*tmpfs / "photo.png"));
    EXPECT_TRUE(volumeSupportsExclusiveRenaming(*ramfs / "photo.png"));
}

TEST(ReplaceBlockerTest, WritableFileOnAGoodVolumeHasNone) {
    TempDir dir;
    writeFile(dir / "file", "content");
    EXPECT_EQ(detectReplaceBlocker(dir / "file"), std::nullopt);
}

TEST(ReplaceBlockerTest, LockedBeatsReadOnlyFolderBeatsUnsupportedVolume) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    const auto file = dir / "folder/file";
    writeFile(file, "content");
    testing_support::FakeEnvironment fake;
    platform::fs::ScopedEnvironment scope(fake);
    // With the fake saying the volume cannot rename exclusively, that is at first the only
    // blocker.
    fake.setExclusiveRenaming(false);
    EXPECT_EQ(detectReplaceBlocker(file), Blocker::unsupportedVolume);
    {
        // An append-only file counts as locked and hides the volume answer, which is checked last.
        auto locked = ScopedFileFlag::trySet(file, ScopedFileFlag::Flag::appendOnly);
        BRIMVALER_REQUIRE_PRIVILEGE(locked, "chattr +a");
        EXPECT_EQ(detectReplaceBlocker(file), Blocker::locked);
    }
    // The append-only flag was cleared when the inner block ended, so the file now carries only
    // the immutable flag set here.
    auto lockedFile = ScopedFileFlag::trySet(file, ScopedFileFlag::Flag::immutable);
    auto lockedFolder = ScopedFileFlag::trySet(dir / "folder", ScopedFileFlag::Flag::immutable);
    BRIMVALER_REQUIRE_PRIVILEGE(lockedFile && lockedFolder, "chattr +i");
    // With both the file and its folder immutable, the file's own flag is reported.
    EXPECT_EQ(detectReplaceBlocker(file), Blocker::locked);
    // Clearing only the file's flag leaves the immutable folder, which is reported as
    // readOnlyFolder ahead of the volume answer.
    lockedFile.reset();
    EXPECT_EQ(detectReplaceBlocker(file), Blocker::readOnlyFolder);
}

// Another user's file in a folder everyone may write: replacing it would give the user's copy to
// whoever runs this, unless the process may change owners.
TEST(ReplaceBlockerTest, AnotherUsersFileIsRefusedUnlessTheProcessMayChangeOwners) {
    // Only root can give a file to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    // The folder is world-writable with the sticky bit set, so the folder's writability cannot
    // block and the owner check decides.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const auto theirs = dir / "theirs.png";
    const auto mine = dir / "mine.png";
    writeFile(theirs, "content");
    writeFile(mine, "content");
    // theirs now belongs to another user; mine stays root's.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    testing_support::FakeEnvironment fake;
    platform::fs::ScopedEnvironment scope(fake);
    // The volume answer is fixed to true, so only ownership decides.
    fake.setExclusiveRenaming(true);
    struct Row {
        std::filesystem::path file;
        bool canChangeOwners;
        std::optional<CompressionError::ReplaceBlocker> expected;
    };
    // Another owner blocks only when owners may not be changed. One's own file never blocks.
    const Row rows[] = {
        {theirs, false, Blocker::otherOwner},
        {theirs, true, std::nullopt},
        {mine, false, std::nullopt},
    };
    for (const auto& row : rows) {
        fake.setCanChangeOwners(row.canChangeOwners);
        EXPECT_EQ(detectReplaceBlocker(row.file), row.expected) << row.file << " " << row.canChangeOwners;
    }

    // For real: an ordinary user holds no CAP_CHOWN, and root's own file is another user's to them.
    fake.setCanChangeOwners(std::nullopt);
    // The real answer is used again here, and root is expected to be allowed to change owners.
    EXPECT_TRUE(platform::fs::environment().canChangeOwners()) << "root without CAP_CHOWN";
    // The check runs in a child process under another user's real credentials, leaving this
    // process's user unchanged.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first, because after setuid the process could no longer call
        // setgid.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        if (platform::fs::environment().canChangeOwners()) ::_exit(4);
        ::_exit(detectReplaceBlocker(mine) == Blocker::otherOwner ? 0 : 5);
    }
    int status = 0;
    // Only a normal exit with code 0 shows that root's file was refused to the other user.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3 no ordinary user, 4 it may change owners, 5 not refused";
}

TEST(ReplaceBlockerTest, ReadOnlyVolumes) {
    // Both volumes start out writable. The ramfs file has no blocker, since ramfs passes the
    // exclusive-rename probe.
    auto readOnly = ScopedMount::tryMount("tmpfs", "size=1m");
    auto ramfs = ScopedMount::tryMount("ramfs");
    BRIMVALER_REQUIRE_PRIVILEGE(readOnly && ramfs, "mounting tmpfs and ramfs");
    writeFile(*readOnly / "file", "content");
    writeFile(*ramfs / "file", "content");
    EXPECT_EQ(detectReplaceBlocker(*ramfs / "file"), std::nullopt);
    // Remounting read-only makes the folder unwritable, which is reported as readOnlyFolder rather
    // than as a volume problem.
    ASSERT_TRUE(readOnly->remountReadOnly());
    EXPECT_EQ(detectReplaceBlocker(*readOnly / "file"), Blocker::readOnlyFolder);
    // The same holds for ramfs once it is read-only.
    ASSERT_TRUE(ramfs->remountReadOnly());
    EXPECT_EQ(detectReplaceBlocker(*ramfs / "file"), Blocker::readOnlyFolder);
}

}  // namespace
}  // namespace zorvane
