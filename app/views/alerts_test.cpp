// The two alerts' words and buttons, worded by the held-back drop's own mode, and their answers
// reaching the window model.

#include "app/views/alerts.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/scripted_model.h"

namespace brimvaler {
namespace {

using PendingDrop = CompressionModel::PendingDrop;
using Path = std::filesystem::path;
using Action = AlertButton::Action;

std::vector<Path> files(int count, const char* stem) {
    std::vector<Path> made;
    for (int i = 0; i < count; ++i) made.push_back("/drop/" + std::string(stem) + std::to_string(i) + ".png");
    return made;
}

// A drop of local files and placeholders; the placeholders come first.
PendingDrop drop(AppMode mode, int placeholders, int local, std::int64_t cloudBytes = 0,
                 std::optional<std::int64_t> freeBytes = std::nullopt, bool inICloud = false) {
    PendingDrop made;
    made.id = QUuid::createUuid();
    made.mode = mode;
    made.cloudFiles = files(placeholders, "cloud");
    made.files = made.cloudFiles;
    for (const Path& file : files(local, "local")) made.files.push_back(file);
    made.cloudBytes = cloudBytes;
    made.freeBytes = freeBytes;
    made.inICloud = inICloud;
    return made;
}

std::vector<std::string> titles(const std::vector<AlertButton>& buttons) {
    std::vector<std::string> texts;
    for (const AlertButton& button : buttons) texts.push_back(button.title.toStdString());
    return texts;
}

TEST(AlertTexts, PendingDrops) {
    struct Case {
        const char* name;
        PendingDrop drop;
        std::string title;
        std::string message;
        std::vector<std::string> buttons;
    };
    const std::vector<Case> cases{
        {"a large folder to compress",
         drop(AppMode::compress, 0, 201),
         "Compress everything in that folder?",
         "201 files will be replaced with compressed versions. The originals go to the Trash.",
         {"Compress 201 Files", "Cancel"}},
        {"a large folder to convert",
         drop(AppMode::convert, 0, 201),
         "Add everything in that folder?",
         "201 convertible files found. Originals won't be changed.",
         {"Add 201 Files", "Cancel"}},
        {"one placeholder among local files",
         drop(AppMode::compress, 1, 2, 1'500'000),
         "Download this file from the cloud?",
         "It takes 1.5 MB and isn't on this computer yet.",
         {"Download and Compress", "Skip Cloud Files", "Cancel"}},
        {"only placeholders: nothing to skip to",
         drop(AppMode::convert, 3, 0, 42'000'000'000),
         "Download 3 files from the cloud?",
         "They take 42.0 GB and aren't on this computer yet.",
         {"Download and Add", "Cancel"}},
        {"a cloud drive's placeholders read as the cloud's",
         drop(AppMode::compress, 1, 1, 999, std::nullopt, true),
         "Download this file from the cloud?",
         "It takes 999 bytes and isn't on this computer yet.",
         {"Download and Compress", "Skip Cloud Files", "Cancel"}},
        {"one that does not fit",
         drop(AppMode::compress, 1, 0, 2'000'000, 1'000'000),
         "Download this file from the cloud?",
         "It takes 2.0 MB, and this computer has only 1.0 MB free.",
         {"Download and Compress", "Cancel"}},
        {"many that do not fit, with no space at all",
         drop(AppMode::convert, 25, 5, 3'000'000'000, 0),
         "Download 25 files from the cloud?",
         "They take 3.0 GB, and this computer has only Zero bytes free.",
         {"Download and Add", "Skip Cloud Files", "Cancel"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AlertTexts::pendingDropTitle(c.drop).toStdString(), c.title) << c.name;
        EXPECT_EQ(AlertTexts::pendingDropMessage(c.drop).toStdString(), c.message) << c.name;
        const auto buttons = AlertTexts::pendingDropActions(c.drop);
        EXPECT_EQ(titles(buttons), c.buttons) << c.name;
        // The first accepts, the last cancels, a middle one skips the placeholders.
        EXPECT_EQ(buttons.front().action, Action::acceptPendingDrop) << c.name;
        EXPECT_EQ(buttons.back().action, Action::dismissPendingDrop) << c.name;
        if (buttons.size() == 3) {
            EXPECT_EQ(buttons[1].action, Action::skipCloudFiles) << c.name;
        }
    }
    EXPECT_EQ(AlertTexts::revertFailureTitle().toStdString(), "Couldn't Restore the Original");
}

class AlertsStateTest : public ::testing::Test, protected testing_support::ScriptedModel {
protected:
    CompressionModelProbe probe{model};
    AlertsState alerts;

    void SetUp() override { alerts.setModel(&model); }
};

TEST_F(AlertsStateTest, TheAlertFollowsTheDropsOwnModeAfterTheWindowSwitched) {
    EXPECT_FALSE(alerts.showsPendingDrop());
    EXPECT_TRUE(alerts.pendingDropTitle().isEmpty());
    QSignalSpy changed(&alerts, &AlertsState::pendingDropChanged);
    probe.setPendingDrop(drop(AppMode::convert, 0, 300));
    EXPECT_EQ(changed.count(), 1);
    model.setMode(AppMode::compress);
    EXPECT_TRUE(alerts.showsPendingDrop());
    EXPECT_EQ(alerts.pendingDropTitle().toStdString(), "Add everything in that folder?");
    EXPECT_EQ(alerts.pendingDropButtons(), (QStringList{"Add 300 Files", "Cancel"}));
}

TEST_F(AlertsStateTest, EachButtonReachesItsAnswer) {
    // Accept: every file, in the drop's mode.
    probe.setPendingDrop(drop(AppMode::compress, 1, 2, 10));
    alerts.pressPendingDropButton(0);
    EXPECT_FALSE(model.pendingDrop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->callCount() == 1; }, 30000));
    EXPECT_EQ(service->calls()[0].urls.size(), 3u);

    // Skip: only the files on the disk.
    probe.setPendingDrop(drop(AppMode::compress, 1, 2, 10));
    alerts.pressPendingDropButton(1);
    EXPECT_FALSE(model.pendingDrop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->callCount() == 2; }, 30000));
    EXPECT_EQ(service->calls()[1].urls, files(2, "local"));

