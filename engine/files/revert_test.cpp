#include "engine/files/revert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "engine/files/coordinated_write.h"
#include "engine/files/trash_disposer.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/environment.h"
#include "platform/fs/file_status.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::bytesOf;
using testing_support::IsolatedHome;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

using testing_support::infoFileOf;

// What a commit leaves: the original in the Trash, the new file at current, and a ticket.
RevertTicket commit(const fs::path& original, const fs::path& current, std::string_view newContent) {
    auto trashed = TrashDisposer().dispose(original);
    writeFile(current, newContent);
    auto trashedStamp = captureFileStamp(*trashed);
    auto currentStamp = captureFileStamp(current);
    return {original, current, *trashed, *trashedStamp, *currentStamp};
}

// Disposes through the Trash, then runs a twist before the original is taken back out.
class TwistingDisposer final : public OriginalDisposing {
public:
    std::function<std::optional<fs::path>(std::optional<fs::path>)> twist;
    std::optional<fs::path> dispose(const fs::path& url) override {
        return twist(TrashDisposer().dispose(url));
    }
    bool isInTrash(const fs::path& url) override { return TrashDisposer().isInTrash(url); }
};

class ThrowingDisposer final : public OriginalDisposing {
public:
    std::optional<fs::path> dispose(const fs::path&) override {
        throw std::runtime_error("the Trash is full");
    }
    bool isInTrash(const fs::path&) override { return false; }
};

class RevertTest : public ::testing::Test {
protected:
    IsolatedHome home;
    TempDir dir;
    fs::path original = dir / "photo.png";

    void SetUp() override { writeFile(original, "original"); }

    void expectRevertError(const RevertTicket& ticket, OriginalDisposing& disposer,
                           RevertError::Case expected, std::string_view reasonPart = {}) {
        try {
            revert(ticket, disposer);
            ADD_FAILURE() << "the revert succeeded";
        } catch (const RevertError& error) {
            EXPECT_EQ(error.kind(), expected) << error.what();
            EXPECT_EQ(error.url(), ticket.originalURL);
            EXPECT_NE(error.reason().find(reasonPart), std::string::npos) << error.reason();
        }
    }
};

TEST_F(RevertTest, PutsTheOriginalBackAndTheReplacingFileInTheTrash) {
    const auto ticket = commit(original, original, "smaller");
    revert(ticket);
    EXPECT_EQ(readFile(original), bytesOf("original"));
    EXPECT_FALSE(fs::exists(ticket.trashedURL));
    EXPECT_FALSE(fs::exists(infoFileOf(ticket.trashedURL)));
    bool replacingInTrash = false;
    for (auto& entry : fs::directory_iterator(home.dataHome() / "Trash/files")) {
        replacingInTrash = replacingInTrash || readFile(entry.path()) == bytesOf("smaller");
    }
    EXPECT_TRUE(replacingInTrash);

    TrashDisposer disposer;
    expectRevertError(ticket, disposer, RevertError::Case::originalMissing);
}

TEST_F(RevertTest, RevertsAConversionUnderAnotherName) {
    const auto converted = dir / "photo.jpg";
    const auto ticket = commit(original, converted, "converted");
    revert(ticket);
    EXPECT_EQ(readFile(original), bytesOf("original"));
    EXPECT_FALSE(fs::exists(converted));
}

