// The real main window's bottom bar on an X server of its own: its buttons reach the model, the
// level menu answers keys and the pointer, the update chip and the signature, and the bar's screens.

#include <gtest/gtest.h>

#include <QTest>

#include <functional>
#include <memory>
#include <vector>

#include "app/updates/updater.h"
#include "app/views/bottom_bar.h"
#include "app/views/level_menu.h"
#include "app/views/palette.h"
#include "app/views/signature.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"

namespace brimvaler {
namespace {

using testing_support::MainWindowHarness;
using testing_support::ScriptedCompressionService;
using zorvane::CompressionLevel;
using zorvane::CompressionOutcome;
using Result = CompressionOutcome::Result;
using Path = std::filesystem::path;

using testing_support::waitFor;

// Runs the real main window through MainWindowHarness. The ScriptedCompressionService is shared
// with the harness, so tests can hold its calls, count them, read the level of each and check for
// cancellation, while the window's items are found by object name. The default scheme is dark, and
// the default script is empty.
class BottomBarWindowTest : public ::testing::Test {
protected:
    // Subclasses pass a colour scheme and a script that maps each file path to the outcome the
    // service returns.
    explicit BottomBarWindowTest(ColorScheme scheme = ColorScheme::dark,
                                 ScriptedCompressionService::Script script = {})
        : service(std::make_shared<ScriptedCompressionService>(std::move(script))),
          harness(scheme, service) {}

    // Creates the file under the fixture's temp folder so the model is handed a path that exists;
    // its content is never checked here.
    Path file(const std::string& name) {
        const Path path = dir / name;
        testing_support::writeFile(path, "not read by the stand-in");
        return path;
    }
    // Waits until the item is visible and laid out with a width, since a click at the centre of an
    // item not yet laid out lands elsewhere. If the wait fails, the click is skipped and the test
    // is marked failed.
    void click(const char* objectName) {
        QQuickItem* item = harness.item(objectName);
        ASSERT_TRUE(waitFor([&] { return item->isVisible() && item->width() > 0; })) << objectName;
        QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, harness.centreOf(item).toPoint());
    }
    bool shows(const char* objectName) {
        QQuickItem* item = harness.item(objectName);
        return item->isVisible() && item->width() > 0;
    }
    QString textOf(const char* objectName) { return harness.item(objectName)->property("text").toString(); }
    // Compresses the files with the service's answers and waits for the results.
    void compressAndFinish(const std::vector<Path>& files) {
        harness.model().addFilesToCompress(files);
        // Waiting on the row count and on the model being idle is not enough on its own; the last
        // row's outcome is checked too, so the wait ends only once results are in.
        ASSERT_TRUE(waitFor([&] {
            return harness.model().rows().size() == files.size() && !harness.model().isWorking() &&
                   harness.model().rows().back().outcome;
        }));
    }
    LevelMenuState* menuState() {
        return harness.window().contentItem()->findChild<LevelMenuState*>(QStringLiteral("levelMenuState"));
    }
    // This can be null before the menu exists, which is why openMenu checks it before asking for
    // focus.
    QQuickItem* menu() {
        return harness.window().contentItem()->findChild<QQuickItem*>(QStringLiteral("levelMenu"));
    }
    // Opens the menu with the picker and waits until it has come in and holds the keys.
    void openMenu() {
        // The open flag changes at once, but the menu layer fades in. The wait for full presence
        // and active focus makes sure the following key presses go to the menu and that
        // screenshots show it complete.
        click("levelPicker");
        ASSERT_TRUE(harness.state().isLevelMenuOpen());
        ASSERT_TRUE(waitFor([&] {
            return menu() && menu()->hasActiveFocus() &&
                   harness.item("levelMenuLayer")->property("presence").toDouble() == 1.0;
        }));
    }
    // The key goes to the window and from there to the item holding active focus, which is the
    // menu once openMenu has returned.
    void key(Qt::Key key) { QTest::keyClick(&harness.window(), key); }
    SignatureState& signatureState() {
        auto* found =
            harness.window().contentItem()->findChild<SignatureState*>(QStringLiteral("signatureState"));
        // This throws instead of using ASSERT, because gtest's fatal assertions cannot be used in
        // a function that returns a reference.
        if (!found) throw std::runtime_error("no signature");
        return *found;
    }