    // Cancel: nothing, and the held targets go too.
    PendingDrop held = drop(AppMode::compress, 1, 2, 10);
    probe.setPendingDrop(held);
    alerts.pressPendingDropButton(2);
    EXPECT_FALSE(model.pendingDrop());
    EXPECT_TRUE(probe.pendingTargets().empty());

    // The alert closed by the system: the drop is discarded.
    probe.setPendingDrop(held);
    alerts.pendingDropAlertClosed();
    EXPECT_FALSE(model.pendingDrop());
    alerts.pressPendingDropButton(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(service->callCount(), 2u) << "a button without a drop does nothing";
}

TEST_F(AlertsStateTest, OkClearsTheRevertFailureAndALaterOneShowsAgain) {
    EXPECT_FALSE(alerts.showsRevertFailure());
    probe.setRevertFailure(QStringLiteral("The original of a.png is no longer in the Trash."));
    EXPECT_TRUE(alerts.showsRevertFailure());
    EXPECT_EQ(alerts.revertFailureMessage().toStdString(),
              "The original of a.png is no longer in the Trash.");
    EXPECT_EQ(alerts.okTitle().toStdString(), "OK");
    alerts.dismissRevertFailure();
    EXPECT_FALSE(model.revertFailure());
    EXPECT_FALSE(alerts.showsRevertFailure());
    probe.setRevertFailure(QStringLiteral("2 originals couldn't be restored."));
    EXPECT_EQ(alerts.revertFailureMessage().toStdString(), "2 originals couldn't be restored.");
}

}  // namespace
}  // namespace brimvaler
