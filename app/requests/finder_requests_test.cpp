// The request folder and its files: what decodes, what is obeyed, in which order, and what the
// reader leaves alone.

#include "app/requests/finder_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

namespace plist = platform::plist;
using Path = std::filesystem::path;
using Request = FinderRequests::Request;
using zorvane::ExportFormat;

// Builds a property-list array of strings, the shape of a compress request and of each value of an
// export dictionary.
plist::Array strings(std::initializer_list<const char*> texts) {
    plist::Array array;
    for (const char* text : texts) array.emplace_back(text);
    return array;
}

// Binary-encodes a value as the writer does, so decode sees the form a real request file has.
std::vector<std::uint8_t> bytesOf(const plist::Value& value) {
    return plist::writeBinary(value);
}

TEST(FinderRequestsDecode, ListsAndExportDictionaries) {
    // In the key cases the order of exportKeys decides, not the dictionary's: exportJPEG precedes
    // exportPNG, so /b.png wins; an empty exportPNG list, tried before exportMP4, rejects the
    // whole file; a value of 2 under "version" fails the every-value-is-a-list check first. The
    // NUL case gives its string a length of 14 so the NUL and what follows stay in it.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<Request> expected;
    } cases[] = {
        {"paths to compress", bytesOf(strings({"/a.png", "/photos/b c.jpg"})),
         Request::compress({"/a.png", "/photos/b c.jpg"})},
        {"an empty list", bytesOf(plist::Array{}), std::nullopt},
        {"a relative path in a list", bytesOf(strings({"/a.png", "a.mov"})), std::nullopt},
        {"an empty path in a list", bytesOf(strings({""})), std::nullopt},
        {"a member that is no string", bytesOf(plist::Array{"/a.png", 5}), std::nullopt},
        {"a path holding NUL", bytesOf(plist::Array{std::string("/a.png\0/../etc", 14)}), std::nullopt},
        {"the first export key in order decides",
         bytesOf(plist::Dictionary{{"exportPNG", strings({"/a.png"})}, {"exportJPEG", strings({"/b.png"})}}),
         Request::exportFiles(ExportFormat::jpeg, {"/b.png"})},
        {"an empty deciding list rejects all",
         bytesOf(plist::Dictionary{{"exportPNG", plist::Array{}}, {"exportMP4", strings({"/a.mov"})}}),
         std::nullopt},
        {"a relative export path", bytesOf(plist::Dictionary{{"exportMP4", strings({"a.mov"})}}),
         std::nullopt},
        {"the last key", bytesOf(plist::Dictionary{{"extractAudio", strings({"/v.mp4", "/w.mov"})}}),
         Request::exportFiles(ExportFormat::extractAudio, {"/v.mp4", "/w.mov"})},
        {"other keys beside an export key",
         bytesOf(plist::Dictionary{{"exportWebP", strings({"/a.gif"})}, {"note", strings({"x"})}}),
         Request::exportFiles(ExportFormat::webp, {"/a.gif"})},
        {"no export key", bytesOf(plist::Dictionary{{"exportGIF", strings({"/a.png"})}}), std::nullopt},
        {"a value that is no list of strings",
         bytesOf(plist::Dictionary{{"exportPNG", strings({"/a.png"})}, {"version", 2}}), std::nullopt},
        {"an empty dictionary", bytesOf(plist::Dictionary{}), std::nullopt},
        {"a string", bytesOf(plist::Value("/a.png")), std::nullopt},
        {"no property list", testing_support::bytesOf("/a.png\n"), std::nullopt},
        {"the XML form",
         testing_support::bytesOf("<plist><array><string>/a &amp; b.png</string></array></plist>"),
         Request::compress({"/a & b.png"})},
    };
    // Request's defaulted == compares kind, format and every path in order.
    for (const auto& c : cases) EXPECT_EQ(FinderRequests::decode(c.bytes), c.expected) << c.name;
}

