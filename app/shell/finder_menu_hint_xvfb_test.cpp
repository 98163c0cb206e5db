// The file manager menu's hint in the real main window on an X server of its own: where it sits,
// its two wordings, when the menu's state is read, its buttons, and its screens.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>

#include <memory>

#include "app/views/file_manager_integration.h"
#include "app/views/finder_menu_hint.h"
#include "tests/app_support/fake_file_manager_integration.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"

namespace brimvaler {
namespace {

using testing_support::MainWindowHarness;
using testing_support::waitFor;

using FakeIntegration = testing_support::FakeFileManagerIntegration;

// Puts the fixture's fake into the shell, so a test can flip its enabled flag and count its reads
// and settings openings.
BrimvalerApp::Shell shellWith(std::shared_ptr<FakeIntegration> integration) {
    BrimvalerApp::Shell shell;
    shell.fileManagerIntegration = std::move(integration);
    return shell;
}

// The desktop's word that the application came to the front.
void becomeActive() {
    // Emitting the state signal directly makes the window read the menu state again; changing the
    // fake alone is not noticed.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
}

// Fixture over the real main window. `integration` is declared before `harness`, so it is built
// first and `shellWith(integration)` gets the live fake, which tests then change and inspect.
class FinderMenuHintWindowTest : public ::testing::Test {
protected:
    // Dark unless a subclass passes another scheme, as the light fixture does.
    explicit FinderMenuHintWindowTest(ColorScheme scheme = ColorScheme::dark)
        : harness(scheme, nullptr, shellWith(integration)) {}

    // The hint while it is placed, else none.
    QQuickItem* hint() {
        return harness.window().contentItem()->findChild<QQuickItem*>(QStringLiteral("finderMenuHint"));
    }
    bool fullyShown() {
        QQuickItem* item = hint();
        // Visible, fully opaque and at its full height of 41, so a hint still sliding or fading in
        // fails and `waitFor` tries again.
        return item && item->isVisible() && item->opacity() == 1.0 && item->height() == 41;
    }
    bool fullyHidden() {
        QQuickItem* item = hint();
        // Either no item at all, or an invisible one collapsed to height 0.
        return !item || (!item->isVisible() && item->height() == 0);
    }
    QString text() { return harness.item("finderMenuHintText")->property("text").toString(); }
    void click(const char* objectName) {
        QQuickItem* item = harness.item(objectName);
        // Clicks at the item's centre in window coordinates, so the press goes through the
        // window's own input handling.
        QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, harness.centreOf(item).toPoint());
    }

