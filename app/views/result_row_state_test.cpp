// What a row shows: its status line in every state, a restored row, the trailing control, the
// format help, the suggestion's sentence, and a format chip reaching the model with the selection.

#include <gtest/gtest.h>

#include <QTest>

#include "app/views/content_view_state.h"
#include "app/views/result_row_state.h"
#include "app/views/results_list_state.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/scripted_model.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using zorvane::CompressionOutcome;
using zorvane::ExportFormat;
using zorvane::FileCompressionProgress;
using Result = CompressionOutcome::Result;
using Stage = FileCompressionProgress::Stage;
using Kind = StatusLine::Kind;

// Each row gets a fresh id, so rows built by this helper never share an identity.
ResultRow rowOf(const std::filesystem::path& url) {
    ResultRow row;
    row.id = QUuid::createUuid();
    row.url = url;
    return row;
}

// The path has no file behind it; only the stage, the fraction and the converting flag vary.
ResultRow withProgress(Stage stage, double fraction, bool converting) {
    ResultRow row = rowOf("/p/a.mov");
    row.progress = FileCompressionProgress{stage, fraction};
    row.isConverting = converting;
    return row;
}

// Rows still working, each checked against the exact status line it yields when no file size is
// passed.
TEST(RowStatusLine, WorkingRows) {
    struct Case {
        const char* name;
        ResultRow row;
        StatusLine expected;
    };
    // 0.999 shows truncation (99, not 100). A fraction of 0 while encoding falls back to the
    // animated label, and the validating text depends on whether the row converts.
    const Case cases[] = {
        {"no progress yet", rowOf("/p/a.png"), {Kind::animated, {}, {}}},
        {"half", withProgress(Stage::encoding, 0.5, false), {Kind::percent, "Compressing 50%", {}}},
        {"almost", withProgress(Stage::encoding, 0.999, false), {Kind::percent, "Compressing 99%", {}}},
        {"converting", withProgress(Stage::encoding, 0.25, true), {Kind::percent, "Converting 25%", {}}},
        {"encoding at 0", withProgress(Stage::encoding, 0, false), {Kind::animated, {}, {}}},
        {"checking a conversion",
         withProgress(Stage::validating, 0.3, true),
         {Kind::secondary, "Checking\u2026", {}}},
        {"checking a compression",
         withProgress(Stage::validating, 0.3, false),
         {Kind::secondary, "Checking video\u2026", {}}},
        {"downloading",
         withProgress(Stage::downloading, 0.1, false),
         {Kind::secondary, "Downloading\u2026", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE names the failing case, since every case shares one assertion.
        EXPECT_EQ(RowTexts::statusLine(c.row, std::nullopt), c.expected);
    }
}

TEST(RowStatusLine, AwaitingAFormatShowsTheSizeOrAsksForAFormat) {
    ResultRow row = rowOf("/p/a.gif");
    row.isAwaitingFormat = true;
    // A size of 0 is treated like an unknown size, so both ask for a format, while 2'400'000 bytes
    // is formatted as "2.4 MB".
    EXPECT_EQ(RowTexts::statusLine(row, 0), (StatusLine{Kind::secondary, "Choose format", {}}));
    EXPECT_EQ(RowTexts::statusLine(row, std::nullopt), (StatusLine{Kind::secondary, "Choose format", {}}));
    EXPECT_EQ(RowTexts::statusLine(row, 2'400'000), (StatusLine{Kind::secondary, "2.4 MB", {}}));
}

TEST(RowStatusLine, FinishedRowsShowBadgeAndSummary) {
    ResultRow compressed = rowOf("/p/a.png");
    // A compression from 2000 to 1000 bytes yields a badged line; its lead, the badge plus two
    // spaces, is checked together with the text.
    compressed.outcome = CompressionOutcome::withResult(compressed.url, Result::compressed(2000, 1000));
    const StatusLine line = RowTexts::statusLine(compressed, std::nullopt);
    EXPECT_EQ(line.kind, Kind::badged);
    EXPECT_EQ(line.lead() + line.text, "\u221250%  2 kB \u2192 1 kB");

    ResultRow optimal = rowOf("/p/b.png");
    // An already optimal result has no badge, so its line is secondary and its lead is empty.
    optimal.outcome = CompressionOutcome::withResult(optimal.url, Result::alreadyOptimal(10));
    EXPECT_EQ(RowTexts::statusLine(optimal, std::nullopt),
              (StatusLine{Kind::secondary, "Already as small as it gets", {}}));
    EXPECT_EQ(RowTexts::statusLine(optimal, std::nullopt).lead(), "");
}

TEST(RowPresentation, ARevertedRowReadsRestoredWithoutItsSuggestion) {
    ResultRow row = rowOf("/p/a.png");
    // The outcome names a.jpg and carries a JPEG suggestion, so the checks show that reverting
    // takes the name from the row's own path and hides the suggestion.
    CompressionOutcome outcome = CompressionOutcome::withResult("/p/a.jpg", Result::compressed(2000, 1000));
    outcome.conversion = zorvane::ImageConversion::makeForTesting("/p/a.png", "/p/a.jpg",
                                                                  zorvane::ImageFormat::jpeg, 1000, 500);
    row.outcome = outcome;
    row.isReverted = true;
    const auto shown = RowTexts::presentation(row);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->name, "a.png");
    EXPECT_EQ(shown->summary, "Original restored");
    EXPECT_FALSE(shown->badge);
    EXPECT_EQ(shown->detail, "The compressed version is in the Trash.");
    EXPECT_EQ(shown->tone, OutcomePresentation::Tone::unchanged);

    ResultRowState state;
    state.setRow(row);
    EXPECT_FALSE(state.showsSuggestion());
    // The tooltip is the detail alone because a new state's status line is not cut.
    EXPECT_EQ(state.tooltip(), "The compressed version is in the Trash.");
}

// A status line cut short where it is drawn is read whole in the tooltip, before the detail.
TEST(RowTooltip, TheDetailAfterTheWholeStatusLineWhenTheLineIsCut) {
    ResultRow failed = rowOf("/p/a.pdf");
    // A failed outcome whose detail is the missing helper's path; its summary is the line that the
    // cut case puts first.
    failed.outcome = CompressionOutcome::failedOutcome(
        failed.url, zorvane::CompressionError::installationIncomplete(
                        failed.url, "/usr/local/libexec/brimvaler/brimvaler-pdf-worker"));
    ResultRow compressed = rowOf("/p/b.png");
    compressed.outcome = CompressionOutcome::withResult(compressed.url, Result::compressed(2000, 1000));
    compressed.outcome->quality = 80;
    ResultRow optimal = rowOf("/p/c.png");
    optimal.outcome = CompressionOutcome::withResult(optimal.url, Result::alreadyOptimal(3));
    struct Case {
        const char* name;
        const ResultRow& row;
        bool cut;
        const char* tooltip;
    };
    // The cases cover cut and whole lines, with and without a detail, and show that a row with no
    // outcome has no tooltip even when cut.
    const Case cases[] = {
        {"missing helper, cut", failed, true,
         "Brimvaler isn't installed completely: brimvaler-pdf-worker is missing\n"
         "/usr/local/libexec/brimvaler/brimvaler-pdf-worker"},
        {"missing helper, whole", failed, false, "/usr/local/libexec/brimvaler/brimvaler-pdf-worker"},
        {"badge and detail, cut", compressed, true, "\u221250%  2 kB \u2192 1 kB\nQuality 80 of 100"},
        {"no detail, cut", optimal, true, "Already as small as it gets"},
        {"no detail, whole", optimal, false, ""},
        {"working, cut", rowOf("/p/d.png"), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultRowState state;
        state.setRow(c.row);
        int rowChanges = 0;
        // The counter is connected after setRow, so it sees only what setStatusCut emits.
        QObject::connect(&state, &ResultRowState::changed, [&] { ++rowChanges; });
        state.setStatusCut(c.cut);
        EXPECT_EQ(state.tooltip().toStdString(), c.tooltip);
        // setStatusCut may emit only tooltipChanged; emitting changed would rebuild all of the
        // row's chips.
        EXPECT_EQ(rowChanges, 0) << "a cut line made the whole row again";
    }
}

TEST(RowAccessoryTest, StopWhileWorkingRevealOnlyWhileTheFileExists) {
    ResultRow working = rowOf("/p/a.png");
    ResultRow finished = working;
    finished.outcome = CompressionOutcome::withResult(finished.url, Result::alreadyOptimal(3));
    ResultRow awaiting = working;
    awaiting.isAwaitingFormat = true;
    // A working row shows stop whether or not its file exists; only a finished row depends on the
    // file.
    EXPECT_EQ(RowTexts::accessory(working, true), RowAccessory::stop);
    EXPECT_EQ(RowTexts::accessory(working, false), RowAccessory::stop);
    EXPECT_EQ(RowTexts::accessory(finished, true), RowAccessory::reveal);
    EXPECT_EQ(RowTexts::accessory(finished, false), RowAccessory::none);
    // awaiting is a copy of the working row with the flag set, so this check also shows that the
    // format chips take precedence over stop.
    EXPECT_EQ(RowTexts::accessory(awaiting, true), RowAccessory::formats);
}

TEST(RowTextsTest, FormatHelpAndSuggestionSentences) {
    EXPECT_EQ(RowTexts::formatHelp(ExportFormat::png, 1), "Convert to PNG");
    // A count of 2 or more switches to the plural sentences, and audio extraction names M4A rather
    // than a format word.
    EXPECT_EQ(RowTexts::formatHelp(ExportFormat::jpeg, 3), "Convert 3 selected files to JPEG");
    EXPECT_EQ(RowTexts::formatHelp(ExportFormat::extractAudio, 1), "Extract audio as M4A");
    EXPECT_EQ(RowTexts::formatHelp(ExportFormat::extractAudio, 2),
              "Extract audio from 2 selected files as M4A");
    EXPECT_EQ(RowTexts::suggestionSentence(zorvane::ImageFormat::png, 35),
              "This image will be 35% smaller in PNG, without quality loss");
    EXPECT_EQ(RowTexts::suggestionSentence(zorvane::ImageFormat::jpeg, 80),
              "This photo will be 80% smaller in JPEG");
}

// Rows awaiting a target, in a window whose model the chips reach.
class FormatChoices : public ::testing::Test, protected testing_support::ScriptedModel {
protected:
    ContentViewState content;
    ResultsListState list;
    std::vector<QUuid> ids;

    void SetUp() override {
        // The service's calls are held until TearDown finishes them all, so a converted row stays
        // in progress while a test inspects it.
        service->holdCalls();
        model.setMode(AppMode::convert);
        content.setModel(&model);
        list.setContent(&content);
        CompressionModelProbe probe(model);
        std::vector<std::filesystem::path> files;
        for (const char* name : {"a.gif", "b.gif", "c.gif", "d.gif"}) {
            files.push_back(dir / name);
            // Each file holds seven bytes, the size that an awaiting row's status line shows.
            testing_support::writeFile(files.back(), "picture");
        }
        ids = probe.addBatch(AppMode::convert, files);
        // Every row awaits a target, with PNG at index 0 and MP4 at index 1, the order the chip
        // tests index into.
        for (const QUuid& id : ids) probe.setAwaitingFormat(id, {ExportFormat::png, ExportFormat::mp4});
    }
    void TearDown() override {
        service->finishAll();
        // After the held calls are released, the fixture waits for the model to stop working so no
        // work outlives it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model.isWorking(); }, 30000));
    }
    QString helpOf(ResultRowState& state, int choice) {
        return state.formats().at(choice).toMap().value(QStringLiteral("help")).toString();
    }
};

TEST_F(FormatChoices, TheHelpCountsTheSelectionTheRowIsIn) {
    // The first three rows are selected and the fourth is not.
    content.setSelection({ids[0], ids[1], ids[2]});
    ResultRowState inside;
    inside.setList(&list);
    inside.setRow(model.rows().at(0));
    ResultRowState outside;
    outside.setList(&list);
    outside.setRow(model.rows().at(3));
    // Inside the selection the help counts all three selected rows; outside it the row converts
    // alone and gets the singular sentence.
    EXPECT_EQ(helpOf(inside, 0), "Convert 3 selected files to PNG");
    EXPECT_EQ(helpOf(outside, 0), "Convert to PNG");
    EXPECT_EQ(inside.formats().at(1).toMap().value(QStringLiteral("name")).toString(), "MP4");
    // setRow read the file's size from disk because the row awaits a format.
    EXPECT_EQ(inside.statusText(), "7 bytes");
}

TEST_F(FormatChoices, AChipClickConvertsTheRowWithTheSelection) {
    content.setSelection({ids[0], ids[2]});
    ResultRowState state;
    state.setList(&list);
    state.setRow(model.rows().at(2));
    // Picking chip 0 on the third row converts the whole selection, rows 0 and 2, to PNG in one
    // call.
    state.pickFormat(0);
    // The test waits for the service to record the call rather than checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->callCount() == 1; }, 30000));
    const auto call = service->calls()[0];
    EXPECT_EQ(call.target, ExportFormat::png);
    EXPECT_EQ(call.urls, (std::vector<std::filesystem::path>{dir / "a.gif", dir / "c.gif"}));
}

}  // namespace
}  // namespace brimvaler
