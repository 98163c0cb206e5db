#include "engine/files/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <system_error>
#include <tuple>

#include "platform/fs/environment.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_status.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::Bytes;
using testing_support::bytesOf;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::uint32_t kNobody = 65534;
constexpr std::string_view kDefaultAcl = "system.posix_acl_default";

// A POSIX ACL as the kernel stores it in its attribute: version 2, then (tag, permissions, id)
// entries sorted by tag.
Bytes aclValue(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    Bytes value{2, 0, 0, 0};
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (auto [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return value;
}

constexpr std::uint32_t kUndefinedId = 0xFFFFFFFF;
// user::rw-, user:nobody:r--, group::r--, mask::r--, other::---
const Bytes kNobodyMayRead = aclValue({{0x01, 6, kUndefinedId},
                                       {0x02, 4, kNobody},
                                       {0x04, 4, kUndefinedId},
                                       {0x10, 4, kUndefinedId},
                                       {0x20, 0, kUndefinedId}});

void setAttribute(const std::filesystem::path& path, std::string_view name, const Bytes& value) {
    ASSERT_EQ(platform::fs::writeExtendedAttribute(name, value, path), 0) << name;
}

void setModified(const std::filesystem::path& path, timespec when) {
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FileAttributesTest, CopyAndVerifyCarriesEverythingButTheExcludedNames) {
    TempDir dir;
    const auto original = dir / "photo.png";
    writeFile(original, "original");
    ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
    setAttribute(original, "user.caption", bytesOf("sunset"));
    setAttribute(original, "user.empty", {});
    setAttribute(original, "user.com.apple.provenance", bytesOf("quarantined"));
    setAttribute(original, "user.com.brimvaler.pngOptimization", bytesOf("describes the old content"));
    setAttribute(original, platform::fs::kAccessControlListAttribute, kNobodyMayRead);
    setModified(original, {1600000000, 123456789});
    const auto record = FileAttributes::capture(original);
    ASSERT_EQ(record.extendedAttributes.count("user.empty"), 1U);
    EXPECT_FALSE(record.creationDate.has_value());

    std::filesystem::create_directory(dir / "scratch");
    const auto newFile = dir / "scratch/photo.png";
    writeFile(newFile, "new");
    setAttribute(newFile, "user.com.brimvaler.pngOptimization", bytesOf("the new marker"));
    setAttribute(newFile, "user.extra", bytesOf("kept"));

    record.copyAndVerify(original, newFile);

    const auto status = platform::fs::statNoFollow(newFile);
    EXPECT_EQ(status.permissions, 0640U);
    EXPECT_TRUE(platform::fs::sameInstant(status.modified, timespec{1600000000, 123456789}));
    const auto attributes = platform::fs::readExtendedAttributes(newFile);
    EXPECT_EQ(attributes.at("user.caption"), bytesOf("sunset"));
    EXPECT_EQ(attributes.at("user.empty"), Bytes{});
    EXPECT_EQ(attributes.at(std::string(platform::fs::kAccessControlListAttribute)), kNobodyMayRead);
    EXPECT_EQ(attributes.at("user.com.brimvaler.pngOptimization"), bytesOf("the new marker"));
    EXPECT_EQ(attributes.count("user.com.apple.provenance"), 0U);
    EXPECT_EQ(attributes.at("user.extra"), bytesOf("kept"));
}

TEST(FileAttributesTest, OwnerGroupAndSetIdBitsSurviveTheCopy) {
    TempDir dir;
    const auto original = dir / "tool";
    writeFile(original, "original");
    BRIMVALER_REQUIRE_PRIVILEGE(::lchown(original.c_str(), kNobody, kNobody) == 0, "changing a file's owner");
    // Set after the owner change, which clears set-id bits.
    ASSERT_EQ(::chmod(original.c_str(), 04755), 0);
    const auto record = FileAttributes::capture(original);
    ASSERT_EQ(record.owner, kNobody);

    const auto newFile = dir / "new";
    writeFile(newFile, "new");
    record.copyAndVerify(original, newFile);

    const auto status = platform::fs::statNoFollow(newFile);
    EXPECT_EQ(status.owner, kNobody);
    EXPECT_EQ(status.group, kNobody);
    EXPECT_EQ(status.permissions, 04755U);
}

TEST(FileAttributesTest, AnInheritedAccessListIsRemovedWhenTheOriginalHasNone) {
    TempDir dir;
    const auto original = dir / "notes.txt";
    writeFile(original, "original");
    ASSERT_EQ(::chmod(original.c_str(), 0600), 0);
    const auto record = FileAttributes::capture(original);

    std::filesystem::create_directory(dir / "shared");
    setAttribute(dir / "shared", kDefaultAcl, kNobodyMayRead);
    const auto newFile = dir / "shared/notes.txt";
    writeFile(newFile, "new");
    ASSERT_TRUE(platform::fs::readExtendedAttribute(platform::fs::kAccessControlListAttribute, newFile))
        << "the folder's default list should have been inherited";

    record.copyAndVerify(original, newFile);

    EXPECT_FALSE(platform::fs::readExtendedAttribute(platform::fs::kAccessControlListAttribute, newFile));
    EXPECT_EQ(platform::fs::statNoFollow(newFile).permissions, 0600U);
}

// A file system that keeps dates less finely than they are set: the date moves by a given step
// after it was written (the hidden flag is the last thing an apply writes).
class CoarseDates final : public testing_support::FakeEnvironment {
public:
    long step = 0;  // nanoseconds
    void setHiddenFlag(const std::filesystem::path& path, bool hidden) override {
        FakeEnvironment::setHiddenFlag(path, hidden);
        if (step == 0) return;
        auto date = platform::fs::statNoFollow(path).modified;
        date.tv_nsec += step;
        setModified(path, date);
    }
};

TEST(FileAttributesTest, VerificationPassesOnlyWhatArrived) {
    TempDir dir;
    CoarseDates environment;
    platform::fs::ScopedEnvironment scope(environment);
    const auto original = dir / "a";
    writeFile(original, "original");
    setModified(original, {1600000000, 100000000});
    const auto captured = FileAttributes::capture(original);

    struct Case {
        const char* name;
        std::function<void(FileAttributes&)> change;
        long dateStep;
        bool arrives;
    };
    const Case cases[] = {
        {"everything as recorded", [](FileAttributes&) {}, 0, true},
        {"permissions recorded as unknown", [](FileAttributes& r) { r.permissions.reset(); }, 0, false},
        {"an attribute the file system refuses",
         [](FileAttributes& r) { r.extendedAttributes["bogus.name"] = {1}; }, 0, false},
        {"a creation date Linux cannot set",
         [](FileAttributes& r) {
             r.creationDate = timespec{1000, 0};
         },
         0, false},
        {"a date 5e-6 s off", [](FileAttributes& r) { r.hidden = true; }, 5000, true},
        {"a date 1e-5 s off", [](FileAttributes& r) { r.hidden = true; }, 10000, false},
    };
    for (const auto& c : cases) {
        auto record = captured;
        c.change(record);
        environment.step = c.dateStep;
        const auto newFile = dir / "new";
        writeFile(newFile, "new");
        environment.setHidden(newFile, false);
        try {
            record.copyAndVerify(original, newFile);
            EXPECT_TRUE(c.arrives) << c.name << ": verification passed";
        } catch (const platform::fs::FileError& error) {
            EXPECT_FALSE(c.arrives) << c.name << ": " << error.what();
            EXPECT_EQ(error.code(), platform::fs::FileError::Code::fileWriteUnknown) << c.name;
        }
    }
}

TEST(FileAttributesTest, AnAccessListThatCannotBeCopiedIsAnErrnoError) {
    TempDir dir;
    const auto original = dir / "a";
    writeFile(original, "original");
    const auto record = FileAttributes::capture(original);
    const auto newFile = dir / "new";
    writeFile(newFile, "new");

    try {
        record.copyAndVerify(dir / "missing", newFile);
        ADD_FAILURE() << "a missing original passed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }

    setAttribute(original, platform::fs::kAccessControlListAttribute, kNobodyMayRead);
    auto locked =
        testing_support::ScopedFileFlag::trySet(newFile, testing_support::ScopedFileFlag::Flag::immutable);
    BRIMVALER_REQUIRE_PRIVILEGE(locked != nullptr, "chattr +i");
    EXPECT_THROW(record.copyAndVerify(original, newFile), std::system_error);
}

TEST(FileAttributesTest, CaptureOfAMissingItemIsEmpty) {
    TempDir dir;
    const auto record = FileAttributes::capture(dir / "missing");
    EXPECT_FALSE(record.permissions || record.owner || record.group || record.modificationDate ||
                 record.hidden);
    EXPECT_TRUE(record.extendedAttributes.empty());
}

TEST(FileAttributesTest, HiddenFlagIsAppliedOnlyWhenKnownAndDifferent) {
    TempDir dir;
    testing_support::FakeEnvironment fake;
    platform::fs::ScopedEnvironment scope(fake);
    const auto original = dir / "a";
    const auto newFile = dir / "b";
    writeFile(original, "original");
    writeFile(newFile, "new");

    auto record = FileAttributes::capture(original);
    ASSERT_EQ(record.hidden, false);
    record.hidden.reset();
    record.apply(newFile);
    EXPECT_EQ(fake.hiddenFlagWrites(), 0);

    FileAttributes::applyHiddenFlag(false, newFile);
    EXPECT_EQ(fake.hiddenFlagWrites(), 0);

    record.hidden = true;
    record.copyAndVerify(original, newFile);
    EXPECT_EQ(fake.hiddenFlag(newFile), true);
    EXPECT_EQ(fake.hiddenFlagWrites(), 1);
}

TEST(FileAttributesTest, OnlyMarkerAndProvenanceAttributesAreLeftBehind) {
    const std::pair<std::string_view, bool> cases[] = {
        {"user.caption", true},
        {"system.posix_acl_access", true},
        {"user.com.brimvaler.pngOptimization", false},
        {"user.com.brimvaler.officeResources", false},
        {"user.com.apple.provenance", false},
        {"trusted.com.brimvaler.pngOptimization", true},
        {"user.com.brimvaler.PngOptimization", true},
    };
    for (auto [name, carried] : cases) EXPECT_EQ(FileAttributes::isCarried(name), carried) << name;
}

}  // namespace
}  // namespace zorvane
