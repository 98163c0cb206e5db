// The bottom bar's status area: which case shows, first match winning, and its words; and the
// bar's buttons on a model.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/updates/update_delegate.h"
#include "app/views/bottom_bar.h"
#include "app/views/content_view_state.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/scripted_model.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using zorvane::CompressionLevel;
using zorvane::CompressionOutcome;
using Result = CompressionOutcome::Result;
using Area = StatusArea::Case;

// Tests presentStatusArea, which turns a StatusAreaInputs into a StatusArea. The StatusArea's kind
// is the first case in a fixed order that holds, and it carries the words that go with that kind:
// the clear-selection title, the status text, the recompress offer, the failure summary and the
// update chip flag. A fixture then chains a scripted model into a ContentViewState and that view
// into a BottomBarState, and checks that the bar follows the model's rows, the view's selection
// and the UpdateDelegate. rowWith gives a row an outcome only when a result is passed, so a row
// built with nullopt stands for unfinished work.
ResultRow rowWith(std::optional<Result> result) {
    ResultRow row;
    row.id = QUuid::createUuid();
    row.url = "/photos/a.png";
    if (result) row.outcome = CompressionOutcome::withResult(row.url, *result);
    return row;
}

// One failed result shared by the tests below; only its being a failure matters to the counts.
const Result failed = Result::failed(zorvane::CompressionError::sourceChanged("/photos/a.png"));

TEST(StatusAreaTest, TheFirstCaseThatHoldsIsShown) {
    const std::vector<ResultRow> rows{rowWith(Result::compressed(10, 5))};
    struct Row {
        const char* name;
        StatusAreaInputs inputs;
        Area expected;
    };
    // Starts from default inputs, which present as idle, and applies one change, so each table row
    // sets only the fields that make its case.
    const auto with = [&](auto change) {
        StatusAreaInputs inputs;
        change(inputs);
        return inputs;
    };
    // Each row makes two cases hold at once, and the expected kind shows which one wins: working
    // beats reading and selection, reading beats selection, selection beats results, results beat
    // nothing found, and idle is what is left.
    const Row table[] = {
        {"a selection while working shows stop", with([&](auto& in) {
             in.selectionCount = 2;
             in.isCurrentModeWorking = true;
             in.rows = rows;
         }),
         Area::working},
        {"a selection while reading shows the reading", with([&](auto& in) {
             in.selectionCount = 1;
             in.isScanning = true;
         }),
         Area::readingFolder},
        {"a selection of finished rows", with([&](auto& in) {
             in.selectionCount = 1;
             in.rows = rows;
         }),
         Area::selection},
        {"reading while working shows the work", with([&](auto& in) {
             in.isScanning = true;
             in.isCurrentModeWorking = true;
         }),
         Area::working},
        {"rows before nothing found", with([&](auto& in) {
             in.rows = rows;
             in.foundNothingInCurrentMode = true;
         }),
         Area::results},
        {"nothing found", with([&](auto& in) { in.foundNothingInCurrentMode = true; }), Area::nothingFound},
        {"idle", with([&](auto&) {}), Area::idle},
    };
    for (const Row& row : table) {
        // All rows share one EXPECT, so the trace names the row that failed.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(presentStatusArea(row.inputs).kind, row.expected);
    }
}

TEST(StatusAreaTest, TheWordsOfEachCase) {
    StatusAreaInputs in;
    in.selectionCount = 1;
    // One selected row gives the bare title, and two or more put the count in it.
    EXPECT_EQ(presentStatusArea(in).clearSelectionTitle.toStdString(), "Clear");
    in.selectionCount = 2;
    EXPECT_EQ(presentStatusArea(in).clearSelectionTitle.toStdString(), "Clear 2 Items");

    in = {};
    in.isScanning = true;
    EXPECT_EQ(presentStatusArea(in).statusText.toStdString(), "Reading folder\u2026");

    in = {};
    in.foundNothingInCurrentMode = true;
    EXPECT_EQ(presentStatusArea(in).statusText.toStdString(),
              "No supported images, documents, videos or audio in there.");
    // Only the mode changes here, and convert mode drops documents from the wording.
    in.mode = AppMode::convert;
    EXPECT_EQ(presentStatusArea(in).statusText.toStdString(),
              "No convertible images, videos or audio in there.");
}

