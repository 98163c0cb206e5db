// The root view's own state: what a mode change clears, hover, and the press the backdrop answers.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

#include "app/views/content_view_state.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/manual_view_clock.h"
#include "tests/app_support/scripted_model.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

class ContentViewStateTest : public ::testing::Test, protected testing_support::ScriptedModel {
protected:
    std::shared_ptr<testing_support::ManualViewClock> clock =
        std::make_shared<testing_support::ManualViewClock>();
    ContentViewState state{clock};

    void SetUp() override { state.setModel(&model); }
};

TEST_F(ContentViewStateTest, AModeChangeEmptiesTheSelectionAndConvertClosesTheLevelMenu) {
    state.setSelection({QUuid::createUuid()});
    state.setIsLevelMenuOpen(true);
    state.selectMode(static_cast<int>(AppMode::convert));
    EXPECT_EQ(model.mode(), AppMode::convert);
    EXPECT_TRUE(state.selection().empty());
    EXPECT_FALSE(state.isLevelMenuOpen());

    state.selectMode(static_cast<int>(AppMode::compress));
    EXPECT_FALSE(state.isLevelMenuOpen()) << "switching back reopened the menu";
    state.setIsLevelMenuOpen(true);
    state.setSelection({QUuid::createUuid()});
    state.selectMode(static_cast<int>(AppMode::compress));
    EXPECT_EQ(state.selectionCount(), 1) << "choosing the shown mode again is no change";
}

TEST_F(ContentViewStateTest, TheResultsListShowsWhileTheModeHasRowsOrWorks) {
    EXPECT_FALSE(state.showsResults());
    EXPECT_EQ(state.mainTop(), 16);
    CompressionModelProbe probe(model);
    probe.addRunner(AppMode::compress);
    EXPECT_TRUE(state.showsResults()) << "a working mode without rows shows the (empty) list";
    EXPECT_EQ(state.mainLeading(), 12);
    EXPECT_EQ(state.mainTrailing(), 2);
    EXPECT_EQ(state.mainBottom(), 0);
    state.selectMode(static_cast<int>(AppMode::convert));
    EXPECT_FALSE(state.showsResults());
    probe.addBatch(AppMode::convert, {"/a.png"});
    EXPECT_TRUE(state.showsResults());
}