TEST(FinderRequestsFolder, TheRuntimeFolderFirstThenTheDataFolder) {
    // HOME is fixed to /home/u, so with both variables absent the path comes from
    // /home/u/.local/share; "run" fails the leading-'/' check, so the data folder wins.
    const struct {
        const char* name;
        std::optional<std::string> runtime;
        std::optional<std::string> data;
        std::optional<Path> expected;
    } cases[] = {
        {"runtime folder", "/run/user/1000", "/home/u/data", Path("/run/user/1000/brimvaler/requests")},
        {"no runtime folder", std::nullopt, "/home/u/data", Path("/home/u/data/brimvaler/requests")},
        {"a relative runtime folder is ignored", "run", "/home/u/data",
         Path("/home/u/data/brimvaler/requests")},
        {"the data folder's default", std::nullopt, std::nullopt,
         Path("/home/u/.local/share/brimvaler/requests")},
    };
    for (const auto& c : cases) {
        testing_support::ScopedEnvVar home("HOME", "/home/u");
        testing_support::ScopedEnvVar runtime("XDG_RUNTIME_DIR", c.runtime.value_or(""));
        testing_support::ScopedEnvVar data("XDG_DATA_HOME", c.data.value_or(""));
        // Unsetting after the scoped set lets a case test an absent variable, not merely an empty
        // one.
        if (!c.runtime) ::unsetenv("XDG_RUNTIME_DIR");
        if (!c.data) ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(FinderRequests::folder(), c.expected) << c.name;
    }
}

timespec at(std::int64_t seconds, long nanoseconds = 0) {
    return timespec{static_cast<time_t>(seconds), nanoseconds};
}

// Picks the file's date as listCandidates does, the birth time when statx fills it in, else the
// modification time, so a test can set the clock at an exact age.
timespec birthOrModification(const Path& path) {
    struct statx status {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status), 0);
    const statx_timestamp& t = (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_mtime;
    return at(t.tv_sec, static_cast<long>(t.tv_nsec));
}

// A private request folder under the runtime folder, the one the reader uses.
class RequestFolderTest : public ::testing::Test {
protected:
    // create_directories follows the umask, so under 002 the folder would be 0775 and
    // group-writable, and the reader would refuse it; chmod makes both levels 0700.
    RequestFolderTest() {
        std::filesystem::create_directories(folder);
        ::chmod((runtime / "brimvaler").c_str(), 0700);
        ::chmod(folder.c_str(), 0700);
    }

    // A request file with its modification time set.
    Path write(const Path& in, const std::string& name, const plist::Value& value,
               std::optional<timespec> modified = std::nullopt) {
        const Path path = in / name;
        testing_support::writeFile(path, plist::writeBinary(value));
        // utimensat sets access and modification times but never the birth time, so where the file
        // system keeps one the date stays the moment of writing.
        if (modified) {
            const timespec times[2] = {*modified, *modified};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        return path;
    }
    Path write(const std::string& name, const plist::Value& value, std::optional<timespec> modified = {}) {
        return write(folder, name, value, modified);
    }

    // The pending requests at a fixed time, on a thread of their own so that a reader that blocks
    // fails the test instead of hanging it.
    std::vector<Request> take(const Path& from, timespec now) {
        auto taken = std::async(std::launch::async,
                                [&] { return FinderRequests::takePending(from, [now] { return now; }); });
        if (taken.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader blocked";
            // The future of std::async blocks in its destructor until its thread ends, so
            // returning would hang the run all the same.
            std::abort();
        }
        return taken.get();
    }
    std::vector<Request> take(timespec now) { return take(folder, now); }

    // Declared in this order because each initializer uses the one before; with XDG_RUNTIME_DIR at
    // the temporary folder, folder() and takePending() resolve to folder.
    testing_support::TempDir runtime;
    testing_support::ScopedEnvVar runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().string()};
    Path folder = runtime / "brimvaler/requests";
};