    // Declaration order matters: members are built in this order, so `service` exists when the
    // constructor hands it to `harness`, and `harness` is destroyed before the temp folder is
    // removed.
    testing_support::TempDir dir;
    std::shared_ptr<ScriptedCompressionService> service;
    MainWindowHarness harness;
};

TEST_F(BottomBarWindowTest, StopReachesTheModelsStopOfTheMode) {
    // Held calls stay pending, so the model is still working when Stop is clicked; the wait for
    // one call makes sure compression has started.
    service->holdCalls();
    harness.model().addFilesToCompress({file("a.png")});
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    click("stopButton");
    // Checked right after the click with no wait: stopping takes effect at once, cancels the
    // pending call and marks the row cancelled.
    EXPECT_FALSE(harness.model().isWorking());
    EXPECT_TRUE(service->wasCancelled(0));
    EXPECT_EQ(harness.model().rows()[0].outcome->result.kind(), Result::Case::cancelled);
}

TEST_F(BottomBarWindowTest, ClearEmptiesTheList) {
    ASSERT_NO_FATAL_FAILURE(compressAndFinish({file("a.png")}));
    click("clearButton");
    EXPECT_TRUE(harness.model().rows().empty());
}

TEST_F(BottomBarWindowTest, TheClearSelectionButtonRemovesTheSelectedRowsAndEmptiesTheSelection) {
    ASSERT_NO_FATAL_FAILURE(compressAndFinish({file("a.png"), file("b.png")}));
    const QUuid first = harness.model().rows()[0].id;
    // The Clear button for the selection appears only while there is a selection; afterwards the
    // one remaining row must be the unselected one.
    harness.state().setSelection({first});
    ASSERT_TRUE(waitFor([&] { return shows("clearSelectionButton"); }));
    EXPECT_EQ(textOf("clearSelectionButton").toStdString(), "Clear");
    click("clearSelectionButton");
    EXPECT_TRUE(harness.state().selection().empty());
    ASSERT_EQ(harness.model().rows().size(), 1u);
    EXPECT_NE(harness.model().rows()[0].id, first);
}

class RecompressWindowTest : public BottomBarWindowTest {
protected:
    // Every file compresses from 1000 to 600, so the first run finishes with a result that can be
    // run again.
    RecompressWindowTest()
        : BottomBarWindowTest(ColorScheme::dark, [](const Path& url) {
              return CompressionOutcome::withResult(url, Result::compressed(1000, 600));
          }) {}
};

TEST_F(RecompressWindowTest, RecompressAtHardRunsTheFilesAgainAtHard) {
    ASSERT_NO_FATAL_FAILURE(compressAndFinish({file("a.png")}));
    EXPECT_FALSE(shows("recompressButton")) << "nothing is harder than optimal";
    harness.model().setLevel(CompressionLevel::hard);
    ASSERT_TRUE(waitFor([&] { return shows("recompressButton"); }));
    EXPECT_EQ(textOf("recompressButton").toStdString(), "Recompress at Hard");
    click("recompressButton");
    // Two calls: the first compression and the rerun, and the rerun carries the new level.
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    EXPECT_EQ(service->calls()[1].level, CompressionLevel::hard);
}

TEST_F(BottomBarWindowTest, TheLevelMenuAnswersTheKeys) {
    ASSERT_NO_FATAL_FAILURE(openMenu());
    // The highlight stays within rows 0 and 1: Up at row 0 and Down at row 1 change nothing, and
    // Return commits row 1, the hard level, which also closes the menu and saves "hard" in the
    // settings.
    EXPECT_EQ(menuState()->highlightedRow(), 0) << "it opens on the current level";
    key(Qt::Key_Up);
    EXPECT_EQ(menuState()->highlightedRow(), 0);
    key(Qt::Key_Down);
    EXPECT_EQ(menuState()->highlightedRow(), 1);
    key(Qt::Key_Down);
    EXPECT_EQ(menuState()->highlightedRow(), 1);
    key(Qt::Key_Return);
    EXPECT_EQ(harness.model().level(), CompressionLevel::hard);
    EXPECT_FALSE(harness.state().isLevelMenuOpen());
    EXPECT_EQ(harness.settings().compressionLevel(), QStringLiteral("hard"));

    // Now at hard: the pointer over hard, then Up, gives optimal; Escape changes nothing.
    ASSERT_NO_FATAL_FAILURE(openMenu());
    // The menu reopens on the level now in use, hard at row 1; the pointer over that row keeps the
    // highlight, and Up moves it to row 0.
    EXPECT_EQ(menuState()->highlightedRow(), 1);
    QTest::mouseMove(&harness.window(), harness.centreOf(harness.item("levelMenuRow-1")).toPoint());
    ASSERT_TRUE(waitFor([&] { return menuState()->highlightedRow() == 1; }));
    key(Qt::Key_Up);
    EXPECT_EQ(menuState()->highlightedRow(), 0);
    // Leaving the menu keeps the highlight.
    QTest::mouseMove(&harness.window(), QPoint(400, 200));
    // Lets the pointer move be handled before the highlight is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(menuState()->highlightedRow(), 0);
    // Escape closes the menu without applying the highlighted row, so the level stays hard.
    key(Qt::Key_Escape);
    EXPECT_FALSE(harness.state().isLevelMenuOpen());
    EXPECT_EQ(harness.model().level(), CompressionLevel::hard);
}

TEST_F(BottomBarWindowTest, AClickOnARowChoosesItAndSavesTheLevel) {
    ASSERT_NO_FATAL_FAILURE(openMenu());
    click("levelMenuRow-1");
    EXPECT_EQ(harness.model().level(), CompressionLevel::hard);
    EXPECT_FALSE(harness.state().isLevelMenuOpen());
    EXPECT_EQ(harness.settings().compressionLevel(), QStringLiteral("hard"));
}

TEST_F(BottomBarWindowTest, AClickOutsideTheMenuClosesItAndReachesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(openMenu());
    // Over the drop zone, which would take the click as a choose.
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, QPoint(240, 300));
    EXPECT_FALSE(harness.state().isLevelMenuOpen());
    EXPECT_FALSE(harness.state().fieldMotion().pressDate) << "the click reached the drop zone";
}

