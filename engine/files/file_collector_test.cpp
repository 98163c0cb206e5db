/*
 * Tests FileCollector against real temporary trees: images, hidden items, FIFOs, links, document
 * packages and bundles, collected in both modes, plus enumerateFolder, the collection keys and
 * sortByPath. Cloud placeholders and cancellation are simulated by installing a fake environment
 * and a stop token for the scope of a test, before collect runs. A Watchdog aborts the process if
 * a FIFO is ever opened for reading and blocks the walk, so a regression of that kind fails
 * instead of hanging.
 */
#include "engine/files/file_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/formats/documents/office_test_tools.h"
#include "platform/fs/environment.h"
#include "platform/runtime/task_context.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::TempDir;
using testing_support::writeFile;
using Mode = FileCollector::Mode;
using Paths = std::vector<fs::path>;

// File contents for the tests; only their names matter to the reader. The placeholder test writes
// kPng under a .bmp name to show that a placeholder's name, not its content, decides.
const Bytes kPng{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
                 0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x48, 0xAF, 0xA4, 0x71, 0x00,
                 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
const Bytes kJpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01};
const Bytes kWav{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};

// Ends the process when the test does not finish in time: a FIFO opened for reading would block
// the collection forever.
class Watchdog {
public:
    Watchdog() {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // The predicate makes wait_for return false only when the two minutes ran out with
            // finished_ still unset; a spurious wakeup waits again.
            if (!done_.wait_for(lock, std::chrono::minutes(2), [this] { return finished_; })) {
                std::fputs("collection did not finish: something blocked on a FIFO\n", stderr);
                std::abort();
            }
        });
    }
    // The flag is set under the lock before notifying, so the watching thread cannot miss it
    // between its check and its wait; the join must happen here, since destroying a joinable
    // std::thread terminates the process.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// ASSERT_EQ only works in a void function; a failure returns from makeFifo, not from the calling