TEST_F(RequestFolderTest, WithoutBirthTimesTheModificationTimeOrdersAndAgesThem) {
    // ramfs keeps no birth time, as many Linux file systems do not.
    const auto mount = testing_support::ScopedMount::tryMount("ramfs", "mode=0700");
    BRIMVALER_REQUIRE_PRIVILEGE(mount != nullptr, "mounting ramfs");
    // Dates run out of name order: A at ten, C at ten+2, B at ten+5, so at ten+10 the ages are 10,
    // 8 and 5 seconds and the modification times alone give first, second, third.
    const std::int64_t ten = 1'700'000'000;
    write(mount->path(), "A.plist", strings({"/first"}), at(ten));
    write(mount->path(), "B.plist", strings({"/third"}), at(ten + 5));
    write(mount->path(), "C.plist", strings({"/second"}), at(ten + 2));
    EXPECT_EQ(take(mount->path(), at(ten + 10)),
              (std::vector{Request::compress({"/first"}), Request::compress({"/second"}),
                           Request::compress({"/third"})}));
    EXPECT_TRUE(std::filesystem::is_empty(mount->path()));

    // At now = ten, old is 121 seconds old and is deleted unobeyed; edge is exactly 120 and passes
    // age <= 120; future has age -3600, which passes, and sorts after edge.
    write(mount->path(), "old.plist", strings({"/old"}), at(ten - 121));
    write(mount->path(), "edge.plist", strings({"/edge"}), at(ten - 120));
    write(mount->path(), "future.plist", strings({"/future"}), at(ten + 3600));
    EXPECT_EQ(take(mount->path(), at(ten)),
              (std::vector{Request::compress({"/edge"}), Request::compress({"/future"})}));
    EXPECT_TRUE(std::filesystem::is_empty(mount->path())) << "the old request stays";
}

TEST_F(RequestFolderTest, TheBirthTimeCountsWhereTheFileSystemKeepsOne) {
    // Written now but dated long ago: the age counts from the birth.
    const Path fresh = write("fresh.plist", strings({"/fresh"}), at(1000));
    const timespec born = birthOrModification(fresh);
    // Only the modification time was moved to 1000, so a date of 1000 means statx reported no
    // birth time.
    if (born.tv_sec == 1000) GTEST_SKIP() << "this file system keeps no birth time";
    // Exactly 120 seconds after the birth, the oldest age still obeyed, though the modification
    // time is far older.
    EXPECT_EQ(take(at(born.tv_sec + 120, born.tv_nsec)), std::vector{Request::compress({"/fresh"})});

    const Path stale = write("stale.plist", strings({"/stale"}));
    const timespec staleBorn = birthOrModification(stale);
    // Age 121: the request is dropped, yet its file is unlinked.
    EXPECT_TRUE(take(at(staleBorn.tv_sec + 121, staleBorn.tv_nsec)).empty());
    EXPECT_FALSE(std::filesystem::exists(stale)) << "a request too old is deleted all the same";
}

TEST_F(RequestFolderTest, OnlyTheUsersOwnPlistFilesAreTaken) {
    const timespec now = birthOrModification(write("valid.plist", strings({"/valid"})));
    // The extension check is case-sensitive, so ".PLIST" is never listed.
    write("request.PLIST", strings({"/upper"}));
    write("request.txt", strings({"/text"}));
    // Decodes to none because the empty exportPNG list decides, but files are removed before
    // decoding, so it goes, as does garbage.plist, whose read throws.
    write("rejected.plist",
          plist::Dictionary{{"exportPNG", plist::Array{}}, {"exportMP4", strings({"/a.mov"})}});
    testing_support::writeFile(folder / "garbage.plist", "not a property list");
    const Path target = write(runtime.path(), "target.plist", strings({"/through-a-link"}));
    std::filesystem::create_symlink(target, folder / "link.plist");
    // The link, the FIFO and the directory are skipped at listing, since statx without following
    // links finds no regular file; the link's target is never read.
    ASSERT_EQ(::mkfifo((folder / "pipe.plist").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "x.plist");
    const Path foreign = write("foreign.plist", strings({"/foreign"}));
    // Giving the file to uid 65534 needs privilege; when it works, the reader's owner check skips
    // it.
    const bool chowned = ::chown(foreign.c_str(), 65534, 65534) == 0;  // nobody

    EXPECT_EQ(take(now), std::vector{Request::compress({"/valid"})});
    for (const char* kept : {"request.PLIST", "request.txt", "link.plist", "pipe.plist", "x.plist"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / kept))) << kept;
    for (const char* gone : {"valid.plist", "rejected.plist", "garbage.plist"})
        EXPECT_FALSE(std::filesystem::exists(folder / gone)) << gone;
    EXPECT_TRUE(std::filesystem::exists(target)) << "the link's target is not touched";
    BRIMVALER_REQUIRE_PRIVILEGE(chowned, "giving a file to nobody");
    EXPECT_TRUE(std::filesystem::exists(foreign)) << "another user's file is left alone";
}

