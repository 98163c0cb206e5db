// The drop target's delegate: which dragged locations count as files, the targeting it sets and
// clears, and the one later call with the dropped files.

#include "app/views/file_drop_delegate.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <string>
#include <vector>

namespace brimvaler {
namespace {

using Path = std::filesystem::path;

// Each case pairs dragged locations with the paths expected back, in drag order and not sorted;
// the second check holds that a drop is valid exactly when at least one path comes out, so every
// case tests both together.
TEST(LocalFilePaths, KeepsTheLocalFilesInOrderAsAbsolutePaths) {
    struct Case {
        const char* name;
        std::vector<const char*> urls;
        std::vector<Path> paths;
    };
    const std::vector<Case> cases{
        {"files in drag order",
         {"file:///b/two.png", "file:///a/one.png", "file:///c/three.png"},
         {"/b/two.png", "/a/one.png", "/c/three.png"}},
        {"trash and network locations left out",
         {"sftp://host/home/me/a.png", "file:///tmp/a.png", "trash:/0-a.png"},
         {"/tmp/a.png"}},
        {"a folder as itself, without its slash", {"file:///home/me/Pictures/"}, {"/home/me/Pictures"}},
        {"escaped names decoded",
         {"file:///tmp/holiday%20photo%20%E2%9C%93.png"},
         {"/tmp/holiday photo ✓.png"}},
        {"localhost is this computer", {"file://localhost/tmp/a.png"}, {"/tmp/a.png"}},
        {"another host's file is not one here", {"file://server/share/a.png"}, {}},
        {"web links are no files", {"https://example.org/a.png"}, {}},
        {"a relative file location names nothing", {"file:a.png"}, {}},
        {"the root folder", {"file:///"}, {"/"}},
    };
    for (const Case& c : cases) {
        QList<QUrl> urls;
        for (const char* url : c.urls) urls << QUrl(QString::fromUtf8(url));
        EXPECT_EQ(localFilePaths(urls), c.paths) << c.name;
        // Runs on the same list as the line above, so an empty expected list must mean a rejected
        // drop.
        EXPECT_EQ(FileDropDelegate::validateDrop(urls), !c.paths.empty()) << c.name;
    }
}

// The three callbacks record into the fixture's fields. The delegate is declared after `context`
// and the records, so it is destroyed before any of them and its callbacks never outlive what they
// write to.
class FileDropDelegateTest : public ::testing::Test {
protected:
    QObject context;
    bool isTargeted = false;
    std::optional<QPointF> location;
    std::vector<std::vector<Path>> drops;
    // In order: the targeting flag, the drop's location (nullopt once cleared), and the dropped
    // files.
    FileDropDelegate delegate{{[this](bool targeted) { isTargeted = targeted; },
                               [this](std::optional<QPointF> at) { location = at; },
                               [this](std::vector<Path> files) { drops.push_back(std::move(files)); }},
                              &context};
};

// Entering and moving both set the flag and the point; leaving resets the flag and empties the
// optional, not just the point.
TEST_F(FileDropDelegateTest, EnteringTargetsMovingFollowsAndLeavingClearsBoth) {
    delegate.dropEntered(QPointF(10, 20));
    EXPECT_TRUE(isTargeted);
    EXPECT_EQ(location, QPointF(10, 20));
    delegate.dropUpdated(QPointF(30, 40));
    EXPECT_TRUE(isTargeted);
    EXPECT_EQ(location, QPointF(30, 40));
    delegate.dropExited();
    EXPECT_FALSE(isTargeted);
    EXPECT_FALSE(location);
}

// The trash location is filtered out, the folder `/tmp/c` is kept, and `performDrop` still returns
// true because at least one file remains.
TEST_F(FileDropDelegateTest, ADropClearsTheTargetingAndHandsTheFilesOnOnceAfterItReturns) {
    delegate.dropEntered(QPointF(10, 20));
    ASSERT_TRUE(
        delegate.performDrop({QUrl("file:///tmp/a.png"), QUrl("trash:/0-b.png"), QUrl("file:///tmp/c")}));
    EXPECT_FALSE(isTargeted);
    EXPECT_FALSE(location);
    // Targeting is already cleared at this point, yet no files have been delivered, so delivery
    // must be queued behind the drop.
    EXPECT_TRUE(drops.empty()) << "called inside the drop";
    // The queued delivery runs on this turn of the event loop.
    QCoreApplication::processEvents();
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], (std::vector<Path>{"/tmp/a.png", "/tmp/c"}));
    // A second turn delivers nothing, so the delivery is queued once and not repeated.
    QCoreApplication::processEvents();
    EXPECT_EQ(drops.size(), 1u);
}

// A drop with no local file returns false and still clears the targeting that entering set; an
// empty list is rejected as well, and neither queues a call.
TEST_F(FileDropDelegateTest, ADropWithoutAFileClearsTheTargetingAndCallsNothing) {
    delegate.dropEntered(QPointF(10, 20));
    EXPECT_FALSE(delegate.performDrop({QUrl("sftp://host/a.png")}));
    EXPECT_FALSE(isTargeted);
    EXPECT_FALSE(location);
    EXPECT_FALSE(delegate.performDrop({}));
    QCoreApplication::processEvents();
    EXPECT_TRUE(drops.empty());
}

// The context object passed to the delegate scopes the queued delivery.
TEST(FileDropDelegate, AContextGoneBeforeTheCallDropsIt) {
    int calls = 0;
    auto context = std::make_unique<QObject>();
    FileDropDelegate delegate(
        {[](bool) {}, [](std::optional<QPointF>) {}, [&](std::vector<Path>) { ++calls; }}, context.get());
    ASSERT_TRUE(delegate.performDrop({QUrl("file:///tmp/a.png")}));
    // Destroying the context after the drop but before the event loop runs leaves `calls` at zero,
    // so the pending delivery is discarded with it.
    context.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace brimvaler
