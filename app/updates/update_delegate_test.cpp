// The updater's side of updates: the delegate's flags over the framework's reports, the install
// step handed to the quit request, and the shipped framework that only keeps its setting.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/updates/null_update_framework.h"
#include "app/updates/updater.h"
#include "tests/app_support/fake_update_framework.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

// Which of the two flags are set: "-", "downloading", "ready".
std::string flags(const UpdateDelegate& delegate) {
    // Checks the combined case first, so a delegate with both flags set reads "both" rather than
    // "downloading".
    if (delegate.isDownloading() && delegate.isReadyToInstall()) return "both";
    if (delegate.isDownloading()) return "downloading";
    if (delegate.isReadyToInstall()) return "ready";
    return "-";
}

// Each case builds a fresh delegate, replays its before reports, applies its report and compares
// the resulting flags, so no case inherits state from another.
TEST(UpdateDelegateTest, TheReportsMoveTheFlags) {
    using Report = std::function<void(UpdateDelegate&)>;
    const Report willStart = [](UpdateDelegate& d) { d.downloadWillStart(); };
    // The check sits inside the report, so every case that replays it also asserts that the
    // delegate accepts the install offer.
    const Report offered = [](UpdateDelegate& d) { EXPECT_TRUE(d.installOnQuitOffered([] {})); };
    struct Case {
        const char* name;
        std::vector<Report> before;
        Report report;
        const char* after;
    };
    // Traced: "a newer download clears ready" sets ready through the offer, then downloadWillStart
    // sets downloading and clears ready, giving "downloading"; an error ending the cycle only
    // clears downloading, so ready survives.
    const Case cases[] = {
        {"a download starts", {}, willStart, "downloading"},
        {"it finishes", {willStart}, [](UpdateDelegate& d) { d.downloadDidFinish(); }, "-"},
        {"it fails",
         {willStart},
         [](UpdateDelegate& d) { d.downloadDidFail(QStringLiteral("offline")); },
         "-"},
        {"it is cancelled", {willStart}, [](UpdateDelegate& d) { d.downloadWasCancelled(); }, "-"},
        {"the cycle ends", {willStart}, [](UpdateDelegate& d) { d.updateCycleDidFinish(std::nullopt); }, "-"},
        {"install on quit is offered", {willStart}, offered, "ready"},
        {"a cycle ending with an error keeps ready",
         {offered},
         [](UpdateDelegate& d) { d.updateCycleDidFinish(QStringLiteral("no network")); },
         "ready"},
        {"a newer download clears ready", {offered}, willStart, "downloading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateDelegate delegate;
        for (const Report& report : c.before) report(delegate);
        c.report(delegate);
        EXPECT_EQ(flags(delegate), c.after);
        // Checked in every case: no report changes the empty system-profile key list.
        EXPECT_TRUE(delegate.systemProfileKeys().empty());
    }
}

TEST(UpdateDelegateTest, AFlagAssignedItsValueNotifiesNobody) {
    UpdateDelegate delegate;
    QSignalSpy downloading(&delegate, &UpdateDelegate::isDownloadingChanged);
    QSignalSpy ready(&delegate, &UpdateDelegate::isReadyToInstallChanged);
    // On a fresh delegate this assigns false to false, which emits nothing; the first start then
    // emits once, and the second emits nothing.
    delegate.downloadDidFinish();
    delegate.downloadWillStart();
    delegate.downloadWillStart();
    EXPECT_EQ(downloading.count(), 1);
    // downloadWillStart's own setReadyToInstall(false) meets a flag that is already false, so the
    // ready spy stays at zero.
    EXPECT_EQ(ready.count(), 0);
}

TEST(UpdateDelegateTest, InstallNowHandsTheNewestStepToTheQuitRequestOnceAndRunsNothing) {
    std::vector<std::string> ran;
    std::vector<UpdateDelegate::InstallStep> handed;
    // The quit request only stores what it gets, so the test can tell handing a step over apart
    // from running it.
    UpdateDelegate delegate([&](UpdateDelegate::InstallStep step) { handed.push_back(std::move(step)); });
    delegate.installOnQuitOffered([&] { ran.push_back("older"); });
    // A newer update downloads and is offered; its download start keeps the older step.
    delegate.downloadWillStart();
    EXPECT_TRUE(delegate.hasInstallStep());
    // Replaces the older step, so only "newer" may run later.
    delegate.installOnQuitOffered([&] { ran.push_back("newer"); });

    delegate.installNow();
    EXPECT_FALSE(delegate.isReadyToInstall());
    EXPECT_TRUE(ran.empty()) << "the step ran before the quit path";
    ASSERT_EQ(handed.size(), 1u);
    // The first call emptied the kept step, so this call must not reach the quit request again.
    delegate.installNow();
    EXPECT_EQ(handed.size(), 1u) << "the second press found a step";
    // Running the handed step shows that it is the newest offer and that it runs only when the
    // quit path calls it.
    handed.front()();
    EXPECT_EQ(ran, std::vector<std::string>{"newer"});

    // Without a quit request the step is dropped; without a step only the flag clears.
    UpdateDelegate alone;
    // This step lands in the same ran list, so the size check below shows it was dropped: the one
    // entry is "newer" from above.
    alone.installOnQuitOffered([&] { ran.push_back("alone"); });
    alone.installNow();
    EXPECT_FALSE(alone.isReadyToInstall());
    EXPECT_FALSE(alone.hasInstallStep());
    EXPECT_EQ(ran.size(), 1u);
}

TEST(UpdaterTest, StartsItsFrameworkWithItsDelegate) {
    // The raw pointer is kept before ownership moves, so the test can inspect the fake after the
    // Updater owns it.
    auto framework = std::make_unique<testing_support::FakeUpdateFramework>();
    auto* fake = framework.get();
    Updater updater(std::move(framework));
    // The constructor starts the framework exactly once, with the Updater's own delegate, and the
    // controller is the framework that was passed in.
    EXPECT_EQ(fake->starts, 1);
    EXPECT_EQ(fake->started, &updater.delegate());
    EXPECT_EQ(&updater.controller(), fake);
}

TEST(NullUpdateFrameworkTest, NeverChecksAndKeepsTheSettingInTheSavedSettings) {
    testing_support::TempDir dir;
    // The settings file lives in a temporary folder, so the test writes no real settings.
    auto settings = std::make_shared<Settings>(QString::fromStdString((dir / "brimvaler.ini").string()));
    NullUpdateFramework framework(settings);
    UpdateDelegate delegate;
    framework.start(delegate);
    framework.checkForUpdates();
    EXPECT_FALSE(framework.canCheckForUpdates());
    // start and checkForUpdates do nothing here, so the delegate keeps both flags unset.
    EXPECT_EQ(flags(delegate), "-");

    // The spy is made after construction, so it counts only the changes below.
    QSignalSpy changed(&framework, &UpdateFramework::automaticallyDownloadsUpdatesChanged);
    EXPECT_FALSE(framework.automaticallyDownloadsUpdates());
    framework.setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(settings->automaticallyDownloadUpdates());
    EXPECT_EQ(changed.count(), 1);
    settings->setAutomaticallyDownloadUpdates(false);
    EXPECT_FALSE(framework.automaticallyDownloadsUpdates());
    EXPECT_EQ(changed.count(), 2) << "a change made elsewhere is told too";
}

}  // namespace
}  // namespace brimvaler