TEST_F(RequestFolderTest, AFileOverTheLimitIsRemovedUnread) {
    plist::Array paths;
    // 2100 paths of 1001 bytes encode to over 2,000,000 bytes, above maximumFileSize of 1,048,576,
    // so readEntry refuses on the fstat size before reading.
    const std::string longPath = "/" + std::string(1000, 'p');
    for (int i = 0; i < 2100; ++i) paths.emplace_back(longPath);
    const Path big = write("big.plist", paths);
    ASSERT_GT(std::filesystem::file_size(big), 2'000'000u);
    // The clock at the file's own date rules out age as the reason.
    EXPECT_TRUE(take(birthOrModification(big)).empty());
    EXPECT_FALSE(std::filesystem::exists(big));
}

TEST_F(RequestFolderTest, AFileThatCannotBeRemovedIsNotObeyed) {
    const Path locked = write("locked.plist", strings({"/locked"}));
    // An immutable file cannot be unlinked, so the reader skips it before decoding.
    const auto flag =
        testing_support::ScopedFileFlag::trySet(locked, testing_support::ScopedFileFlag::Flag::immutable);
    BRIMVALER_REQUIRE_PRIVILEGE(flag != nullptr, "chattr +i");
    const timespec now = birthOrModification(locked);
    EXPECT_TRUE(take(now).empty());
    // A second drain meets the same failing unlink, so the request is never obeyed.
    EXPECT_TRUE(take(now).empty()) << "obeyed at a later drain";
    EXPECT_TRUE(std::filesystem::exists(locked));
}

TEST_F(RequestFolderTest, AFolderOthersMayWriteToOrALinkIsNotRead) {
    const timespec now = birthOrModification(write("a.plist", strings({"/a"})));
    ::chmod(folder.c_str(), 0770);
    // 0770 sets the group-write bit, so openPrivateFolder refuses the folder and the file stays.
    EXPECT_TRUE(take(now).empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "a.plist"));

    ::chmod(folder.c_str(), 0700);
    const Path link = runtime / "linked";
    std::filesystem::create_directory_symlink(folder, link);
    // The link leads to the same private folder, but opening it with O_NOFOLLOW fails.
    EXPECT_TRUE(take(link, now).empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "a.plist"));
    EXPECT_TRUE(take(now).size() == 1);
}

TEST_F(RequestFolderTest, WithoutARuntimeFolderTheDataFolderIsUsed) {
    testing_support::TempDir data;
    testing_support::ScopedEnvVar dataVariable("XDG_DATA_HOME", data.path().string());
    ::unsetenv("XDG_RUNTIME_DIR");
    const Path dataFolder = data / "brimvaler/requests";
    std::filesystem::create_directories(dataFolder);
    ::chmod((data / "brimvaler").c_str(), 0700);
    ::chmod(dataFolder.c_str(), 0700);
    write(dataFolder, "a.plist", plist::Dictionary{{"exportPNG", strings({"/a.heic"})}});
    write("runtime.plist", strings({"/runtime"}));

    // With XDG_RUNTIME_DIR unset, folder() falls to XDG_DATA_HOME, so only the data folder's
    // request is taken.
    EXPECT_EQ(FinderRequests::takePending(),
              std::vector{Request::exportFiles(ExportFormat::png, {"/a.heic"})});
    EXPECT_TRUE(std::filesystem::exists(folder / "runtime.plist"));
}

TEST_F(RequestFolderTest, AMissingFolderIsNotMade) {
    std::filesystem::remove_all(runtime / "brimvaler");
    // The reader only opens the folder; unlike the writer it makes no levels.
    EXPECT_TRUE(FinderRequests::takePending().empty());
    EXPECT_FALSE(std::filesystem::exists(runtime / "brimvaler"));
}

