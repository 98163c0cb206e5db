// The menu-bar item's state machine on a test clock, its ring, its faces and its menu.

#include "app/shell/status_item_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "app/shell/shell_test_support.h"
#include "app/shell/status_item_faces.h"
#include "app/views/palette.h"
#include "tests/app_support/manual_view_clock.h"
#include "tests/app_support/screens.h"

namespace brimvaler {
namespace {

using shell_testing::FakeShellModel;
using Kind = StatusFace::Kind;

// A fixture whose controller shows its faces into the recorded list shown and whose timers fire
// only when the test advances clock; the open and quit callbacks just count their calls.
class StatusItemTest : public ::testing::Test {
protected:
    StatusItemTest()
        : item(std::make_unique<shell_testing::RecordingSink>(shown), clock,
               StatusItemController::Callbacks{{}, [this] { opened++; }, [this] { quits++; }}) {}

    Kind kind() const { return item.face().kind; }
    // Moves the clock on by whole spinner ticks, one at a time.
    void tick(int ticks = 1) {
        for (int i = 0; i < ticks; ++i) clock->advance(StatusItemController::spinnerTick);
    }

    // Declared before item, because members are built in declaration order and item's constructor
    // needs shown and clock to exist already.
    std::shared_ptr<std::vector<StatusFace>> shown = std::make_shared<std::vector<StatusFace>>();
    std::shared_ptr<testing_support::ManualViewClock> clock =
        std::make_shared<testing_support::ManualViewClock>();
    int opened = 0;
    int quits = 0;
    StatusItemController item;
};

TEST_F(StatusItemTest, ABusyPeriodEndsInTheCheckOnlyWhenFilesEndedCompressed) {
    ASSERT_EQ(shown->size(), 1u);
    // Construction alone shows exactly one face, the default idle one.
    EXPECT_EQ(shown->back(), StatusFace{});

    // Without growth: straight back to idle.
    item.applyModelState(true, 0.5, 4);
    // Known progress gives the ring at that share with phase 0.
    EXPECT_EQ(item.face(), (StatusFace{Kind::ring, 0.5, 0}));
    // The count is 4 at both start and end, so the period ends straight in idle and leaves no
    // timer pending.
    item.applyModelState(false, std::nullopt, 4);
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_EQ(clock->pendingCount(), 0);

    // With growth: the check for 1.5 s.
    item.applyModelState(true, 0.2, 4);
    // The count grew from 4 to 5 during the period, so the check shows and a 1.5 s timer starts.
    item.applyModelState(false, std::nullopt, 5);
    EXPECT_EQ(kind(), Kind::done);
    clock->advance(1.49);
    EXPECT_EQ(kind(), Kind::done);
    // 1.49 + 0.02 = 1.51 s, just past the check's 1.5 s.
    clock->advance(0.02);
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_EQ(item.face().description().toStdString(), "Brimvaler");
}

TEST_F(StatusItemTest, ANewBusyPeriodCancelsTheCheckAndTheNextLastsItsOwnTime) {
    item.applyModelState(true, 0.5, 0);
    // This period ends at t = 0 with the count going from 0 to 1, so the first check is due to end
    // at 1.5 s.
    item.applyModelState(false, std::nullopt, 1);
    clock->advance(1.0);
    // At t = 1.0 a new busy period hides the check and must also cancel its timer.
    item.applyModelState(true, 0.1, 1);
    EXPECT_EQ(kind(), Kind::ring);
    EXPECT_FALSE(item.showsDone());
    item.applyModelState(false, std::nullopt, 2);
    // The second check runs from t = 1.0 to 2.5; at t = 2.0 it is still shown although the first
    // timer would have fired at 1.5.
    clock->advance(1.0);
    EXPECT_EQ(kind(), Kind::done) << "the first check's timer ended the second";
    clock->advance(0.51);
    EXPECT_EQ(kind(), Kind::idle);
}

TEST_F(StatusItemTest, TheSpinnerTicksEvery33MillisecondsFromItsKeptPhase) {
    item.applyModelState(true, std::nullopt, 0);
    EXPECT_EQ(item.face(), (StatusFace{Kind::spinning, std::nullopt, 0}));
    ASSERT_TRUE(item.isSpinning());
    const std::size_t before = shown->size();
    // 0.032 s falls short of one 0.033 s tick, so no face is shown; 0.0011 s more makes 0.0331 s
    // and exactly one face follows.
    clock->advance(0.032);
    EXPECT_EQ(shown->size(), before);
    clock->advance(0.0011);
    ASSERT_EQ(shown->size(), before + 1);
    // Each tick adds 1/ticksPerTurn, a thirtieth of a turn.
    EXPECT_NEAR(item.spinPhase(), 1.0 / 30, 1e-12);
    tick(4);
    EXPECT_NEAR(item.spinPhase(), 5.0 / 30, 1e-12);
    EXPECT_EQ(item.face().kind, Kind::spinning);
    EXPECT_NEAR(item.face().phase, 5.0 / 30, 1e-12);

    // Known progress stops it; it goes on from the same phase when progress is unknown again.
    item.applyModelState(true, 0.4, 0);
    // Known progress removes the spinner timer, and the phase stays put through a second of clock
    // time.
    EXPECT_FALSE(item.isSpinning());
    clock->advance(1.0);
    EXPECT_NEAR(item.spinPhase(), 5.0 / 30, 1e-12);
    item.applyModelState(true, std::nullopt, 0);
    EXPECT_NEAR(item.face().phase, 5.0 / 30, 1e-12);
    tick();
    EXPECT_NEAR(item.spinPhase(), 6.0 / 30, 1e-12);

    // A whole turn comes round to the start, and the phase stays below one turn.
    tick(24);
    // 24 more ticks from 6/30 reach 30/30, which wraps to about 0 instead of reaching 1.
    EXPECT_LT(item.spinPhase(), 1.0);
    EXPECT_NEAR(std::remainder(item.spinPhase(), 1.0), 0.0, 1e-9);
    tick();
    EXPECT_NEAR(item.spinPhase(), 1.0 / 30, 1e-9);
    item.applyModelState(false, std::nullopt, 0);
    EXPECT_FALSE(item.isSpinning());
    // Going idle stops the spinner and leaves nothing on the clock.
    EXPECT_EQ(clock->pendingCount(), 0);
}

TEST_F(StatusItemTest, TheItemFollowsTheModelItReadsAndNoLongerOnceItIsGone) {
    auto model = std::make_unique<FakeShellModel>();
    item.setModel(model.get());
    // setModel alone reads nothing; observeModel does the first read and follows later changes.
    item.observeModel();
    model->set(model->scanning, true);
    // qWaitFor runs the event loop until the item catches up or 20 s pass; scanning alone counts
    // as busy and, without progress, spins.
    ASSERT_TRUE(QTest::qWaitFor([&] { return item.isBusy(); }, 20000)) << "scanning is busy";
    EXPECT_EQ(kind(), Kind::spinning);
    model->set(model->progress, 0.75);
    ASSERT_TRUE(QTest::qWaitFor([&] { return kind() == Kind::ring; }, 20000));
    EXPECT_EQ(item.face().progress, 0.75);
    // compressed rises from 0 to 3 within the busy period, so its end shows the check.
    model->compressed = 3;
    model->scanning = false;
    model->set(model->progress, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return kind() == Kind::done; }, 20000));