TEST_F(BottomBarWindowTest, SwitchingToConvertClosesTheMenuAndBackLeavesItClosed) {
    ASSERT_NO_FATAL_FAILURE(openMenu());
    harness.model().setMode(AppMode::convert);
    EXPECT_FALSE(harness.state().isLevelMenuOpen());
    // The flag closes at once, but the layer hides only after its fade, hence the wait here; on
    // the way back to compress mode nothing reopens it, so no wait is needed.
    ASSERT_TRUE(waitFor([&] { return !harness.item("levelMenuLayer")->isVisible(); }));
    EXPECT_FALSE(shows("levelPicker")) << "convert mode has no level picker";
    harness.model().setMode(AppMode::compress);
    EXPECT_FALSE(harness.state().isLevelMenuOpen());
    EXPECT_FALSE(harness.item("levelMenuLayer")->isVisible());
}

TEST_F(BottomBarWindowTest, WithALightLevelNoDotShowsAndReturnKeepsLight) {
    harness.model().setLevel(CompressionLevel::light);
    ASSERT_NO_FATAL_FAILURE(openMenu());
    // Light is not one of the menu's rows, so neither row's dot is shown, and Return leaves the
    // level at light rather than choosing a highlighted row.
    EXPECT_EQ(harness.item("levelMenuDot-0")->opacity(), 0.0);
    EXPECT_EQ(harness.item("levelMenuDot-1")->opacity(), 0.0);
    key(Qt::Key_Return);
    EXPECT_EQ(harness.model().level(), CompressionLevel::light);
    EXPECT_FALSE(harness.state().isLevelMenuOpen());
}