// The writer, as the request helper uses it: under any umask a private folder and file, whole
// files under fresh names, nothing left behind on refusal.
class RequestWriterTest : public ::testing::Test {
protected:
    ~RequestWriterTest() override { ::umask(previousMask); }

    // The folder's entries, by name.
    std::vector<std::string> entries(const Path& in) const {
        // directory_iterator skips "." and "..", so a count here also shows no .partial file
        // remains.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(in))
            names.push_back(entry.path().filename());
        return names;
    }

    // Umask 0 keeps every mode bit the writer passes, so 0700 and 0600 results show it narrows
    // modes itself.
    mode_t previousMask = ::umask(0);
    testing_support::TempDir runtime;
    testing_support::ScopedEnvVar runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().string()};
    Path folder = runtime / "brimvaler/requests";
};

mode_t permissionsOf(const Path& path) {
    struct stat status {};
    // lstat reports a link itself, and 07777 keeps setuid, setgid and sticky bits so a stray bit
    // shows.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_F(RequestWriterTest, WritesPrivateFilesThatTheReaderDecodesInOrder) {
    const auto compress = FinderRequests::writeRequest(Request::compress({"/f", "/a.png", "/b.png"}));
    ASSERT_TRUE(compress);
    EXPECT_EQ(compress->parent_path(), folder);
    const std::string name = compress->filename();
    ASSERT_EQ(name.size(), 36 + 6);
    EXPECT_TRUE(name.ends_with(".plist"));
    // The first character outside uppercase hex digits and hyphens is the "." at index 36.
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF-"), 36u);
    EXPECT_EQ(permissionsOf(*compress), 0600);
    EXPECT_EQ(permissionsOf(folder), 0700);
    // Both levels were missing, so makeFolders made each 0700.
    EXPECT_EQ(permissionsOf(runtime / "brimvaler"), 0700);

    const auto exported =
        FinderRequests::writeRequest(Request::exportFiles(ExportFormat::extractAudio, {"/v/a.mov"}));
    ASSERT_TRUE(exported);
    EXPECT_NE(*exported, *compress);
    const auto bytes = testing_support::readFile(*exported);
    EXPECT_EQ(plist::read(bytes), plist::Value(plist::Dictionary{{"extractAudio", strings({"/v/a.mov"})}}));
    EXPECT_EQ(entries(folder).size(), 2u);

    // Oldest first, so the compress request, written first, leads.
    const std::vector<Request> taken = FinderRequests::takePending();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], Request::compress({"/f", "/a.png", "/b.png"}));
    EXPECT_EQ(taken[1], Request::exportFiles(ExportFormat::extractAudio, {"/v/a.mov"}));
}

TEST_F(RequestWriterTest, RefusesRelativeOrNoPathsAndUnsafeFolders) {
    // requestValue refuses a relative path before makeFolders runs, so no level is made.
    EXPECT_FALSE(FinderRequests::writeRequest(Request::compress({"a.png"})));
    EXPECT_FALSE(FinderRequests::writeRequest(Request::compress({"/a.png", "b.png"})));
    EXPECT_FALSE(FinderRequests::writeRequest(Request::exportFiles(ExportFormat::png, {})));
    EXPECT_FALSE(std::filesystem::exists(runtime / "brimvaler")) << "nothing to write makes nothing";

    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0770);
    // makeFolders leaves the existing 0770 folder as it is, then openPrivateFolder refuses it.
    EXPECT_FALSE(FinderRequests::writeRequest(Request::compress({"/a.png"})));
    EXPECT_TRUE(entries(folder).empty());

    std::filesystem::remove(folder);
    testing_support::TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0700);
    std::filesystem::create_directory_symlink(elsewhere.path(), folder);
    // mkdir meets the link with EEXIST and goes on, but O_NOFOLLOW refuses it, so the folder
    // behind it stays empty.
    EXPECT_FALSE(FinderRequests::writeRequest(Request::compress({"/a.png"})));
    EXPECT_TRUE(entries(elsewhere.path()).empty());
}

}  // namespace
}  // namespace brimvaler
