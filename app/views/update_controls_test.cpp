// The update views' states: the chip's two looks and its click, the check buttons and the
// automatic-updates checkbox over a driven framework and over the shipped one.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/updates/null_update_framework.h"
#include "app/views/update_controls.h"
#include "tests/app_support/fake_update_framework.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using testing_support::FakeUpdateFramework;

// Each test gets its own updater over a fake framework. It keeps a raw pointer so it can drive and
// inspect the fake after the updater takes ownership.
class UpdateControlsTest : public ::testing::Test {
protected:
    UpdateControlsTest() {
        auto made = std::make_unique<FakeUpdateFramework>();
        // The pointer is taken before the move. From then on the updater owns the fake, so
        // framework is valid only while updater lives.
        framework = made.get();
        updater = std::make_unique<Updater>(std::move(made));
    }

    FakeUpdateFramework* framework = nullptr;
    std::unique_ptr<Updater> updater;
};

TEST_F(UpdateControlsTest, TheChipIsABadgeWhileDownloadingAndTheRestartButtonWhenReady) {
    int handed = 0, ran = 0;
    // handed counts the quit requests the delegate makes. ran counts runs of the install action
    // given to installOnQuitOffered.
    updater->delegate().setQuitRequest([&](UpdateDelegate::InstallStep) { ++handed; });
    UpdateStatusChipState chip;
    chip.setUpdater(updater.get());

    updater->delegate().downloadWillStart();
    EXPECT_FALSE(chip.isRestartButton());
    EXPECT_EQ(chip.title().toStdString(), "Downloading update");
    EXPECT_TRUE(chip.helpText().isEmpty());
    EXPECT_EQ(chip.foregroundOpacity(true), chip.foregroundOpacity(false)) << "the badge has no hover";
    EXPECT_EQ(chip.fillOpacity(true), 0.07);
    // A click on the badge must not request a quit.
    chip.activate();
    EXPECT_EQ(handed, 0);

    updater->delegate().installOnQuitOffered([&] { ++ran; });
    EXPECT_TRUE(chip.isRestartButton());
    EXPECT_EQ(chip.title().toStdString(), "Restart to update");
    EXPECT_EQ(chip.helpText().toStdString(), "Install the downloaded update and relaunch Brimvaler.");
    EXPECT_EQ(chip.fillOpacity(false), 0.08);
    EXPECT_EQ(chip.fillOpacity(true), 0.14);
    EXPECT_EQ(chip.foregroundOpacity(true), 0.95);
    // The restart click hands over exactly one quit request and does not run the install action
    // itself. Afterwards the chip is back to the badge look.
    chip.activate();
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(ran, 0) << "the click ran the install itself";
    EXPECT_FALSE(chip.isRestartButton());
}

TEST_F(UpdateControlsTest, TheCheckButtonsFollowTheCanCheckFlag) {
    UpdateCheckState check;
    check.setUpdater(updater.get());
    // The fake starts unable to check, and the state took that value when it connected.
    EXPECT_FALSE(check.canCheck());
    check.check();
    EXPECT_EQ(framework->checks, 0);
    // The cached flag follows only if the fake's setter emits the framework's change signal.
    framework->setCanCheck(true);
    EXPECT_TRUE(check.canCheck());
    check.check();
    EXPECT_EQ(framework->checks, 1);
    EXPECT_EQ(check.menuTitle().toStdString(), "Check for Updates\u2026");
    EXPECT_EQ(check.linkTitle().toStdString(), "Check Now");
}

TEST_F(UpdateControlsTest, TheCheckboxShowsTheStoredSettingAndStoresAChange) {
    // This is set before setUpdater, so the value arrives through the read at connect time rather
    // than through a signal.
    framework->automatic = true;
    AutomaticUpdatesState toggle;
    toggle.setUpdater(updater.get());
    EXPECT_TRUE(toggle.isOn());
    toggle.setOn(false);
    EXPECT_FALSE(framework->automatic);
    // setOn makes exactly one write through the framework.
    EXPECT_EQ(framework->writes, 1);
    framework->setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(toggle.isOn()) << "a change made elsewhere is shown";
}

TEST_F(UpdateControlsTest, TheControlsAreOfferedWhileTheFrameworkHasAChannelAndFollowTheirUpdater) {
    UpdateCheckState check;
    // Without setUpdater the state follows Updater::shared(), whose framework reports no update
    // channel in this test.
    EXPECT_FALSE(check.offered()) << "the shipped updater has no channel";
    check.setUpdater(updater.get());
    EXPECT_TRUE(check.offered());
    framework->channel = false;
    // offered is read from the framework on every call. The round trip through null makes start()
    // run again and emit changed, because setting the same pointer would return early.
    check.setUpdater(nullptr);
    check.setUpdater(updater.get());
    EXPECT_FALSE(check.offered());
}

// Over the null framework, the automatic setting lives in a settings file in a temporary folder.
// The toggle reads the stored true, and setOn writes false back to that file.
TEST(NullFrameworkControlsTest, NothingCanBeCheckedAndTheToggleKeepsTheSettings) {
    testing_support::TempDir dir;
    auto settings = std::make_shared<Settings>(QString::fromStdString((dir / "brimvaler.ini").string()));
    settings->setAutomaticallyDownloadUpdates(true);
    Updater updater(std::make_unique<NullUpdateFramework>(settings));
    UpdateCheckState check;
    check.setUpdater(&updater);
    AutomaticUpdatesState toggle;
    toggle.setUpdater(&updater);
    EXPECT_FALSE(check.canCheck());
    EXPECT_FALSE(check.offered()) << "no channel: the windows leave the controls out";
    EXPECT_FALSE(toggle.offered());
    EXPECT_TRUE(toggle.isOn());
    toggle.setOn(false);
    EXPECT_FALSE(settings->automaticallyDownloadUpdates());
}

}  // namespace
}  // namespace brimvaler