TEST_F(BottomBarWindowTest, TheUpdateChipIsAnInertBadgeWhileDownloadingAndHandsTheStepOnWhenReady) {
    // The update delegate belongs to the shared Updater, which outlives this test, so its quit
    // request is cleared at the end.
    UpdateDelegate& delegate = Updater::shared().delegate();
    std::vector<UpdateDelegate::InstallStep> handed;
    delegate.setQuitRequest([&](UpdateDelegate::InstallStep step) { handed.push_back(std::move(step)); });
    EXPECT_FALSE(shows("updateStatusChip"));

    delegate.downloadWillStart();
    // While a download runs, the chip replaces the signature and is not a restart button; a click
    // on it leaves the download running.
    ASSERT_TRUE(waitFor([&] { return shows("updateStatusChip") && !shows("signature"); }));
    EXPECT_FALSE(harness.item("updateStatusChip")->property("isRestartButton").toBool());
    click("updateStatusChip");
    EXPECT_TRUE(delegate.isDownloading());

    int ran = 0;
    // An install offered on quit turns the chip into a restart button. A click hands exactly one
    // install step to the quit request without running the offered callback, the delegate stops
    // being ready to install, and the chip goes away.
    delegate.installOnQuitOffered([&] { ++ran; });
    ASSERT_TRUE(harness.item("updateStatusChip")->property("isRestartButton").toBool());
    click("updateStatusChip");
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(delegate.isReadyToInstall());
    ASSERT_TRUE(waitFor([&] { return !shows("updateStatusChip"); }));
    delegate.setQuitRequest({});
}

TEST_F(BottomBarWindowTest, TheSignatureOpensTheMakersPageOnceAndIsAbsentWithoutAHost) {
    // Without a host the signature stays hidden and its slot takes no width.
    EXPECT_FALSE(shows("signature")) << "the default build has no host";
    EXPECT_EQ(harness.item("idleSlot")->width(), 0.0);

    std::vector<QUrl> opened;
    // The opener is swapped for a recorder so that the click opens nothing real; the one URL
    // recorded is built from the host with a ref query.
    signatureState().setOpener([&](const QUrl& url) { opened.push_back(url); });
    signatureState().setHost(QStringLiteral("example.org"));
    ASSERT_TRUE(waitFor([&] { return shows("signature"); }));
    EXPECT_EQ(harness.item("signature")->height(), 13);
    EXPECT_EQ(signatureState().helpText().toStdString(), "example.org");
    click("signature");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), "https://example.org/?ref=brimvaler");
}

// The bar's screens, for a person to look at.
class BarScreens : public BottomBarWindowTest {
protected:
    // Only files named "ok.png" compress; every other file fails because its source changed, which
    // yields the failure summary.
    explicit BarScreens(ColorScheme scheme = ColorScheme::dark) : BottomBarWindowTest(scheme, answers()) {}

    static ScriptedCompressionService::Script answers() {
        return [](const Path& url) {
            if (url.filename() == "ok.png")
                return CompressionOutcome::withResult(url, Result::compressed(1000, 600));
            return CompressionOutcome::failedOutcome(url, zorvane::CompressionError::sourceChanged(url));
        };
    }
};

TEST_F(BarScreens, Working) {
    service->holdCalls();
    harness.model().addFilesToCompress({file("ok.png")});
    QQuickItem* label = harness.item("dropLabel");
    // The drop label's exit and the field's dive as the results list takes the main area.
    ASSERT_TRUE(waitFor([&] { return shows("stopButton") && label->opacity() == 0.0; }));
    harness.capture(QStringLiteral("bar-working"));
    EXPECT_EQ(textOf("stopButton").toStdString(), "Stop");
}

