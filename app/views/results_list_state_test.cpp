// The results list's rules: Delete, Space, the preview's arrow keys and how preview and selection
// follow each other, the context menu, revealing, and the selection losing rows that went.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/views/content_view_state.h"
#include "app/views/result_row_state.h"
#include "app/views/results_list_state.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using zorvane::CompressionOutcome;
using Ids = std::set<QUuid>;
using Path = std::filesystem::path;
using Result = CompressionOutcome::Result;

// Builds a revert ticket from url alone: url fills the first two fields, a path under /trash/ with
// the same file name fills the third, and one fixed stamp fills both stamp fields. No test checks
// these fields.
zorvane::RevertTicket ticketFor(const Path& url) {
    const zorvane::FileStamp stamp{"1:1", 1, timespec{1, 0}};
    return {url, url, "/trash/" + url.filename().string(), stamp, stamp};
}

// Each test gets a fresh directory, content and list. The three vectors log callback calls in
// order, one entry per call, so a test checks both how often a callback ran and with which ids.
class ResultsListTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    ContentViewState content;
    ResultsListState list;
    std::vector<Ids> removed;
    std::vector<Ids> reverted;
    std::vector<std::vector<Path>> revealed;

    void SetUp() override {
        // The list reads its rows from content, so it is wired here before any test calls show.
        list.setContent(&content);
        ResultsListState::Callbacks callbacks;
        // The callbacks only record; no row leaves content through them, and the menu test relies
        // on that when it asks again about a row it cleared.
        callbacks.onRemove = [this](const Ids& ids) { removed.push_back(ids); };
        callbacks.onRevert = [this](const Ids& ids) { reverted.push_back(ids); };
        callbacks.reveal = [this](const std::vector<Path>& urls) { revealed.push_back(urls); };
        list.setCallbacks(std::move(callbacks));
    }

    // A finished row whose file exists (unless told otherwise).
    ResultRow finished(const std::string& name, bool exists = true) {
        ResultRow row;
        row.id = QUuid::createUuid();
        row.url = dir / name;
        // With exists false no file is written, so the row counts as gone for preview and reveal.
        if (exists) testing_support::writeFile(row.url, "file");
        row.outcome = CompressionOutcome::withResult(row.url, Result::alreadyOptimal(4));
        return row;
    }
    // This reuses finished, so a working row's file does exist on disk and only its outcome is
    // cleared; that is why the working b.png is revealed on double-click.
    ResultRow working(const std::string& name) {
        ResultRow row = finished(name);
        row.outcome.reset();
        return row;
    }
    // The list follows the content, and this includes dropping selected ids whose rows went.
    void show(std::vector<ResultRow> rows) { content.rows()->setRows(rows); }
    QUuid idAt(std::size_t i) const { return list.rows().at(i).id; }
    // Indexes go into a set, so a repeated index adds nothing.
    Ids ids(std::initializer_list<std::size_t> indexes) const {
        Ids made;
        for (std::size_t i : indexes) made.insert(idAt(i));
        return made;
    }
};

// Row 1 is working: the one removal call carries only rows 0 and 2, and the selection keeps row 1.
TEST_F(ResultsListTest, DeleteRemovesTheSelectedFinishedRowsAndKeepsTheWorkingOneSelected) {
    show({finished("a.png"), working("b.png"), finished("c.png"), finished("d.png")});
    list.setSelection(ids({0, 1, 2}));
    EXPECT_TRUE(list.handleListKey(Qt::Key_Delete, Qt::NoModifier));
    EXPECT_EQ(removed, std::vector<Ids>{ids({0, 2})});
    EXPECT_EQ(list.selection(), ids({1}));
}

TEST_F(ResultsListTest, SpaceOpensOnlyAPreviewableSelectedRowAndIsAlwaysConsumed) {
    show({working("a.png"), finished("gone.png", false), finished("c.png")});
    // Three selections with nothing previewable: none, only the working row, and that plus a row
    // whose file is gone. Space is consumed each time yet opens nothing.
    for (const Ids& selected : {Ids{}, ids({0}), ids({0, 1})}) {
        list.setSelection(selected);
        EXPECT_TRUE(list.handleListKey(Qt::Key_Space, Qt::NoModifier));
        EXPECT_FALSE(list.previewed());
    }
    list.setSelection(ids({0, 1, 2}));
    EXPECT_TRUE(list.handleListKey(Qt::Key_Space, Qt::NoModifier));
    EXPECT_EQ(list.previewed(), dir / "c.png");
    EXPECT_TRUE(list.handleListKey(Qt::Key_Space, Qt::NoModifier));
    EXPECT_FALSE(list.previewed()) << "Space with the preview open closes it";
}