    std::shared_ptr<FakeIntegration> integration = std::make_shared<FakeIntegration>();
    MainWindowHarness harness;
};

TEST_F(FinderMenuHintWindowTest, OffItSitsAboveTheBottomBarAndFollowsTheMode) {
    ASSERT_TRUE(waitFor([&] { return fullyShown(); }));
    EXPECT_EQ(text().toStdString(), "Compress right from the file manager’s right-click menu");
    QQuickItem* bar = harness.item("bottomBar");
    const QPointF hintBottom = hint()->mapToScene(QPointF(0, hint()->height()));
    // The hint's bottom edge should sit at the bar's top plus one pixel, within 1.5 pixels either
    // way.
    EXPECT_NEAR(hintBottom.y(), bar->mapToScene(QPointF(0, 0)).y() + 1, 1.5) << "directly above the bar";
    // Outside the drop target.
    QQuickItem* target = harness.item("dropTarget");
    // The drop target's bottom edge is at or above the hint's top edge, so they do not overlap.
    EXPECT_LE(target->mapToScene(QPointF(0, target->height())).y(), hint()->mapToScene(QPointF(0, 0)).y());
    EXPECT_EQ(harness.item("finderMenuHintTurnOn")->property("text").toString().toStdString(), "Turn On…");
    harness.capture(QStringLiteral("hint-compress-dark"));

    // Taken before the wording changes, so the switch to the longer convert text can be shown not
    // to move the button.
    const QPointF buttonBefore = harness.centreOf(harness.item("finderMenuHintTurnOn"));
    harness.model().setMode(AppMode::convert);
    // Waits on the wording, not on visibility, since the hint stays shown through the change.
    ASSERT_TRUE(waitFor([&] { return text().startsWith(QStringLiteral("Convert")); }));
    EXPECT_EQ(text().toStdString(), "Convert right from the file manager’s right-click menu");
    EXPECT_TRUE(fullyShown());
    EXPECT_EQ(harness.centreOf(harness.item("finderMenuHintTurnOn")), buttonBefore) << "the buttons stay put";
}

TEST_F(FinderMenuHintWindowTest, TheMenuStateIsReadAgainWhenTheApplicationBecomesActive) {
    ASSERT_TRUE(waitFor([&] { return fullyShown(); }));
    integration->enabled = true;
    // The flag alone changes nothing: after 100 ms the hint must still be shown.
    QTest::qWait(100);
    EXPECT_TRUE(fullyShown()) << "no polling";
    becomeActive();
    ASSERT_TRUE(waitFor([&] { return fullyHidden(); }));
    QQuickItem* bar = harness.item("bottomBar");
    // The drop zone's bottom plus a 16 pixel margin should meet the bar's top plus one, within 1.5
    // pixels, once the hint has gone.
    EXPECT_NEAR(harness.item("dropZone")->mapToScene(QPointF(0, harness.item("dropZone")->height())).y() + 16,
                bar->mapToScene(QPointF(0, 0)).y() + 1, 1.5)
        << "the main area takes the room back";

    integration->enabled = false;
    becomeActive();
    ASSERT_TRUE(waitFor([&] { return fullyShown(); }));
    // Hiding because the menu was on is not a dismissal, so the setting stays false and the hint
    // can return.
    EXPECT_FALSE(harness.settings().finderMenuHintDismissed());
}

TEST_F(FinderMenuHintWindowTest, CloseHidesItForGoodAndTurnOnOpensTheSettingsOnce) {
    ASSERT_TRUE(waitFor([&] { return fullyShown(); }));
    click("finderMenuHintTurnOn");
    EXPECT_EQ(integration->settingsOpened, 1);
    EXPECT_EQ(integration->openedOver, &harness.window()) << "the box is not placed over the window";
    // Turn On opens the settings once, over the main window, and leaves the hint shown; only a
    // later read may hide it.
    EXPECT_TRUE(fullyShown()) << "it stays until the state is read again";

    click("finderMenuHintClose");
    // The dismissal is stored at once, before the hint has finished hiding.
    EXPECT_TRUE(harness.settings().finderMenuHintDismissed());
    ASSERT_TRUE(waitFor([&] { return fullyHidden(); }));
    becomeActive();
    // Time for a transition in to start, which would show if reactivation ignored the dismissal.
    QTest::qWait(400);
    EXPECT_TRUE(fullyHidden());
    // Still one: Close did not open the settings.
    EXPECT_EQ(integration->settingsOpened, 1);
}

TEST_F(FinderMenuHintWindowTest, ItIsAbsentWhileRowsShowAndPlacedAnewAfter) {
    ASSERT_TRUE(waitFor([&] { return fullyShown(); }));
    harness.model().setMode(AppMode::convert);
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "a.png", "not read");
    harness.model().addFilesToConvert({dir / "a.png"});
    ASSERT_TRUE(waitFor([&] { return !harness.model().rows().empty(); }));
    ASSERT_TRUE(waitFor([&] { return hint() == nullptr; }));
    // Gone for good, not only unparented.
    QTest::qWait(50);
    // Counted only after the hint is destroyed and the extra wait, so any read from its removal is
    // already included.
    const int readsBefore = integration->reads;
    becomeActive();
    EXPECT_EQ(integration->reads, readsBefore) << "no reads while absent";

    // Removing the only row brings the hint back, and placing it reads the state exactly once.
    harness.model().removeRows({harness.model().rows()[0].id});
    ASSERT_TRUE(waitFor([&] { return fullyShown(); }));
    EXPECT_EQ(integration->reads, readsBefore + 1) << "a fresh read on placement";
}

class FinderMenuHintLightWindowTest : public FinderMenuHintWindowTest {
protected:
    // The same checks with the light scheme.
    FinderMenuHintLightWindowTest() : FinderMenuHintWindowTest(ColorScheme::light) {}
};

TEST_F(FinderMenuHintLightWindowTest, TheConvertWordingInTheLight) {
    harness.model().setMode(AppMode::convert);
    ASSERT_TRUE(waitFor([&] { return fullyShown() && text().startsWith(QStringLiteral("Convert")); }));
    // The mode's own transitions (the picker, the drop label, the level picker) settle first.
    QTest::qWait(1500);
    harness.capture(QStringLiteral("hint-convert-light"));
}

}  // namespace
}  // namespace brimvaler