// The recompress button needs compress mode and a positive count; its help text is empty whenever
// the title is absent.
TEST(StatusAreaTest, ResultsOfferRecompressionOnlyInCompressModeWithRowsToRecompress) {
    const std::vector<ResultRow> rows{rowWith(Result::compressed(10, 5))};
    struct Row {
        AppMode mode;
        int count;
        std::optional<std::string> title;
        std::string help;
    };
    const Row table[] = {
        {AppMode::compress, 0, std::nullopt, ""},
        {AppMode::compress, 1, "Recompress at Hard",
         "Compress 1 file again, harder. The original is already in the Trash."},
        {AppMode::compress, 2, "Recompress at Hard",
         "Compress 2 files again, harder. The originals are already in the Trash."},
        {AppMode::convert, 2, std::nullopt, ""},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::to_string(row.count) + (row.mode == AppMode::convert ? " in convert" : ""));
        StatusAreaInputs in;
        in.mode = row.mode;
        in.rows = rows;
        in.recompressibleCount = row.count;
        // The title names this level, so "Hard" appears in it.
        in.level = CompressionLevel::hard;
        const StatusArea area = presentStatusArea(in);
        // ASSERT ends the whole test at the first row whose kind is not results, because the
        // recompress fields are only checked under that kind.
        ASSERT_EQ(area.kind, Area::results);
        // The optional QString is mapped to an optional std::string so that a missing button
        // compares equal to the table's nullopt.
        EXPECT_EQ(area.recompressTitle ? std::optional(area.recompressTitle->toStdString()) : std::nullopt,
                  row.title);
        EXPECT_EQ(area.recompressHelp.toStdString(), row.help);
    }
}

TEST(StatusAreaTest, TheFailureSummaryCountsOnlyFailedOutcomes) {
    // An absent failure summary comes back as "none" so it compares like any other string.
    const auto summary = [](std::vector<ResultRow> rows) {
        StatusAreaInputs in;
        in.rows = rows;
        const auto text = presentStatusArea(in).failureSummary;
        return text ? text->toStdString() : std::string("none");
    };
    // Of a failed row, an unfinished row and a cancelled row, only the failed one counts, so the
    // singular wording is used.
    EXPECT_EQ(summary({rowWith(failed), rowWith(std::nullopt), rowWith(Result::cancelled())}),
              "1 file failed, original unchanged");
    // Three failures give the plural "originals"; the alreadyOptimal row is not a failure.
    EXPECT_EQ(
        summary({rowWith(failed), rowWith(failed), rowWith(failed), rowWith(Result::alreadyOptimal(3))}),
        "3 files failed, originals unchanged");
    EXPECT_EQ(summary({rowWith(std::nullopt), rowWith(Result::compressed(10, 5))}), "none");
}

TEST(StatusAreaTest, IdleShowsTheSignatureUnlessAnUpdateDownloadsOrIsReady) {
    // The chip shows when either flag is set; only the case with both flags false keeps the
    // signature.
    for (const auto& [downloading, ready, chip] :
         {std::tuple{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}}) {
        StatusAreaInputs in;
        in.isUpdateDownloading = downloading;
        in.isUpdateReady = ready;
        // The streamed flags name the tuple that failed.
        EXPECT_EQ(presentStatusArea(in).showsUpdateChip, chip) << downloading << ready;
    }
}

// Inheriting ScriptedModel gives the fixture the model member that the view is pointed at.
class BottomBarStateTest : public ::testing::Test, protected testing_support::ScriptedModel {
protected:
    ContentViewState view;
    UpdateDelegate delegate;
    BottomBarState bar;

    // Builds the chain the bar reads through: model into view, then delegate and view into bar.
    void SetUp() override {
        view.setModel(&model);
        bar.setUpdateDelegate(&delegate);
        bar.setView(&view);
    }
};

TEST_F(BottomBarStateTest, FollowsTheModelTheSelectionAndTheUpdater) {
    EXPECT_EQ(bar.area().kind, Area::idle);
    EXPECT_TRUE(bar.showsLevelPicker());
    // An update download starting is enough for the idle area to show the chip.
    delegate.downloadWillStart();
    EXPECT_TRUE(bar.showsUpdateChip());

    // Two rows are added in compress mode and only the first gets an outcome, so the second stays
    // unfinished.
    CompressionModelProbe probe(model);
    const auto ids = probe.addBatch(AppMode::compress, {"/a.png", "/b.png"});
    probe.setOutcome(ids[0], CompressionOutcome::withResult("/a.png", failed));
    EXPECT_EQ(bar.area().kind, Area::results);
    EXPECT_EQ(bar.failureSummary().toStdString(), "1 file failed, original unchanged");
    // The short form drops the part about the original.
    EXPECT_EQ(bar.shortFailureSummary().toStdString(), "1 file failed");

    view.setSelection({ids[0], ids[1]});
    EXPECT_EQ(bar.clearSelectionTitle().toStdString(), "Clear 2 Items");
    // Clearing removes the selected finished row from the model, as the row count below shows, and
    // empties the selection.
    bar.clearSelection();
    EXPECT_TRUE(view.selection().empty());
    EXPECT_EQ(model.rows().size(), 1u) << "the unfinished row stays";

    // Convert mode holds none of the rows added in compress mode, so the area goes back to idle
    // and the level picker hides.
    model.setMode(AppMode::convert);
    EXPECT_FALSE(bar.showsLevelPicker());
    EXPECT_EQ(bar.area().kind, Area::idle);
}

}  // namespace
}  // namespace brimvaler