    // Destroying the model clears the QPointer, so model() reads null and the rebuilt menu holds
    // only Open, a separator and Quit.
    model.reset();
    EXPECT_EQ(item.model(), nullptr);
    item.rebuildMenu();
    EXPECT_EQ(item.menu().actions().size(), 3);
}

TEST(StatusItemRing, EndsWhereTheProgressSays) {
    const struct {
        std::optional<double> progress;
        double phase;
        double start;
        double end;
    } cases[] = {
        {0.01, 0, 90, 79.2},         {0.03, 0, 90, 79.2},      {0.5, 0, 90, -90},
        {1.0, 0, 90, -270},          {1.3, 0, 90, -270},       {-2.0, 0, 90, 79.2},
        {std::nan(""), 0, 90, 79.2}, {std::nullopt, 0, 90, 0}, {std::nullopt, 0.25, 0, -90},
    };
    // 0.01, −2 and NaN all take the least share 0.03 and end at 90 − 10.8 = 79.2; 1.3 clamps to a
    // full turn; without progress, phase 0.25 gives the quarter from 0 to −90.
    for (const auto& c : cases) {
        const RingArc arc = ringArc(c.progress, c.phase);
        EXPECT_NEAR(arc.start, c.start, 1e-9) << c.progress.value_or(-1) << " " << c.phase;
        EXPECT_NEAR(arc.end, c.end, 1e-9) << c.progress.value_or(-1) << " " << c.phase;
    }
}

// How much ink a point of the face holds (its alpha), at 18 points and ratio 1.
int inkAt(const QImage& image, double x, double y) {
    // The point's coordinates are truncated to the pixel that holds it; only alpha is read, since
    // the ink's colour depends on the scheme.
    return qAlpha(image.pixel(static_cast<int>(x), static_cast<int>(y)));
}