TEST_F(BarScreens, Results) {
    ASSERT_NO_FATAL_FAILURE(compressAndFinish({file("ok.png"), file("bad-1.png"), file("bad-2.png")}));
    // Switching to hard after the results are in is what brings up the recompress button for the
    // picture.
    harness.model().setLevel(CompressionLevel::hard);
    QQuickItem* list = harness.item("resultsArea");
    QQuickItem* label = harness.item("dropLabel");
    // The rows' entrance ends before the picture.
    ASSERT_TRUE(waitFor([&] {
        return shows("recompressButton") && shows("failureSummary") && list->opacity() == 1.0 &&
               label->opacity() == 0.0;
    }));
    harness.capture(QStringLiteral("bar-results"));
    EXPECT_EQ(textOf("recompressButton").toStdString(), "Recompress at Hard");
    // The window is too narrow here for the whole sentence beside both buttons: its first half,
    // not a sentence cut in the middle.
    EXPECT_EQ(textOf("failureSummary").toStdString(), "2 files failed");
    EXPECT_FALSE(harness.item("failureSummary")->property("truncated").toBool());
    // At 700 pixels wide there is room for the whole sentence; the wait covers the relayout.
    // Neither width reports truncation, because the summary picks a text that fits instead of
    // eliding it.
    harness.window().resize(700, harness.window().height());
    ASSERT_TRUE(waitFor([&] { return textOf("failureSummary") == "2 files failed, originals unchanged"; }));
    EXPECT_FALSE(harness.item("failureSummary")->property("truncated").toBool());
    harness.capture(QStringLiteral("bar-results-wide"));
    EXPECT_EQ(textOf("recompressButton").toStdString(), "Recompress at Hard");
    EXPECT_TRUE(shows("clearButton"));
}

TEST_F(BarScreens, IdleSignature) {
    signatureState().setHost(QStringLiteral("example.org"));
    QQuickItem* signature = harness.item("signature");
    ASSERT_TRUE(waitFor([&] { return shows("signature") && signature->opacity() == 1.0; }));
    const QImage image = harness.capture(QStringLiteral("bar-idle-signature"));
    // The wordmark is drawn in ink at 0.4 over the dark window: some pixels brighter than the bar.
    const QRect area =
        signature->mapRectToScene(QRectF(0, 0, signature->width(), signature->height())).toRect();
    int lit = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            lit += image.pixelColor(x, y).lightness() > 70 ? 1 : 0;
    }
    EXPECT_GT(lit, 20) << "no wordmark was drawn";
}

TEST_F(BarScreens, UpdateReady) {
    // An empty callback is enough to put the chip into its ready-to-restart state; the wait for
    // full opacity lets the fade-in finish before capture.
    Updater::shared().delegate().installOnQuitOffered([] {});
    QQuickItem* chip = harness.item("updateStatusChip");
    ASSERT_TRUE(waitFor([&] { return shows("updateStatusChip") && chip->opacity() == 1.0; }));
    harness.capture(QStringLiteral("bar-update-ready"));
}

// Launched from the file manager with files: the bar's first state is the work's, and Stop stands
// at the trailing edge from the first frame on.
class LaunchedWithFiles : public ::testing::Test {
protected:
    // The file is given to the harness at construction, as at launch, and the service holds its
    // calls before the window exists, so the work is still under way in the first frames. `dir` is
    // declared first, so picture() can write into it here.
    LaunchedWithFiles() : service(heldService()), harness(ColorScheme::dark, service, {}, {picture()}) {}

    static std::shared_ptr<ScriptedCompressionService> heldService() {
        auto made = std::make_shared<ScriptedCompressionService>();
        made->holdCalls();
        return made;
    }
    Path picture() {
        const Path path = dir / "a.png";
        testing_support::writeFile(path, "not read by the stand-in");
        return path;
    }

    testing_support::TempDir dir;
    std::shared_ptr<ScriptedCompressionService> service;
    MainWindowHarness harness;
};