// test.
void makeFifo(const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Parent folders are created first, so nested paths like "sub/deeper/img3.png" need no separate
// setup.
void makeFile(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    writeFile(path, bytes);
}

// A dropped folder with something of every kind the walk must tell apart, and the items around it
// that are dropped directly.
class CollectorTree : public ::testing::Test {
protected:
    // The drop folder mixes every case the walk must sort out; the items under root() are dropped
    // directly, where a different rule applies.
    void SetUp() override {
        const fs::path drop = root() / "drop";
        for (const char* name : {"img10.png", "img2.png", "a.png", "B.png", "c.png"})
            makeFile(drop / name, kPng);
        makeFile(drop / "animation.gif", testing_support::bytesOf("GIF89a\x01\x00\x01\x00\x00\x00\x00;"));
        makeFile(drop / "doc.pdf", testing_support::bytesOf("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n"));
        makeFile(drop / "sound.wav", kWav);
        makeFile(drop / "notes.txt", testing_support::bytesOf("just some words\n"));
        // Zero bytes: a walked folder skips it, while a dropped zero.bin is kept.
        makeFile(drop / "empty.png", {});
        makeFile(drop / ".hidden.png", kPng);
        makeFile(drop / ".hiddenfolder" / "inner.png", kPng);
        // A FIFO with an image name: it must be rejected by its status as not regular before any
        // detection opens it, or the walk would block.
        makeFifo(drop / "pipe.png");
        fs::create_symlink("a.png", drop / "link-file.png");
        // Points at root()/other, whose z.png must never appear, because links to folders are not
        // followed.
        fs::create_directory_symlink("../other", drop / "link-folder");
        makeFile(drop / "sub" / "photo.jpg", kJpeg);
        makeFile(drop / "sub" / "deeper" / "img3.png", kPng);
        // Named like a Pages document but holding no real one, so it is walked like any folder and
        // its preview.jpg is collected.
        makeFile(drop / "Report.pages" / "Index" / "Document.iwa", testing_support::bytesOf("not really"));
        makeFile(drop / "Report.pages" / "preview.jpg", kJpeg);
        makeFile(drop / "Tool.app" / "Contents" / "icon.png", kPng);

        makeFile(root() / "other" / "z.png", kPng);
        fs::create_directory(root() / "empty");
        makeFile(root() / "zero.bin", {});
        makeFile(root() / ".hidden.txt", testing_support::bytesOf("x"));
        makeFifo(root() / "fifo");
        fs::create_symlink(drop / "a.png", root() / "file-link");
        fs::create_directory_symlink(drop, root() / "folder-link");
        makeFile(root() / "Direct.pages" / "preview.jpg", kJpeg);
        makeFile(root() / "Direct.app" / "icon.png", kPng);
    }

    const fs::path& root() const { return dir_.path(); }
    fs::path at(const char* relative) const { return root() / relative; }

    // Trace: both links are skipped, zero.bin appears twice and folder-link/a.png resolves to
    // drop/a.png, so collect drops those two duplicates by key; drop/sub/photo.jpg is listed
    // first, so the walk's copy of it is the duplicate.
    Paths drops() const {
        return {
            at("drop/sub/photo.jpg"),
            at("zero.bin"),
            at("drop/../.hidden.txt"),
            at("fifo"),
            at("file-link"),
            at("folder-link"),
            at("Direct.pages"),
            at("Direct.app"),
            at("missing.png"),
            at("zero.bin"),
            at("drop"),
            at("folder-link/a.png"),
            at("empty"),
        };
    }

    // What every mode collects before the dropped folder's files.
    Paths directItems() const {
        return {at("drop/sub/photo.jpg"), at("zero.bin"), at("drop/../.hidden.txt"), at("fifo"),
                at("missing.png")};
    }

    // Takes a by value so the fixture's lists are left untouched.
    static Paths concat(Paths a, const Paths& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

private:
    TempDir dir_;
};

TEST_F(CollectorTree, CompressMode) {
    Watchdog watchdog;
    const DropContents contents = FileCollector::collect(drops(), Mode::compress);
    const fs::path drop = root() / "drop";
    // A bundle and a document-named folder that holds no document are folders like any other.
    Paths direct = directItems();
    // Direct.pages and Direct.app are walked as plain folders; their files enter at their drop
    // position, after fifo and before missing.png.
    direct.insert(direct.begin() + 4, {at("Direct.pages/preview.jpg"), at("Direct.app/icon.png")});
    EXPECT_THAT(
        contents.files,
        ::testing::ElementsAreArray(concat(
            direct, {drop / "a.png", drop / "animation.gif", drop / "B.png", drop / "c.png", drop / "doc.pdf",
                     drop / "img2.png", drop / "img10.png", drop / "Report.pages/preview.jpg",
                     drop / "sub/deeper/img3.png", drop / "Tool.app/Contents/icon.png"})));
    // Direct.pages, Direct.app, drop and empty: an empty folder still counts as expanded.
    EXPECT_EQ(contents.expandedFolders, 4);
    EXPECT_TRUE(contents.cloudFiles.empty());
    EXPECT_EQ(contents.cloudBytes, 0);
}

TEST_F(CollectorTree, ConvertMode) {
    Watchdog watchdog;
    const DropContents contents = FileCollector::collect(drops(), Mode::convert);
    const fs::path drop = root() / "drop";
    Paths direct = directItems();
    direct.insert(direct.begin() + 4, {at("Direct.pages/preview.jpg"), at("Direct.app/icon.png")});
    // Differs from compress mode only in the walked files: doc.pdf is gone and sound.wav appears,
    // since here a file is kept when it has export choices rather than a media kind.
    EXPECT_THAT(contents.files,
                ::testing::ElementsAreArray(
                    concat(direct, {drop / "a.png", drop / "animation.gif", drop / "B.png", drop / "c.png",
                                    drop / "img2.png", drop / "img10.png", drop / "Report.pages/preview.jpg",
                                    drop / "sound.wav", drop / "sub/deeper/img3.png",
                                    drop / "Tool.app/Contents/icon.png"})));
    EXPECT_EQ(contents.expandedFolders, 4);
    EXPECT_TRUE(contents.cloudFiles.empty());
}

TEST_F(CollectorTree, WalkOfOneFolder) {
    Watchdog watchdog;
    const fs::path drop = root() / "drop";
    // The sort is by whole path, so "deeper/img3.png" precedes "photo.jpg".
    EXPECT_THAT(FileCollector::enumerateFolder(drop / "sub", Mode::compress),
                ::testing::ElementsAre(drop / "sub/deeper/img3.png", drop / "sub/photo.jpg"));
    // Links and packages are not walked, not even when asked for directly.
    EXPECT_TRUE(FileCollector::enumerateFolder(root() / "folder-link", Mode::compress).empty());
    // The root is opened with O_NOFOLLOW, so the folder-link above fails to open, and a missing
    // folder fails the same way; both give an empty list.
    EXPECT_TRUE(FileCollector::enumerateFolder(root() / "missing", Mode::compress).empty());
    EXPECT_TRUE(FileCollector::enumerateFolder(root() / "empty", Mode::convert).empty());
}

// Direct.pages and Inner.KEY are recognised documents, the latter despite its upper-case
// extension; Fake.numbers and Unreadable.pages carry a package extension but hold no document.
TEST(FileCollector, RecognisedDocumentPackagesAreOneFileInCompressModeOnly) {
    Watchdog watchdog;
    TempDir dir;
    office_test::writePackage(dir / "Direct.pages", office_test::iWork(10000, {{"Data/photo.png", kPng}}));
    office_test::writePackage(dir / "folder/Inner.KEY", office_test::iWork(1));
    office_test::writePackage(dir / "folder/Fake.numbers", {{"photo.png", kPng}});
    writeFile(dir / "folder/loose.png", kPng);
    office_test::writePackage(dir / "Unreadable.pages", {{"photo.png", kPng}});
    const Paths drops{dir / "Direct.pages", dir / "folder"};
    // Inner.KEY, found inside the walked folder, is kept whole; Fake.numbers is walked, and the
    // sort puts its photo first.
    EXPECT_EQ(FileCollector::collect(drops, Mode::compress).files,
              (Paths{dir / "Direct.pages", dir / "folder/Fake.numbers/photo.png", dir / "folder/Inner.KEY",
                     dir / "folder/loose.png"}));
    // A document-named folder that holds no document is walked, found or dropped.
    const auto unreadable = FileCollector::collect({dir / "Unreadable.pages"}, Mode::compress);
    EXPECT_EQ(unreadable.files, (Paths{dir / "Unreadable.pages/photo.png"}));
    EXPECT_EQ(unreadable.expandedFolders, 1);
    // A document is never walked; convert mode takes none.
    EXPECT_EQ(FileCollector::collect(drops, Mode::convert).files,
              (Paths{dir / "folder/Fake.numbers/photo.png", dir / "folder/loose.png"}));
}

// Bundles of other systems are folders here: dropped or found, their photos are the user's files.
TEST(FileCollector, BundleFoldersAreWalked) {
    Watchdog watchdog;
    TempDir dir;
    // Each bundle is created, collected in both modes and removed, so every pass sees that one
    // bundle alone.
    for (const char* bundle : {"Trip.bundle", "Tool.app", "Kit.framework", "Filter.plugin", "Notes.rtfd"}) {
        const fs::path folder = dir / bundle;
        makeFile(folder / "one.png", kPng);
        makeFile(folder / "two.jpg", kJpeg);
        for (const Mode mode : {Mode::compress, Mode::convert}) {
            const auto dropped = FileCollector::collect({folder}, mode);
            EXPECT_EQ(dropped.files, (Paths{folder / "one.png", folder / "two.jpg"})) << bundle;
            EXPECT_EQ(dropped.expandedFolders, 1) << bundle;
        }
        fs::remove_all(folder);
    }
    // A bundle met inside a walked folder is walked too, not only one dropped directly.
    makeFile(dir / "Trips/Trip.bundle/one.png", kPng);
    makeFile(dir / "Trips/Trip.bundle/two.jpg", kJpeg);
    EXPECT_EQ(FileCollector::collect({dir / "Trips"}, Mode::compress).files,
              (Paths{dir / "Trips/Trip.bundle/one.png", dir / "Trips/Trip.bundle/two.jpg"}));
}

// No input gives a default DropContents, with zero counts and no cloud bytes.
TEST(FileCollector, EmptyDrop) {
    EXPECT_EQ(FileCollector::collect({}, Mode::compress), DropContents{});
    EXPECT_EQ(FileCollector::collect({}, Mode::convert), DropContents{});
}

// Each field is changed alone, so a field left out of the defaulted operator== would make one
// EXPECT_NE fail.
TEST(FileCollector, DropContentsEqualityLooksAtEveryField) {
    const DropContents base{{"/a.png"}, 1, {"/a.png"}, 10};
    DropContents other = base;
    EXPECT_EQ(other, base);
    other.files.push_back("/b.png");
    EXPECT_NE(other, base);
    other = base;
    other.expandedFolders = 2;
    EXPECT_NE(other, base);
    other = base;
    other.cloudFiles.clear();
    EXPECT_NE(other, base);
    other = base;
    other.cloudBytes = 11;
    EXPECT_NE(other, base);
}

TEST(FileCollector, CloudPlaceholdersAreJudgedByTheirNames) {
    TempDir dir;
    const fs::path folder = dir / "cloud";
    // Content that no detection accepts, so a placeholder kept here was not read.
    makeFile(folder / "PHOTO.JPG", testing_support::bytesOf("not downloaded yet, 36 bytes of text"));
    makeFile(folder / "scan.bmp", kPng);  // supported content, but a name outside the compressible set
    makeFile(folder / "real.png", kPng);
    // The size check comes before the placeholder check, so even a marked placeholder of size zero
    // is skipped.
    makeFile(folder / "EMPTY.JPG", {});  // a zero-length item is never collected from a folder
    makeFile(dir / "direct.mov", Bytes(1234, 0x20));

    testing_support::FakeEnvironment environment;
    environment.markPlaceholder(folder / "PHOTO.JPG");
    environment.markPlaceholder(folder / "scan.bmp");
    environment.markPlaceholder(folder / "EMPTY.JPG");
    environment.markPlaceholder(dir / "direct.mov");
    // Installed after the marks and before collect; declared after environment, it is destroyed
    // first and never outlives the fake.
    platform::fs::ScopedEnvironment installed(environment);

    const DropContents compressed = FileCollector::collect({dir / "direct.mov", folder}, Mode::compress);
    // direct.mov is dropped and kept as it is; the walk keeps PHOTO.JPG by name and real.png by
    // content but not scan.bmp; bytes are 1234 plus 36.
    const DropContents expected{{dir / "direct.mov", folder / "PHOTO.JPG", folder / "real.png"},
                                1,
                                {dir / "direct.mov", folder / "PHOTO.JPG"},
                                1234 + 36};
    EXPECT_EQ(compressed, expected);
    EXPECT_EQ(environment.downloadsStarted(), 0);

    // Conversion choices of a placeholder come from its extension too.
    const DropContents converted = FileCollector::collect({folder}, Mode::convert);
    EXPECT_THAT(converted.files,
                ::testing::ElementsAre(folder / "PHOTO.JPG", folder / "real.png", folder / "scan.bmp"));
    EXPECT_THAT(converted.cloudFiles, ::testing::ElementsAre(folder / "PHOTO.JPG", folder / "scan.bmp"));
    EXPECT_EQ(converted.cloudBytes, 36 + static_cast<std::int64_t>(kPng.size()));
    EXPECT_EQ(environment.downloadsStarted(), 0);
}

// The stop is requested before collect, whose check at the top of each dropped item breaks at
// once; the cloud pass then sees no files.
TEST(FileCollector, StoppedBeforeItStarts) {
    TempDir dir;
    makeFile(dir / "a.png", kPng);
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_EQ(FileCollector::collect({dir / "a.png", dir.path()}, Mode::compress), DropContents{});
    // The walk checks cancellation before each visible entry, so a.png is never visited.
    EXPECT_TRUE(FileCollector::enumerateFolder(dir.path(), Mode::convert).empty());
}

// Asks the collection to stop when the walk reaches the first item of one folder.
class StoppingEnvironment final : public testing_support::FakeEnvironment {
public:
    StoppingEnvironment(fs::path folder, std::stop_source stop)
        : folder_(std::move(folder)), stop_(std::move(stop)) {}
    // Called from the walk for every regular non-empty file in compress mode, before content
    // detection, and again in collect's final cloud pass.
    bool isCloudPlaceholder(const fs::path& path) override {
        if (path.parent_path() == folder_) stop_.request_stop();
        return FakeEnvironment::isCloudPlaceholder(path);
    }

private:
    fs::path folder_;
    std::stop_source stop_;
};

TEST(FileCollector, StoppedDuringAWalkKeepsWhatItGathered) {
    TempDir dir;
    const fs::path folder = dir / "many";
    for (const char* name : {"1.png", "2.png", "3.png", "4.png", "5.png"}) makeFile(folder / name, kPng);
    makeFile(dir / "first.mov", Bytes(500, 0x20));
    makeFile(dir / "after.png", kPng);

    std::stop_source stop;
    StoppingEnvironment environment(folder, stop);
    environment.markPlaceholder(dir / "first.mov");
    platform::fs::ScopedEnvironment installed(environment);
    platform::StopTokenScope scope(stop.get_token());

    // Trace: first.mov is kept; in many the first visited file triggers the stop, is still judged
    // and kept; the next entry's check stops the walk; after.png meets the stop check in collect.
    const DropContents contents =
        FileCollector::collect({dir / "first.mov", folder, dir / "after.png"}, Mode::compress);
    // The item that was being judged when the stop came is finished; nothing after it is visited.
    ASSERT_EQ(contents.files.size(), 2u);
    EXPECT_EQ(contents.files[0], dir / "first.mov");
    // readdir order is not fixed, so only the folder of the kept file is checked.
    EXPECT_EQ(contents.files[1].parent_path(), folder);
    EXPECT_EQ(contents.expandedFolders, 1);
    EXPECT_THAT(contents.cloudFiles, ::testing::ElementsAre(dir / "first.mov"));
    EXPECT_EQ(contents.cloudBytes, 500);
}

TEST(FileCollector, CollectionKeyResolvesLinksAndNormalises) {
    TempDir dir;
    makeFile(dir / "real" / "a.png", kPng);
    fs::create_directory_symlink(dir / "real", dir / "alias");
    const std::string key = FileCollector::collectionKey(dir / "real" / "a.png");
    // The key resolves every link, so it is compared with the canonical form of the temporary
    // folder, which may itself lie behind a link.
    const fs::path canonicalRoot = fs::canonical(dir.path());
    EXPECT_EQ(key, (canonicalRoot / "real" / "a.png").string());
    EXPECT_EQ(FileCollector::collectionKey(dir / "alias" / "a.png"), key);
    EXPECT_EQ(FileCollector::collectionKey(dir.path() / "real/./x/../a.png"), key);
    // Doubled slashes are normalised away.
    EXPECT_EQ(FileCollector::collectionKey(dir.path().string() + "/real//a.png"), key);
    // A trailing slash is dropped, so the folder and a link to it give one key.
    EXPECT_EQ(FileCollector::collectionKey(dir.path().string() + "/real/"),
              FileCollector::collectionKey(dir / "alias"));
    // A path that does not exist keeps its missing tail.
    EXPECT_EQ(FileCollector::collectionKey(dir / "alias" / "gone" / "b.png"),
              (canonicalRoot / "real" / "gone" / "b.png").string());
    // Keys keep the case of the name: A.png does not exist, so nothing maps it to a.png.
    EXPECT_NE(FileCollector::collectionKey(dir / "real" / "A.png"), key);
}

// Many keys at once are the keys one by one, whatever the path: a link to a file or a folder, a
// missing file or folder, dots, doubled and trailing slashes, and files sharing a folder.
TEST(FileCollector, CollectionKeysAreEachFilesOwnKey) {
    TempDir dir;
    makeFile(dir / "real" / "a.png", kPng);
    makeFile(dir / "real" / "b.png", kPng);
    fs::create_directory_symlink(dir / "real", dir / "alias");
    fs::create_symlink(dir / "real" / "a.png", dir / "real" / "link.png");
    fs::create_symlink(dir / "nowhere.png", dir / "real" / "dangling.png");
    // Paths whose last component is a link, whose name is "..", or that end in a slash skip the
    // shared-folder cache and take collectionKey whole; the rest are keyed by their parent folder.
    const Paths urls{dir / "real" / "a.png",
                     dir / "real" / "b.png",
                     dir / "alias" / "a.png",
                     dir / "real" / "link.png",
                     dir / "alias" / "link.png",
                     dir / "real" / "dangling.png",
                     dir / "real" / "gone.png",
                     dir / "alias" / "gone" / "c.png",
                     dir.path() / "real/./x/../a.png",
                     dir.path().string() + "/real//b.png",
                     dir.path().string() + "/real/",
                     dir / "real" / "..",
                     dir / "alias"};
    const std::vector<std::string> keys = FileCollector::collectionKeys(urls);
    ASSERT_EQ(keys.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(keys[i], FileCollector::collectionKey(urls[i])) << urls[i];
    }
    // link.png is a symlink itself, so collectionKeys resolves it fully instead of joining its
    // name to the folder's key.
    EXPECT_EQ(keys[3], keys[0]) << "a link names the file it points to";
    EXPECT_TRUE(FileCollector::collectionKeys({}).empty());
}

TEST(FileCollector, SortByPathIsTheFileManagersOrder) {
    // Expected order ignores case, reads digits as numbers (img2 before img10) and puts B.png
    // before the folder B's contents.
    Paths paths{"/r/img10.png", "/r/c.png", "/r/B/x.png", "/r/img2.png", "/r/a.png", "/r/B.png"};
    FileCollector::sortByPath(paths);
    EXPECT_THAT(paths, ::testing::ElementsAre("/r/a.png", "/r/B.png", "/r/B/x.png", "/r/c.png", "/r/img2.png",
                                              "/r/img10.png"));
    // A name holding a raw high byte must still sort between its neighbours without throwing.
    Paths invalid{"/r/c.png", std::string("/r/b\xFF.png"), "/r/a.png"};
    FileCollector::sortByPath(invalid);
    EXPECT_THAT(invalid, ::testing::ElementsAre("/r/a.png", std::string("/r/b\xFF.png"), "/r/c.png"));
}

}  // namespace
}  // namespace zorvane