TEST(StatusItemFaces, TheRingIsDrawnClockwiseFromTwelve) {
    const QColor ink = inkColor(ColorScheme::dark);
    // A point on the ring at an angle (degrees counter-clockwise from 3 o'clock, y up).
    const auto ringPoint = [](double degrees) {
        const double radians = degrees * std::numbers::pi / 180;
        // Centre (9, 9) and radius 6.5 match the face grid at 18 points and ratio 1; sin is
        // subtracted because image rows run downward.
        return std::pair{9 + 6.5 * std::cos(radians), 9 - 6.5 * std::sin(radians)};
    };
    // A quarter runs clockwise from 12 to 3 o'clock, so it covers 45° but not 135°.
    const QImage quarter = drawStatusFace({StatusFace::Kind::ring, 0.25, 0}, 18, 1, ink);
    const auto [rightX, rightY] = ringPoint(45);  // inside the drawn quarter, right of 12
    const auto [leftX, leftY] = ringPoint(135);   // the track only
    EXPECT_GT(inkAt(quarter, rightX, rightY), 150);
    EXPECT_LT(inkAt(quarter, leftX, leftY), 120);
    // The track is ink at 0.25 opacity, about 64 in alpha, so it lands between 20 and 120.
    EXPECT_GT(inkAt(quarter, leftX, leftY), 20) << "the track";
    EXPECT_EQ(inkAt(quarter, 9, 9), 0) << "the middle stays clear";

    // 1.3 clamps to the full ring, so 135° is inked too.
    const QImage full = drawStatusFace({StatusFace::Kind::ring, 1.3, 0}, 18, 1, ink);
    EXPECT_GT(inkAt(full, leftX, leftY), 150);

    // Ratio 2 doubles the pixels to 36 while the logical size stays 18.
    const QImage sharp = drawStatusFace({StatusFace::Kind::done, std::nullopt, 0}, 18, 2, ink);
    EXPECT_EQ(sharp.size(), QSize(36, 36));
    EXPECT_EQ(sharp.devicePixelRatio(), 2);
}

TEST(StatusItemFaces, TheFacesInBothSchemes) {
    // A sheet for a person to look at: idle, ring, arc, done, on each scheme's paper, enlarged.
    const StatusFace faces[] = {
        {StatusFace::Kind::idle, std::nullopt, 0},
        {StatusFace::Kind::ring, 0.62, 0},
        {StatusFace::Kind::spinning, std::nullopt, 0.1},
        {StatusFace::Kind::done, std::nullopt, 0},
    };
    // Each face at 18 points and ratio 4 is 72 pixels, drawn into a 72-pixel square with a
    // 12-pixel margin in its 96-pixel cell.
    constexpr int cell = 96;
    QImage sheet(cell * 4, cell * 2, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&sheet);
    for (int row = 0; row < 2; ++row) {
        const ColorScheme scheme = row == 0 ? ColorScheme::dark : ColorScheme::light;
        painter.fillRect(QRect(0, row * cell, cell * 4, cell), paperColor(scheme));
        for (int i = 0; i < 4; ++i) {
            const QImage face = drawStatusFace(faces[i], 18, 4, inkColor(scheme));
            // Alpha is summed at the centre, a quarter point and the top middle, so a face of any
            // shape must ink at least one of them.
            EXPECT_GT(face.pixelColor(face.width() / 2, face.height() / 2).alpha() +
                          face.pixelColor(face.width() / 4, face.height() / 4).alpha() +
                          face.pixelColor(face.width() / 2, face.height() / 8).alpha(),
                      0)
                << "face " << i << " drew nothing";
            painter.drawImage(QRectF(i * cell + 12, row * cell + 12, 72, 72), face);
        }
    }
    painter.end();
    // Only the save itself is checked; the picture is for viewing.
    EXPECT_TRUE(sheet.save(testing_support::screensDirectory() + QStringLiteral("/tray-faces.png")));
}

TEST_F(StatusItemTest, TheMenuBeforeAndAfterTheModel) {
    const auto titles = [&] {
        // Emitting aboutToShow makes the controller rebuild the menu, so each call lists fresh
        // actions.
        item.menu().aboutToShow();
        std::vector<std::string> texts;
        for (QAction* action : item.menu().actions())
            texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return texts;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"Open Brimvaler", "-", "Quit Brimvaler"}));
    // The last action is Quit, which calls onQuit and carries Ctrl+Q; the first is Open, which
    // calls onOpenWindow.
    item.menu().actions().back()->trigger();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(item.menu().actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    item.menu().actions().front()->trigger();
    EXPECT_EQ(opened, 1);

    FakeShellModel model;
    model.chosenLevel = zorvane::CompressionLevel::hard;
    item.setModel(&model);
    // With a model, the levels sit between two separators at indices 2 and 3, and the model's
    // chosen level is checked.
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Open Brimvaler", "-", "Optimal", "Hard", "-", "Quit Brimvaler"}));
    const auto levels = [&] { return std::pair{item.menu().actions()[2], item.menu().actions()[3]}; };
    EXPECT_FALSE(levels().first->isChecked());
    EXPECT_TRUE(levels().second->isChecked());
    EXPECT_FALSE(levels().first->toolTip().isEmpty());

    // Choosing Optimal asks the model to set the level; the checks are read again after the next
    // rebuild.
    levels().first->trigger();
    EXPECT_EQ(model.calls, std::vector<std::string>{"setLevel optimal"});
    titles();
    EXPECT_TRUE(levels().first->isChecked());
    EXPECT_FALSE(levels().second->isChecked());
}

}  // namespace
}  // namespace brimvaler