TEST_F(ResultsListTest, WithOneSelectedDownMovesPreviewAndSelectionAndStopsAtTheLast) {
    show({finished("a.png"), working("b.png"), finished("c.png")});
    list.setSelection(ids({0}));
    list.togglePreview();
    ASSERT_EQ(list.previewed(), dir / "a.png");

    // Keypad counts as no modifier. Down skips the working b.png, and with one row selected the
    // selection moves to c.png too.
    EXPECT_TRUE(list.handlePreviewKey(Qt::Key_Down, Qt::KeypadModifier));
    EXPECT_EQ(list.previewed(), dir / "c.png") << "the working row is no preview item";
    EXPECT_EQ(list.selection(), ids({2}));

    // At the last previewable row Down is still consumed but moves nothing.
    EXPECT_TRUE(list.handlePreviewKey(Qt::Key_Down, Qt::NoModifier));
    EXPECT_EQ(list.previewed(), dir / "c.png");
    EXPECT_EQ(list.selection(), ids({2}));
}

TEST_F(ResultsListTest, WithFourSelectedThePreviewStepsAmongThemAndTheSelectionStays) {
    show({finished("a.png"), finished("b.png"), finished("c.png"), finished("d.png"), finished("e.png"),
          finished("f.png")});
    const Ids four = ids({1, 2, 4, 5});
    list.setSelection(four);
    list.togglePreview();
    ASSERT_EQ(list.previewed(), dir / "b.png");
    // From b, three Downs reach c, e and f; the fourth repeats f, because the preview stops at the
    // last selected row.
    const std::vector<Path> expected{dir / "c.png", dir / "e.png", dir / "f.png", dir / "f.png"};
    for (const Path& next : expected) {
        list.handlePreviewKey(Qt::Key_Down, Qt::NoModifier);
        EXPECT_EQ(list.previewed(), next);
        EXPECT_EQ(list.selection(), four);
    }
    list.handlePreviewKey(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(list.previewed(), dir / "e.png");
}

TEST_F(ResultsListTest, ThePreviewLetsModifiedKeysThrough) {
    show({finished("a.png"), finished("b.png")});
    list.setSelection(ids({0}));
    list.togglePreview();
    // Each of these leaves the key unhandled, Shift even when combined with Keypad, and the
    // preview stays on a.png.
    const Qt::KeyboardModifiers modified[] = {Qt::ShiftModifier | Qt::KeypadModifier, Qt::ControlModifier,
                                              Qt::AltModifier, Qt::MetaModifier};
    for (Qt::KeyboardModifiers modifiers : modified) {
        EXPECT_FALSE(list.handlePreviewKey(Qt::Key_Down, modifiers));
        EXPECT_EQ(list.previewed(), dir / "a.png");
    }
    // Right is not a preview key; Escape is, and it closes the preview.
    EXPECT_FALSE(list.handlePreviewKey(Qt::Key_Right, Qt::NoModifier));
    EXPECT_TRUE(list.handlePreviewKey(Qt::Key_Escape, Qt::NoModifier));
    EXPECT_FALSE(list.previewed());
}

TEST_F(ResultsListTest, ANewSingleSelectionMovesAnOpenPreview) {
    show({finished("a.png"), finished("b.png"), finished("gone.png", false)});
    list.setSelection(ids({0}));
    list.togglePreview();
    list.setSelection(ids({1}));
    EXPECT_EQ(list.previewed(), dir / "b.png");
    // gone.png has no file, so the preview stays on b.png even though the selection moved.
    list.setSelection(ids({2}));
    EXPECT_EQ(list.previewed(), dir / "b.png") << "a row without a file does not take the preview";
}

TEST_F(ResultsListTest, TheMenuOffersRevertOnlyForRowsWithATicketNotReverted) {
    ResultRow withTicket = finished("a.png");
    withTicket.outcome->revert = ticketFor(withTicket.url);
    ResultRow secondTicket = finished("b.png");
    secondTicket.outcome->revert = ticketFor(secondTicket.url);
    ResultRow revertedRow = finished("c.png");
    revertedRow.outcome->revert = ticketFor(revertedRow.url);
    revertedRow.isReverted = true;
    // Rows 0 and 1 have tickets, row 2 has a ticket but is reverted, row 3 has no ticket, and row
    // 4 is working.
    show({withTicket, secondTicket, revertedRow, finished("d.png"), working("e.png")});
    using Kind = ResultsListState::MenuItem::Kind;

    struct Case {
        const char* name;
        Ids rows;
        std::vector<Kind> kinds;
        std::vector<QString> titles;
    };
    // {0,2,3} has one revertible row and three finished ones; {0,1} has two of each; {2,3} has
    // nothing to revert and so no divider; the working row alone gives an empty menu.
    const Case cases[] = {
        {"one with a ticket",
         ids({0, 2, 3}),
         {Kind::revert, Kind::divider, Kind::clear},
         {"Revert to Original", "", "Clear 3 Items"}},
        {"two with tickets",
         ids({0, 1}),
         {Kind::revert, Kind::divider, Kind::clear},
         {"Revert 2 Files to Original", "", "Clear 2 Items"}},
        {"reverted and without ticket", ids({2, 3}), {Kind::clear}, {"Clear 2 Items"}},
        {"only working", ids({4}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = list.menuItems(c.rows);
        std::vector<Kind> kinds;
        std::vector<QString> titles;
        for (const auto& item : items) {
            kinds.push_back(item.kind);
            titles.push_back(item.title);
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(titles, c.titles);
    }
}

TEST_F(ResultsListTest, MenuItemsCallBackAndClearingLeavesTheSelection) {
    ResultRow withTicket = finished("a.png");
    withTicket.outcome->revert = ticketFor(withTicket.url);
    show({withTicket, finished("b.png"), working("c.png")});
    list.setSelection(ids({0, 1, 2}));
    // Row 1 is selected, so the menu covers all three selected rows. The id goes in as braced
    // text, which is the default of QUuid::toString, and items are then picked by position.
    const QVariantList items = list.contextMenu(idAt(1).toString());
    ASSERT_EQ(items.size(), 3);
    // Item 0 is revert; only row 0 has a ticket, so only its id is sent.
    list.activateMenuItem(0);
    EXPECT_EQ(reverted, std::vector<Ids>{ids({0})});
    // Item 2 is clear; it sends the finished rows 0 and 1 and leaves the working row 2 selected.
    list.activateMenuItem(2);
    EXPECT_EQ(removed, std::vector<Ids>{ids({0, 1})});
    EXPECT_EQ(list.selection(), ids({2}));

    // Row 1 is still shown, because the callback removed nothing, but it is outside the selection
    // {2}; its own menu has no ticket and so offers only clear.
    EXPECT_EQ(list.contextMenu(idAt(1).toString()).size(), 1) << "a row outside the selection stands alone";
}

TEST_F(ResultsListTest, ADoubleClickRevealsEveryExistingFileAtOnce) {
    show({finished("a.png"), working("b.png"), finished("gone.png", false), finished("d.png")});
    list.setSelection(ids({0, 1, 2, 3}));
    // The whole selection is revealed in one call: the working b.png counts because its file
    // exists, and gone.png is left out.
    list.doubleClick(idAt(3).toString());
    EXPECT_EQ(revealed, (std::vector<std::vector<Path>>{{dir / "a.png", dir / "b.png", dir / "d.png"}}));

    list.setSelection(ids({0}));
    // The unselected gone row is taken alone; with no file there is no call at all, rather than a
    // call with an empty list.
    list.doubleClick(idAt(2).toString());
    EXPECT_EQ(revealed.size(), 1u)
        << "outside the selection the row stands alone: nothing to reveal, nothing asked";
}

TEST_F(ResultsListTest, ARowsRevealButtonFollowsItsFileWhenCheckedAndWhenPressed) {
    show({finished("a.png"), finished("b.png")});
    ResultRowState moved;
    moved.setList(&list);
    moved.setRow(list.rows().at(0));
    ResultRowState deleted;
    deleted.setList(&list);
    deleted.setRow(list.rows().at(1));
    EXPECT_EQ(moved.accessoryIndex(), static_cast<int>(RowAccessory::reveal));
    EXPECT_EQ(deleted.accessoryIndex(), static_cast<int>(RowAccessory::reveal));

    std::filesystem::create_directory(dir / "elsewhere");
    // A file moved elsewhere counts as missing at the row's path, just like the deleted one.
    std::filesystem::rename(dir / "a.png", dir / "elsewhere/a.png");
    std::filesystem::remove(dir / "b.png");
    int changes = 0;
    QObject::connect(&moved, &ResultRowState::changed, [&] { ++changes; });
    // The first recheck flips the accessory to none and signals once; a second with the same
    // finding signals nothing.
    moved.recheckFile();
    EXPECT_EQ(moved.accessoryIndex(), static_cast<int>(RowAccessory::none)) << "checked when shown again";
    EXPECT_EQ(changes, 1);
    moved.recheckFile();
    EXPECT_EQ(changes, 1) << "nothing changed, nothing redrawn";

    // The press checks the file first: it finds the file gone, calls nothing, and drops the button
    // itself without a recheck.
    deleted.reveal();
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(deleted.accessoryIndex(), static_cast<int>(RowAccessory::none)) << "the press found it gone";

    // Once the file is back, a recheck restores the button and a press reveals that one path.
    testing_support::writeFile(dir / "b.png", "back");
    deleted.recheckFile();
    EXPECT_EQ(deleted.accessoryIndex(), static_cast<int>(RowAccessory::reveal));
    deleted.reveal();
    EXPECT_EQ(revealed, (std::vector<std::vector<Path>>{{dir / "b.png"}}));
}

TEST_F(ResultsListTest, ARowThatLeavesLeavesTheSelection) {
    std::vector<ResultRow> rows{finished("a.png"), finished("b.png"), finished("c.png")};
    show(rows);
    list.setSelection(ids({0, 1}));
    // After the erase, rows[0] is a, the only selected row still shown.
    rows.erase(rows.begin() + 1);
    show(rows);
    EXPECT_EQ(list.selection(), Ids{rows[0].id});
}

TEST_F(ResultsListTest, ClicksAndArrowsSelect) {
    show({finished("a.png"), finished("b.png"), finished("c.png"), finished("d.png")});
    struct Step {
        std::function<void()> act;
        Ids expected;
    };
    // Each helper builds a deferred action that copies its index or key and its modifiers and
    // reaches the fixture by reference.
    const auto click = [&](std::size_t i, Qt::KeyboardModifiers modifiers) {
        return [&, i, modifiers] { list.clickRow(idAt(i), modifiers); };
    };
    const auto key = [&](int k, Qt::KeyboardModifiers modifiers) {
        return [&, k, modifiers] { list.handleListKey(k, modifiers); };
    };
    // Down with nothing selected picks row 0; click 1; Shift-click 3 spans 1 to 3; Ctrl-click 2
    // toggles it out; click 0 starts over; Shift+Down adds 1; plain Down moves from that cursor to
    // 2; Up goes back to 1.
    const std::vector<Step> steps{
        {key(Qt::Key_Down, Qt::NoModifier), ids({0})}, {click(1, Qt::NoModifier), ids({1})},
        {click(3, Qt::ShiftModifier), ids({1, 2, 3})}, {click(2, Qt::ControlModifier), ids({1, 3})},
        {click(0, Qt::NoModifier), ids({0})},          {key(Qt::Key_Down, Qt::ShiftModifier), ids({0, 1})},
        {key(Qt::Key_Down, Qt::NoModifier), ids({2})}, {key(Qt::Key_Up, Qt::NoModifier), ids({1})},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i].act();
        EXPECT_EQ(list.selection(), steps[i].expected);
    }
}

// The keys that move through a long list without a mouse, and Ctrl+A.
TEST_F(ResultsListTest, HomeEndPagesAndSelectAll) {
    std::vector<ResultRow> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(finished("f" + std::to_string(i) + ".png"));
    show(rows);
    list.setPageRows(4);
    struct Step {
        int key;
        Qt::KeyboardModifiers modifiers;
        Ids expected;
    };
    // End gives 9, Home 0, PageDown 4, then 8, then 9 because 12 is past the end; PageUp from 9
    // gives 5; Shift+Home spans 0 to 5; Ctrl+A takes all; Delete empties the selection.
    const std::vector<Step> steps{
        {Qt::Key_End, Qt::NoModifier, ids({9})},
        {Qt::Key_Home, Qt::NoModifier, ids({0})},
        {Qt::Key_PageDown, Qt::NoModifier, ids({4})},
        {Qt::Key_PageDown, Qt::NoModifier, ids({8})},
        {Qt::Key_PageDown, Qt::NoModifier, ids({9})},
        {Qt::Key_PageUp, Qt::NoModifier, ids({5})},
        {Qt::Key_Home, Qt::ShiftModifier, ids({0, 1, 2, 3, 4, 5})},
        {Qt::Key_A, Qt::ControlModifier, ids({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
        {Qt::Key_Delete, Qt::NoModifier, Ids{}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(list.handleListKey(steps[i].key, steps[i].modifiers));
        EXPECT_EQ(list.selection(), steps[i].expected);
    }
    EXPECT_EQ(removed.back().size(), 10u) << "Ctrl+A then Delete removes every row";
    // Keys that are not list commands report false.
    EXPECT_FALSE(list.handleListKey(Qt::Key_A, Qt::NoModifier)) << "a plain A is no command";
    EXPECT_FALSE(list.handleListKey(Qt::Key_End, Qt::ControlModifier));
}

TEST_F(ResultsListTest, TheMenuKeysNameTheRowWhoseMenuOpens) {
    show({finished("a.png"), finished("b.png"), finished("c.png")});
    EXPECT_EQ(list.menuRowForKey(Qt::Key_Menu, Qt::NoModifier), QString()) << "nothing selected";
    // Click 2, then Ctrl-click 0: both rows are selected, and the last clicked, row 0, is the
    // cursor.
    list.clickRow(idAt(2), Qt::NoModifier);
    list.clickRow(idAt(0), Qt::ControlModifier);
    // The menu keys name rows without braces, unlike the braced text passed to contextMenu above.
    const QString cursor = idAt(0).toString(QUuid::WithoutBraces);
    EXPECT_EQ(list.menuRowForKey(Qt::Key_Menu, Qt::NoModifier), cursor);
    EXPECT_EQ(list.menuRowForKey(Qt::Key_F10, Qt::ShiftModifier), cursor);
    EXPECT_EQ(list.menuRowForKey(Qt::Key_F10, Qt::NoModifier), QString());
    EXPECT_EQ(list.menuRowForKey(Qt::Key_Return, Qt::NoModifier), QString());
    list.clickRow(idAt(0), Qt::ControlModifier);  // the cursor row leaves the selection
    // With the cursor row toggled out, the remaining selected row is named.
    EXPECT_EQ(list.menuRowForKey(Qt::Key_Menu, Qt::NoModifier), idAt(2).toString(QUuid::WithoutBraces));
}

TEST_F(ResultsListTest, SelectedCountCountsOnlySelectedAwaitingRowsOfferingTheFormat) {
    const auto awaiting = [&](const std::string& name, std::vector<zorvane::ExportFormat> formats) {
        ResultRow row = working(name);
        row.isAwaitingFormat = true;
        row.availableFormats = std::move(formats);
        return row;
    };
    using F = zorvane::ExportFormat;
    show({awaiting("a.gif", {F::png, F::mp4}), awaiting("b.jpg", {F::png}), awaiting("c.wav", {F::m4a}),
          awaiting("d.gif", {F::png})});
    // png is offered by rows 0 and 1 (c.wav has only m4a, and d.gif is unselected), which gives 2;
    // mp4 is offered only by row 0, which gives 1.
    list.setSelection(ids({0, 1, 2}));
    EXPECT_EQ(list.selectedCount(F::png, idAt(0)), 2);
    EXPECT_EQ(list.selectedCount(F::mp4, idAt(0)), 1);
    EXPECT_EQ(list.selectedCount(F::png, idAt(3)), 1) << "outside the selection";
    list.setSelection(ids({0}));
    EXPECT_EQ(list.selectedCount(F::png, idAt(0)), 1);
}

// No count is shown for zero or one row; from two up, the count appears in both titles.
TEST(ResultsListTitles, ClearAndRevertCountFromTwo) {
    EXPECT_EQ(clearTitle(0), "Clear");
    EXPECT_EQ(clearTitle(1), "Clear");
    EXPECT_EQ(clearTitle(2), "Clear 2 Items");
    EXPECT_EQ(revertTitle(1), "Revert to Original");
    EXPECT_EQ(revertTitle(4), "Revert 4 Files to Original");
}

}  // namespace
}  // namespace brimvaler