TEST_F(LaunchedWithFiles, StopStandsAtTheTrailingEdge) {
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    QQuickItem* stop = harness.item("stopButton");
    QQuickItem* bar = harness.item("bottomBar");
    ASSERT_TRUE(waitFor([&] { return stop->isVisible() && stop->width() > 0; }));
    const QImage image = harness.capture(QStringLiteral("bar-working-at-launch"));
    const QRectF placed = stop->mapRectToItem(bar, QRectF(0, 0, stop->width(), stop->height()));
    // Stop's left edge must lie past the bar's middle, and its right edge within 2 pixels of the
    // bar's width minus the bottom bar padding.
    EXPECT_GT(placed.left(), bar->width() / 2) << "Stop was drawn at the left, at x " << placed.left();
    EXPECT_NEAR(placed.right(), bar->width() - ContentViewState::bottomBarPadding, 2);
}

class LevelMenuScreens : public BottomBarWindowTest {
protected:
    explicit LevelMenuScreens(ColorScheme scheme) : BottomBarWindowTest(scheme) {}
    // A help text (a tool tip) is on screen: its popup's item in the window's overlay is shown.
    bool shownToolTip() {
        // Walks the item tree from the content item and looks for a visible item whose parent is a
        // QQuickToolTip; a std::function is used so the lambda can call itself.
        const std::function<bool(QQuickItem*)> search = [&](QQuickItem* item) {
            if (item->isVisible() && item->parent() && item->parent()->inherits("QQuickToolTip")) return true;
            for (QQuickItem* child : item->childItems()) {
                if (search(child)) return true;
            }
            return false;
        };
        return search(harness.window().contentItem());
    }
    void screen(const QString& name) {
        ASSERT_NO_FATAL_FAILURE(openMenu());
        // The pointer off the picker, so its help does not show.
        QTest::mouseMove(&harness.window(), QPoint(400, 150));
        const QImage image = harness.capture(name);
        // The menu's surface stands apart from the window behind it.
        QQuickItem* row = harness.item("levelMenuRow-1");
        // Samples the menu 40 pixels right of row 1's centre and expects a lightness within 12 of
        // the surface colour for the current scheme.
        const QColor inside = image.pixelColor(harness.centreOf(row).toPoint() + QPoint(40, 0));
        EXPECT_NEAR(inside.lightness(), surfaceColor(Appearance::shared().colorScheme()).lightness(), 12);
    }
};

class LevelMenuDark : public LevelMenuScreens {
protected:
    LevelMenuDark() : LevelMenuScreens(ColorScheme::dark) {}
};
class LevelMenuLight : public LevelMenuScreens {
protected:
    LevelMenuLight() : LevelMenuScreens(ColorScheme::light) {}
};

TEST_F(LevelMenuDark, Open) {
    screen(QStringLiteral("level-menu-open-dark"));
}

// The level's help belongs to the closed picker: over the open menu it would hide the levels.
TEST_F(LevelMenuDark, ThePickersHelpStaysAwayWhileTheMenuIsOpen) {
    QQuickItem* picker = harness.item("levelPicker");
    QTest::mouseMove(&harness.window(), harness.centreOf(picker).toPoint());
    // The help must first be seen on the closed picker, or its absence later would prove nothing.
    ASSERT_TRUE(waitFor([&] { return shownToolTip(); })) << "the help never showed on the closed picker";
    ASSERT_NO_FATAL_FAILURE(openMenu());
    // The pointer stays on the picker, past the help's delay.
    QTest::mouseMove(&harness.window(), harness.centreOf(picker).toPoint() + QPoint(1, 0));
    QTest::qWait(1200);
    EXPECT_FALSE(shownToolTip()) << "the level hint covers the open menu";
    harness.capture(QStringLiteral("level-menu-open-pointer-on-picker"));
}

TEST_F(LevelMenuLight, Open) {
    screen(QStringLiteral("level-menu-open-light"));
}

}  // namespace
}  // namespace brimvaler