TEST_F(RevertTest, EachCheckStopsTheRevertWithNothingMoved) {
    struct Case {
        const char* name;
        bool conversion;
        std::function<void(const RevertTicket&, testing_support::FakeEnvironment&)> situation;
        RevertError::Case expected;
        std::string reasonPart;
    };
    const Case cases[] = {
        {"trashed original removed", false, [](auto& t, auto&) { fs::remove(t.trashedURL); },
         RevertError::Case::originalMissing, ""},
        {"trashed original changed", false, [](auto& t, auto&) { writeFile(t.trashedURL, "edited!!"); },
         RevertError::Case::originalMissing, ""},
        {"replacing file grew", false, [](auto& t, auto&) { writeFile(t.currentURL, "smaller+"); },
         RevertError::Case::fileChanged, ""},
        {"replacing file replaced by a copy", false,
         [](auto& t, auto&) {
             fs::copy_file(t.currentURL, t.currentURL.string() + ".copy");
             fs::rename(t.currentURL.string() + ".copy", t.currentURL);
         },
         RevertError::Case::fileChanged, ""},
        {"original name taken after a conversion", true,
         [](auto& t, auto&) { writeFile(t.originalURL, "other"); }, RevertError::Case::pathTaken, ""},
        {"volume without exclusive renaming", false,
         [](auto&, auto& fake) { fake.setExclusiveRenaming(false); }, RevertError::Case::failed,
         "This volume cannot move files back safely"},
        {"claim refused with an error", false,
         [](auto&, auto& fake) { fake.refuseCoordination("busy elsewhere"); }, RevertError::Case::failed,
         "busy elsewhere"},
        {"claim refused without an error", false,
         [](auto&, auto& fake) { fake.refuseCoordination(std::nullopt); }, RevertError::Case::failed,
         "The file could not be accessed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedHome caseHome;
        TempDir caseDir;
        const auto path = caseDir / "photo.png";
        writeFile(path, "original");
        const auto ticket = commit(path, c.conversion ? caseDir / "photo.jpg" : path, "smaller");
        testing_support::FakeEnvironment fake;
        platform::fs::ScopedEnvironment scope(fake);
        c.situation(ticket, fake);
        const auto currentBefore = readFile(ticket.currentURL);
        const bool trashedBefore = fs::exists(ticket.trashedURL);

        TrashDisposer disposer;
        expectRevertError(ticket, disposer, c.expected, c.reasonPart);

        EXPECT_EQ(readFile(ticket.currentURL), currentBefore);
        EXPECT_EQ(fs::exists(ticket.trashedURL), trashedBefore);
    }
}

TEST_F(RevertTest, AFailedDisposalMovesNothing) {
    const auto ticket = commit(original, original, "smaller");
    ThrowingDisposer disposer;
    expectRevertError(ticket, disposer, RevertError::Case::failed, "the Trash is full");
    EXPECT_EQ(readFile(original), bytesOf("smaller"));
    EXPECT_TRUE(fs::exists(ticket.trashedURL));
}

TEST_F(RevertTest, AFailedMoveBackPutsTheReplacingFileBack) {
    const auto ticket = commit(original, original, "smaller");
    TwistingDisposer disposer;
    std::optional<fs::path> replacingInTrash;
    disposer.twist = [&](std::optional<fs::path> location) {
        fs::rename(ticket.trashedURL, dir / "elsewhere");
        replacingInTrash = location;
        return location;
    };
    expectRevertError(ticket, disposer, RevertError::Case::failed, "No such file");
    EXPECT_EQ(readFile(original), bytesOf("smaller"));
    ASSERT_TRUE(replacingInTrash);
    EXPECT_FALSE(fs::exists(infoFileOf(*replacingInTrash)));
}

TEST_F(RevertTest, AFailedMoveBackWithoutAKnownTrashLocationLeavesBothInTheTrash) {
    const auto ticket = commit(original, original, "smaller");
    TwistingDisposer disposer;
    disposer.twist = [&](std::optional<fs::path>) -> std::optional<fs::path> {
        writeFile(original, "a newcomer");
        return std::nullopt;
    };
    expectRevertError(ticket, disposer, RevertError::Case::bothInTrash, "File exists");
    EXPECT_EQ(readFile(original), bytesOf("a newcomer"));
    EXPECT_TRUE(fs::exists(ticket.trashedURL));
}

TEST_F(RevertTest, ChainedTicketsBringBackTheFirstOriginal) {
    const auto first = commit(original, original, "smaller");
    const auto second = commit(original, original, "smallest");
    revert(second.chained(first));
    EXPECT_EQ(readFile(original), bytesOf("original"));
    EXPECT_TRUE(fs::exists(second.trashedURL)) << "the intermediate version stays in the Trash";
}

TEST(FileStampTest, StampsFilesAndFoldersButNothingElse) {
    TempDir dir;
    writeFile(dir / "file", "12345");
    const auto file = captureFileStamp(dir / "file");
    ASSERT_TRUE(file);
    const auto status = platform::fs::statNoFollow(dir / "file");
    EXPECT_EQ(file->identity, std::to_string(status.device) + ":" + std::to_string(status.inode));
    EXPECT_EQ(file->size, 5);
    EXPECT_TRUE(file->modified && platform::fs::sameInstant(*file->modified, status.modified));

    fs::create_directories(dir / "package/.hidden/deeper");
    writeFile(dir / "package/a", "abc");
    writeFile(dir / "package/.hidden/deeper/b", "defg");
    const timespec late[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "package/.hidden/deeper/b").c_str(), late, 0), 0);
    const auto package = captureFileStamp(dir / "package");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->size, 7);
    EXPECT_TRUE(package->modified && platform::fs::sameInstant(*package->modified, timespec{2000000000, 5}));

    writeFile(dir / "package/.hidden/c", "h");
    EXPECT_NE(captureFileStamp(dir / "package"), package) << "an added item";

    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(captureFileStamp(dir / "link"), std::nullopt);
    EXPECT_EQ(captureFileStamp(dir / "fifo"), std::nullopt);
    EXPECT_EQ(captureFileStamp(dir / "missing"), std::nullopt);
}

TEST(CoordinatedWriteTest, RunsTheBodyOrReportsTheRefusal) {
    TempDir dir;
    const auto url = dir / "file";
    EXPECT_EQ(coordinatedWrite(url, [](const fs::path& granted) { return granted.filename().string(); }),
              "file");
    struct BodyError {};
    EXPECT_THROW(coordinatedWrite(url, [](const fs::path&) -> int { throw BodyError{}; }), BodyError);

    testing_support::FakeEnvironment fake;
    platform::fs::ScopedEnvironment scope(fake);
    bool ran = false;
    fake.refuseCoordination("locked by another writer");
    try {
        coordinatedWrite(url, [&](const fs::path&) { ran = true; });
        ADD_FAILURE() << "a refused claim ran the body";
    } catch (const CompressionError& error) {
        EXPECT_EQ(error, CompressionError::unreadable(url, "locked by another writer"));
    }
    fake.refuseCoordination(std::nullopt);
    try {
        coordinatedWrite(url, [&](const fs::path&) { ran = true; });
        ADD_FAILURE() << "a refused claim ran the body";
    } catch (const CompressionError& error) {
        EXPECT_EQ(error, CompressionError::unreadable(url, "The file could not be accessed"));
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zorvane