TEST_F(ContentViewStateTest, TheListTakesTheModelsRowsAtMostOnceAFrame) {
    CompressionModelProbe probe(model);
    QSignalSpy changed(state.rows(), &QAbstractItemModel::dataChanged);
    const auto ids = probe.addBatch(AppMode::compress, {"/a.png", "/b.png"});
    ASSERT_EQ(state.rows()->rowCount(), 2) << "the first change of a frame waits for nothing";

    // A burst inside the frame is merged once, when the frame ends.
    for (int percent : {10, 20, 30}) {
        probe.setProgress(ids[0], zorvane::FileCompressionProgress{
                                      zorvane::FileCompressionProgress::Stage::encoding, percent / 100.0});
    }
    probe.removeRow(ids[1]);
    EXPECT_EQ(state.rows()->rowCount(), 2);
    EXPECT_EQ(changed.count(), 0);
    clock->advance(ResultRowsModel::frameInterval);
    ASSERT_EQ(state.rows()->rowCount(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(state.rows()->rows()[0].progress, model.rows()[0].progress);

    // A quiet frame lets the next change through at once; a reader in C++ never sees stale rows.
    clock->advance(ResultRowsModel::frameInterval);
    probe.setOutcome(ids[0], zorvane::CompressionOutcome::withResult(
                                  "/a.png", zorvane::CompressionOutcome::Result::alreadyOptimal(10)));
    EXPECT_EQ(changed.count(), 2);
    probe.setOutcome(ids[0], zorvane::CompressionOutcome::withResult(
                                 "/a.png", zorvane::CompressionOutcome::Result::alreadyOptimal(11)));
    state.rows()->applyPending();
    EXPECT_EQ(state.rows()->rows()[0], model.rows()[0]);
    EXPECT_EQ(changed.count(), 3);
    clock->advance(ResultRowsModel::frameInterval);
    EXPECT_EQ(changed.count(), 3) << "an applied change came again at the frame's end";
}

// Files handed over from outside are shown where they arrive: the first row they bring to the
// awaited mode, once; rows that came before, and rows of a later intake, move nothing.
TEST_F(ContentViewStateTest, TheFirstRowOfAHandedOverArrivalIsRevealedOnce) {
    CompressionModelProbe probe(model);
    QSignalSpy revealed(&state, &ContentViewState::revealRow);
    probe.addBatch(AppMode::compress, {"/a.png", "/b.png", "/c.png"});
    clock->advance(ResultRowsModel::frameInterval);
    probe.addBatch(AppMode::convert, {"/d.mov"});
    clock->advance(ResultRowsModel::frameInterval);
    EXPECT_EQ(revealed.count(), 0) << "rows that were not handed over moved the list";

    // Compress files handed over while compress shows.
    state.revealNextArrival(AppMode::compress);
    probe.addBatch(AppMode::compress, {"/e.png", "/f.png"});
    clock->advance(ResultRowsModel::frameInterval);
    ASSERT_EQ(revealed.count(), 1);
    EXPECT_EQ(revealed.takeFirst().at(0).toInt(), 3);
    probe.addBatch(AppMode::compress, {"/g.png"});
    clock->advance(ResultRowsModel::frameInterval);
    EXPECT_EQ(revealed.count(), 0) << "a later intake moved the list";

    // An export handed over while compress shows: the window turns to convert, and its new row is
    // revealed, not the one convert held before.
    state.revealNextArrival(AppMode::convert);
    model.setMode(AppMode::convert);
    clock->advance(ResultRowsModel::frameInterval);
    EXPECT_EQ(revealed.count(), 0) << "turning to the mode revealed a row it held before";
    probe.addBatch(AppMode::convert, {"/h.gif"});
    clock->advance(ResultRowsModel::frameInterval);
    ASSERT_EQ(revealed.count(), 1);
    EXPECT_EQ(revealed.takeFirst().at(0).toInt(), 1);

    // A hand-over that brought nothing is no longer awaited once the user drops files here.
    state.revealNextArrival(AppMode::convert);
    state.handleDrop({});
    probe.addBatch(AppMode::convert, {"/i.gif"});
    clock->advance(ResultRowsModel::frameInterval);
    EXPECT_EQ(revealed.count(), 0) << "the window's own drop moved the list";
}

TEST_F(ContentViewStateTest, DroppedFilesGoToTheIntakeOfTheModeShownWhenTheyArrive) {
    testing_support::TempDir files;
    const auto a = files / "a.png";
    testing_support::writeFile(a, "a");
    // Dropped in compress, switched to convert before the queued hand-over: convert takes them.
    ASSERT_TRUE(state.dropped({QUrl::fromLocalFile(QString::fromStdString(a.string()))}));
    model.setMode(AppMode::convert);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.rows().size() == 1; }, 30000));
    EXPECT_EQ(model.rows()[0].url, a);
    EXPECT_EQ(service->callCount(), 0u) << "nothing was compressed";
}

TEST_F(ContentViewStateTest, ChoosingPressesTheBackdropAndTheModeOfTheClickDecides) {
    std::vector<bool> requests;
    FilePicker::OnPick pick;
    state.setFilePickerPresenter([&](bool isConvert, auto onPick) {
        EXPECT_TRUE(state.fieldMotion().pressDate) << "the press comes first";
        requests.push_back(isConvert);
        pick = std::move(onPick);
    });
    testing_support::TempDir files;
    const auto a = files / "a.png";
    testing_support::writeFile(a, "a");

    model.setMode(AppMode::convert);
    state.choose();
    ASSERT_EQ(requests, std::vector<bool>{true});
    model.setMode(AppMode::compress);
    pick({a});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.isScanningAny(); }, 30000));
    EXPECT_TRUE(model.rows().empty()) << "nothing went to compress";
    model.setMode(AppMode::convert);
    ASSERT_EQ(model.rows().size(), 1u) << "converted, as at the click";
    EXPECT_EQ(model.rows()[0].url, a);

    state.choose();
    EXPECT_EQ(requests, (std::vector<bool>{true, true}));
}

TEST_F(ContentViewStateTest, HoverAndPressReachTheBackdropsMotion) {
    state.pointerMoved(QPointF(12, 34));
    EXPECT_EQ(state.fieldMotion().pointer, QPointF(12, 34));
    EXPECT_TRUE(state.isHovered());
    state.pointerLeft();
    EXPECT_FALSE(state.fieldMotion().pointer);
    EXPECT_FALSE(state.isHovered());

    clock->advance(3);
    state.setFilePickerPresenter({});
    state.choose();
    EXPECT_EQ(state.fieldMotion().pressDate, clock->now());
}

}  // namespace
}  // namespace brimvaler
