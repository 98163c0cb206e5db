// The window model's answers to a conversion suggestion (accept, dismiss, and what the commit's
// end makes of the row) and the revert of replaced files through real tickets in the Trash.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/model/model_test_support.h"
#include "engine/files/revert.h"
#include "engine/files/trash_disposer.h"

namespace brimvaler {
namespace {

using namespace model_testing;
using testing_support::Latch;
using zorvane::ImageConversion;
using zorvane::ImageFormat;
using zorvane::RevertError;
using zorvane::RevertTicket;

// A conversion with chosen values; committing it is the test's business.
class ChosenConversion final : public ImageConversion {
public:
    // Passes all five values to ImageConversion unchanged, so each test picks the source,
    // destination, target format and both sizes. It adds no behaviour of its own.
    ChosenConversion(Path source, Path destination, ImageFormat target, std::int64_t originalBytes,
                     std::int64_t newBytes)
        : ImageConversion(std::move(source), std::move(destination), target, originalBytes, newBytes) {}
};

// The trashed path is "/trash/files/" plus the original's file name, e.g. "/trash/files/a.png" for
// dir/a.png. Nothing in these tests writes a file there, so these tickets serve only where
// revertOriginal is scripted or the ticket is only compared.
RevertTicket madeUpTicket(const Path& original, const Path& current, const std::string& identity) {
    // One stamp fills both stamp slots. Its identity string sets apart tickets that are otherwise
    // alike, as "1:1" and "1:2" do below.
    const zorvane::FileStamp stamp{identity, 1, timespec{1, 0}};
    return {original, current, "/trash/files/" + original.filename().string(), stamp, stamp};
}

// A commit that answers from a script, optionally after the test lets it go.
class ScriptedCommit {
public:
    // The second argument is read after any hold, so a stop made while the commit waits on release
    // is already visible to the script.
    std::function<CompressionOutcome(ImageConversion&, bool cancelledOnEntry)> script;
    // When false the commit runs straight through. When true it opens entered, then waits on
    // release before asking the script.
    bool hold = false;
    // Opened on every call, so a test can wait until the commit is really running before it stops
    // the model or removes the row.
    Latch entered;
    Latch release;
    // Atomic because the commit runs off the test thread: the test thread waits on entered while
    // the commit is held. Tests expect 1 to show that a second accept started nothing.
    std::atomic<int> calls = 0;

    // The lambda captures this, so the ScriptedCommit must stay alive for as long as the model can
    // still call it.
    std::function<CompressionOutcome(ImageConversion&)> function() {
        return [this](ImageConversion& conversion) {
            ++calls;
            entered.open();
            if (hold) release.wait();
            return script(conversion, platform::isCancelled());
        };
    }
};

// Each test starts with one compress row for a.png. Its outcome is earlier(), which carries a
// suggestion to convert the file to a.jpg.
class SuggestionsTest : public ModelTest {
protected:
    Path png = dir / "a.png";
    Path jpg = dir / "a.jpg";
    // earlierTicket stands for the earlier in-place compression (png to png) and commitTicket for
    // the conversion (png to jpg). Their distinct identities let the tests see which ticket ends
    // up on the row.
    RevertTicket earlierTicket = madeUpTicket(png, png, "1:1");
    RevertTicket commitTicket = madeUpTicket(png, jpg, "1:2");
    // The 8,000,000 → 2,000,000 sizes start where earlier() ends, so an accepted conversion
    // continues from the earlier compressed size.
    std::shared_ptr<ImageConversion> conversion =
        std::make_shared<ChosenConversion>(png, jpg, ImageFormat::jpeg, 8'000'000, 2'000'000);
    ScriptedCommit commit;
    // When set, revertOriginal waits on revertRelease, which keeps a row in the reverting set
    // while the test tries other actions on it.
    std::atomic<bool> holdReverts = false;
    Latch revertRelease;
    QUuid row;

    void SetUp() override {
        // By default every commit succeeds with converted(). A test can replace the script before
        // it accepts.
        commit.script = [this](ImageConversion&, bool) { return converted(); };
        CompressionModel::Neighbours neighbours;
        // Both neighbours are scripted, so neither accepting nor reverting touches files in this
        // fixture.
        neighbours.commitConversion = commit.function();
        neighbours.revertOriginal = [this](const RevertTicket&) {
            if (holdReverts) revertRelease.wait();
        };
        makeModel(realCollect(), std::move(neighbours));
        // One file gives one id. The row is then given a finished outcome directly, without
        // running compression.
        row = probe().addBatch(AppMode::compress, {png})[0];
        probe().setOutcome(row, earlier());
    }

    // What the commit of the conversion gives: the JPEG at its name, with its own ticket.
    CompressionOutcome converted() const {
        CompressionOutcome done =
            CompressionOutcome::withResult(jpg, Result::compressed(8'000'000, 2'000'000));
        // The commit's own ticket. The model is expected to combine it with the earlier ticket,
        // not to use it alone.
        done.revert = commitTicket;
        return done;
    }

    // 10,000,000 → 8,000,000 with a ticket and a suggestion.
    CompressionOutcome earlier() const {
        CompressionOutcome outcome =
            CompressionOutcome::withResult(png, Result::compressed(10'000'000, 8'000'000));
        outcome.quality = 80;
        outcome.revert = earlierTicket;
        outcome.conversion = conversion;
        return outcome;
    }

    // The fixture's only row while the model is in compress mode.
    const ResultRow& shown() const { return model->rows().at(0); }
    bool conversionEnded() {
        // A count of 0 means the model has finished handling the commit's return. The result of
        // waitFor is asserted by each caller.
        return waitFor([&] { return probe().conversionTaskCount() == 0; });
    }
};

// While the commit is held the row reads as working. After release the row takes 10,000,000 from
// the earlier outcome and 2,000,000 from the commit. The lifetime total is therefore 10,000,000 −
// 2,000,000 = 8,000,000.
TEST_F(SuggestionsTest, AnAcceptedJPEGCountsFromTheVeryFirstSizeAtItsNewNameWithAChainedTicket) {
    commit.hold = true;
    model->convertSuggested(row);
    // The row is cleared to show neither an outcome nor progress while the commit is held.
    EXPECT_TRUE(shown().isWorking()) << "neither outcome nor progress while committing";
    EXPECT_TRUE(model->isWorkingInCompress());

    commit.release.open();
    ASSERT_TRUE(conversionEnded());
    ASSERT_TRUE(shown().outcome);
    const CompressionOutcome& merged = *shown().outcome;
    EXPECT_EQ(merged.url, jpg);
    EXPECT_EQ(shown().url, jpg);
    // The original size comes from the earlier outcome, not from the commit's 8,000,000 starting
    // size.
    EXPECT_EQ(merged.result, Result::compressed(10'000'000, 2'000'000));
    EXPECT_FALSE(merged.pixelsUntouched);
    // The earlier quality and the suggestion do not carry over to the converted file.
    EXPECT_FALSE(merged.quality);
    EXPECT_FALSE(merged.conversion);
    // The row's ticket is the commit's ticket chained with the earlier one, not either ticket
    // alone.
    EXPECT_EQ(merged.revert, commitTicket.chained(earlierTicket));
    EXPECT_FALSE(model->isWorkingInCompress());
    // The earlier 2,000,000 plus the conversion's further 6,000,000, counted once.
    EXPECT_EQ(settings->lifetimeSavedBytes(), 8'000'000);
}

// The second accept comes while the first commit is held, so it finds the row already has a
// conversion task and starts nothing.
TEST_F(SuggestionsTest, TwoQuickAcceptsStartOneCommit) {
    commit.hold = true;
    model->convertSuggested(row);
    model->convertSuggested(row);
    // Waiting on entered proves the single commit did begin before it is released.
    commit.entered.wait();
    commit.release.open();
    ASSERT_TRUE(conversionEnded());
    EXPECT_EQ(commit.calls, 1);
}

// Five kinds of row must be refused: reverted, being reverted, without a suggestion, still
// working, and an id that names no row. Each refusal leaves the rows untouched and starts no
// commit.
TEST_F(SuggestionsTest, RowsThatCannotConvertAreRefusedSilently) {
    const auto add = [&](const char* name, std::optional<CompressionOutcome> outcome) {
        const QUuid id = probe().addBatch(AppMode::compress, {dir / name})[0];
        if (outcome) probe().setOutcome(id, std::move(*outcome));
        return id;
    };
    const QUuid reverted = add("b.png", earlier());
    const QUuid beingReverted = add("c.png", earlier());
    const QUuid withoutSuggestion =
        add("d.png", CompressionOutcome::withResult(dir / "d.png", Result::alreadyOptimal(5)));
    const QUuid working = add("e.png", std::nullopt);
    // holdReverts is still false here, so this revert runs to its end and b.png becomes reverted.
    model->revert({reverted});
    ASSERT_TRUE(waitFor([&] { return probe().reverting().empty(); }));
    // This revert stays held, so c.png is still in the reverting set during the accepts below.
    holdReverts = true;
    model->revert({beingReverted});

    const std::vector<ResultRow> before = model->rows();
    // A freshly made uuid names no row.
    for (const QUuid& id : {reverted, beingReverted, withoutSuggestion, working, QUuid::createUuid()}) {
        model->convertSuggested(id);
    }
    EXPECT_EQ(model->rows(), before);
    EXPECT_EQ(probe().conversionTaskCount(), 0u);
    EXPECT_EQ(commit.calls, 0);
    // Let the held revert finish before the test ends.
    revertRelease.open();
    ASSERT_TRUE(waitFor([&] { return probe().reverting().empty(); }));
}

// The row is removed while the commit is held. The commit still runs once, but its answer finds no
// row and leaves the model idle.
TEST_F(SuggestionsTest, ARowRemovedWhileItsConversionCommitsGetsNothing) {
    commit.hold = true;
    model->convertSuggested(row);
    commit.entered.wait();
    probe().removeRow(row);
    commit.release.open();
    ASSERT_TRUE(conversionEnded());
    EXPECT_EQ(commit.calls, 1) << "the file is still converted";
    EXPECT_TRUE(model->rows().empty());
    EXPECT_FALSE(model->isWorking());
}

// A stop while the commit runs shows the row cancelled; the commit's end then writes what it did.
TEST_F(SuggestionsTest, AfterAStopTheCommitsEndWritesItsOwnOutcome) {
    struct Case {
        const char* name;
        bool honoursCancellation;  // the commit had not begun moving files
        Result expected;
    };
    // After a stop, a commit that had begun moving files still reports 10,000,000 → 2,000,000. A
    // commit that honoured the stop returns a cancelled outcome, which restores the earlier
    // 10,000,000 → 8,000,000.
    const Case cases[] = {
        {"moving had begun", false, Result::compressed(10'000'000, 2'000'000)},
        {"nothing moved yet", true, Result::compressed(10'000'000, 8'000'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh commit and model for each case. The local stoppable outlives its use because
        // conversionEnded is awaited before the iteration ends.
        ScriptedCommit stoppable;
        stoppable.hold = true;
        stoppable.script = [&](ImageConversion&, bool) {
            if (c.honoursCancellation && platform::isCancelled())
                return CompressionOutcome::cancelledOutcome(png);
            return converted();
        };
        CompressionModel::Neighbours neighbours;
        neighbours.commitConversion = stoppable.function();
        makeModel(realCollect(), std::move(neighbours));
        const QUuid id = probe().addBatch(AppMode::compress, {png})[0];
        probe().setOutcome(id, earlier());

        model->convertSuggested(id);
        stoppable.entered.wait();
        // stop shows the row as cancelled at once, before the commit returns.
        model->stop(AppMode::compress);
        ASSERT_TRUE(model->rows().at(0).outcome);
        EXPECT_EQ(model->rows().at(0).outcome->result, Result::cancelled());

        stoppable.release.open();
        ASSERT_TRUE(conversionEnded());
        ASSERT_TRUE(model->rows().at(0).outcome);
        // The commit's own answer replaces the cancelled display when it arrives.
        EXPECT_EQ(model->rows().at(0).outcome->result, c.expected);
        EXPECT_FALSE(model->rows().at(0).outcome->conversion);
    }
}

// A commit that did not convert: nothing was touched, so the earlier compression stays revertable.
TEST_F(SuggestionsTest, ACancelledCommitRestoresTheEarlierOutcomeAndAFailedOneKeepsItsTicket) {
    const CompressionError failure = CompressionError::codecFailed(png, ImageFormat::jpeg, "disk full");
    struct Case {
        const char* name;
        CompressionOutcome committed;
        Result shown;
        std::int64_t lifetime;
    };
    // Cancelled: the earlier 10,000,000 → 8,000,000 comes back, and its 2,000,000 stays in the
    // lifetime total. Failed: the row shows the failure, the earlier saving no longer counts (0),
    // and the earlier ticket is still kept.
    const Case cases[] = {
        {"cancelled", CompressionOutcome::cancelledOutcome(png), Result::compressed(10'000'000, 8'000'000),
         2'000'000},
        {"failed", CompressionOutcome::failedOutcome(png, failure), Result::failed(failure), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures c by reference, which holds because the commit ends within the iteration.
        commit.script = [&](ImageConversion&, bool) { return c.committed; };
        // Reset each time, because the previous case's end cleared the suggestion.
        probe().setOutcome(row, earlier());
        model->convertSuggested(row);
        ASSERT_TRUE(conversionEnded());
        const CompressionOutcome& outcome = *shown().outcome;
        EXPECT_EQ(outcome.result, c.shown);
        EXPECT_EQ(outcome.url, png);
        EXPECT_EQ(outcome.revert, earlierTicket);
        EXPECT_FALSE(outcome.conversion);
        EXPECT_EQ(settings->lifetimeSavedBytes(), c.lifetime);
    }
}

TEST_F(SuggestionsTest, KeepingTheOriginalLetsTheConversionGo) {
    std::weak_ptr<ImageConversion> held = conversion;
    // Dropping the fixture's pointer leaves the row's outcome as the only owner, so held.expired()
    // shows that keepOriginal released the conversion.
    conversion.reset();
    model->keepOriginal(row);
    ASSERT_TRUE(shown().outcome);
    EXPECT_FALSE(shown().outcome->conversion);
    EXPECT_EQ(shown().outcome->result, Result::compressed(10'000'000, 8'000'000));
    EXPECT_TRUE(held.expired()) << "something still holds the dismissed conversion";

    // With the suggestion dismissed there is nothing left to accept, so no task starts.
    model->convertSuggested(row);
    EXPECT_EQ(probe().conversionTaskCount(), 0u);
}

// A row without an outcome has nothing to dismiss, so keepOriginal leaves every row as it was.
TEST_F(SuggestionsTest, DismissingARowWithoutOutcomeChangesNothing) {
    const auto working = probe().addBatch(AppMode::compress, {dir / "b.png"})[0];
    const std::vector<ResultRow> before = model->rows();
    model->keepOriginal(working);
    EXPECT_EQ(model->rows(), before);
}

// Each case merges a commit outcome at a.jpg (900 → 300) with an earlier outcome. Compressed
// before (1000 → 900) gives 1000 → 300 and the chained ticket. Already optimal at 900 gives 900 →
// 300 and only the new ticket. A commit without a ticket gives no ticket, even though the earlier
// outcome had one.
TEST(MergeConvertedOutcome, SavingAndTicketFromWhatWasThere) {
    const Path png = "/p/a.png";
    const Path jpg = "/p/a.jpg";
    const ChosenConversion conversion(png, jpg, ImageFormat::jpeg, 900, 300);
    const RevertTicket older = madeUpTicket(png, png, "1:1");
    const RevertTicket newer = madeUpTicket(png, jpg, "1:2");
    const auto outcome = [](const Path& url, Result result, std::optional<RevertTicket> ticket) {
        CompressionOutcome made = CompressionOutcome::withResult(url, std::move(result));
        made.revert = std::move(ticket);
        return made;
    };
    struct Case {
        const char* name;
        CompressionOutcome earlier;
        std::optional<RevertTicket> committedTicket;
        Result result;
        std::optional<RevertTicket> ticket;
    };
    const Case cases[] = {
        {"compressed before", outcome(png, Result::compressed(1000, 900), older), newer,
         Result::compressed(1000, 300), newer.chained(older)},
        {"already optimal before", outcome(png, Result::alreadyOptimal(900), std::nullopt), newer,
         Result::compressed(900, 300), newer},
        {"no ticket from the commit", outcome(png, Result::compressed(1000, 900), older), std::nullopt,
         Result::compressed(1000, 300), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompressionOutcome merged = CompressionModel::mergeConvertedOutcome(
            outcome(jpg, Result::compressed(900, 300), c.committedTicket), c.earlier, conversion);
        EXPECT_EQ(merged.url, jpg);
        EXPECT_EQ(merged.result, c.result);
        EXPECT_EQ(merged.revert, c.ticket);
    }
}

TEST_F(ModelTest, WithoutInPlaceConversionsAnAcceptedSuggestionFailsAndTouchesNothing) {
    makeModel();
    const Path png = dir / "a.png";
    testing_support::writeFile(png, "picture");
    const QUuid row = probe().addBatch(AppMode::compress, {png})[0];
    CompressionOutcome earlier = CompressionOutcome::withResult(png, Result::compressed(100, 70));
    earlier.revert = madeUpTicket(png, png, "1:1");
    earlier.conversion = std::make_shared<ChosenConversion>(png, dir / "a.jpg", ImageFormat::jpeg, 70, 10);
    probe().setOutcome(row, earlier);

    model->convertSuggested(row);
    ASSERT_TRUE(waitFor([&] { return probe().conversionTaskCount() == 0; }));
    const CompressionOutcome& shown = *model->rows().at(0).outcome;
    EXPECT_EQ(shown.result.kind(), Result::Case::failed);
    EXPECT_EQ(shown.revert, earlier.revert);
    EXPECT_EQ(testing_support::readFile(png), testing_support::bytesOf("picture"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.jpg"));
}

// Real tickets: each original went to the Trash and a new file took its place under another name.
class RevertTest : public ModelTest {
protected:
    testing_support::IsolatedHome home;

    // Writes stem.png, sends it to the Trash, then writes stem.jpg in its place. The ticket
    // records the stamps of the trashed original and the new file, which lets a revert notice a
    // file changed afterwards, as the edited case shows.
    RevertTicket replaced(const std::string& stem) {
        const Path original = dir / (stem + ".png");
        const Path current = dir / (stem + ".jpg");
        testing_support::writeFile(original, "original " + stem);
        const auto trashed = zorvane::TrashDisposer().dispose(original);
        testing_support::writeFile(current, "new " + stem);
        return {original, current, *trashed, *zorvane::captureFileStamp(*trashed),
                *zorvane::captureFileStamp(current)};
    }
    // One compress row per ticket, each 1,000 → 400 bytes.
    std::vector<QUuid> rowsFor(const std::vector<RevertTicket>& tickets) {
        std::vector<Path> files;
        for (const auto& ticket : tickets) files.push_back(ticket.currentURL);
        const auto ids = probe().addBatch(AppMode::compress, files);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            CompressionOutcome outcome =
                CompressionOutcome::withResult(tickets[i].currentURL, Result::compressed(1000, 400));
            outcome.revert = tickets[i];
            probe().setOutcome(ids[i], outcome);
        }
        return ids;
    }
    bool jobsEnded() {
        return waitFor([&] { return probe().reverting().empty(); });
    }
};

TEST_F(RevertTest, APathTakenInTheMiddleKeepsThatRowAndNamesItsFile) {
    makeModel();
    const std::vector<RevertTicket> tickets{replaced("one"), replaced("two"), replaced("three")};
    const auto ids = rowsFor(tickets);
    // Written after two.png went to the Trash, so this file occupies the path the original would
    // return to.
    testing_support::writeFile(dir / "two.png", "someone else's");

    model->revert({ids.begin(), ids.end()});
    // All three rows enter the reverting set at once, before any job ends.
    EXPECT_EQ(probe().reverting(), (std::set<QUuid>{ids.begin(), ids.end()}));
    ASSERT_TRUE(jobsEnded());

    const auto& rows = model->rows();
    EXPECT_TRUE(rows[0].isReverted);
    EXPECT_FALSE(rows[1].isReverted);
    EXPECT_TRUE(rows[2].isReverted);
    EXPECT_EQ(rows[0].url, tickets[0].originalURL);
    EXPECT_EQ(rows[1].url, tickets[1].currentURL);
    EXPECT_EQ(testing_support::readFile(dir / "one.png"), testing_support::bytesOf("original one"));
    EXPECT_EQ(testing_support::readFile(dir / "two.jpg"), testing_support::bytesOf("new two"));
    EXPECT_EQ(model->revertFailure(), QStringLiteral("Another file is now called two.png, so the original "
                                                     "stayed in the Trash."));
    // Three rows made 1,800; the two reverts take out 1,200, which leaves 600.
    EXPECT_EQ(settings->lifetimeSavedBytes(), 600) << "only the row still compressed counts";
}

// A compressed file moved away did not change: the message says where the trouble is, and
// nothing is touched.
TEST_F(RevertTest, ACompressedFileMovedAwayIsSaidToBeGoneAndOneChangedInPlaceToBeChanged) {
    makeModel();
    const std::vector<RevertTicket> tickets{replaced("moved"), replaced("edited")};
    const auto ids = rowsFor(tickets);
    std::filesystem::create_directory(dir / "elsewhere");
    // Moving the compressed file away makes its revert fail before anything is touched. The
    // message names moved.jpg, the compressed file's own name.
    std::filesystem::rename(tickets[0].currentURL, dir / "elsewhere" / "moved.jpg");
    // Same path, new contents: the stamp no longer matches, and the message names the original,
    // edited.png.
    testing_support::writeFile(tickets[1].currentURL, "edited after it was compressed");

    model->revert({ids[0]});
    ASSERT_TRUE(jobsEnded());
    EXPECT_EQ(model->revertFailure(), QStringLiteral("moved.jpg is no longer where it was compressed, so "
                                                     "nothing was changed. The original is still in the "
                                                     "Trash."));
    EXPECT_EQ(testing_support::readFile(dir / "elsewhere" / "moved.jpg"),
              testing_support::bytesOf("new moved"));
    EXPECT_EQ(testing_support::readFile(tickets[0].trashedURL), testing_support::bytesOf("original moved"));
    EXPECT_FALSE(std::filesystem::exists(tickets[0].originalURL));

    // Clears the first message so the second revert's message stands alone.
    model->dismissRevertFailure();
    model->revert({ids[1]});
    ASSERT_TRUE(jobsEnded());
    EXPECT_EQ(model->revertFailure(), QStringLiteral("edited.png was changed after it was compressed, so it "
                                                     "was left as it is. The original is still in the "
                                                     "Trash."));
    for (const auto& row : model->rows()) EXPECT_FALSE(row.isReverted);
}

TEST_F(RevertTest, ManyFailuresAreCountedAndNameNoFile) {
    makeModel();
    std::vector<RevertTicket> tickets{replaced("one"), replaced("two"), replaced("three")};
    // With every trashed original gone, all three reverts fail, and the message counts them
    // instead of naming a file.
    for (const auto& ticket : tickets) std::filesystem::remove(ticket.trashedURL);
    const auto ids = rowsFor(tickets);

    model->revert({ids.begin(), ids.end()});
    ASSERT_TRUE(jobsEnded());
    EXPECT_EQ(model->revertFailure(),
              QStringLiteral("3 originals couldn't be restored. Their files were left as they are."));
    for (const auto& row : model->rows()) EXPECT_FALSE(row.isReverted);
}

TEST_F(RevertTest, ARevertTakesTheSavingOutOfTheLifetimeTotal) {
    makeModel();
    // One row at 1,000 → 400 adds 600. Its revert brings the total back to 0 and reports no
    // failure.
    const auto ids = rowsFor({replaced("one")});
    EXPECT_EQ(settings->lifetimeSavedBytes(), 600);
    model->revert({ids[0]});
    ASSERT_TRUE(jobsEnded());
    EXPECT_TRUE(model->rows()[0].isReverted);
    EXPECT_EQ(settings->lifetimeSavedBytes(), 0);
    EXPECT_FALSE(model->revertFailure());
}

// The held revertOriginal lets the test make several requests while one revert is still running.
TEST_F(ModelTest, RevertSkipsRowsItCannotTakeAndNeverRunsARowTwice) {
    Latch release;
    std::mutex mutex;
    std::vector<Path> reverted;
    CompressionModel::Neighbours neighbours;
    neighbours.revertOriginal = [&](const RevertTicket& ticket) {
        release.wait();
        std::lock_guard lock(mutex);
        reverted.push_back(ticket.originalURL);
    };
    makeModel(realCollect(), std::move(neighbours));
    const auto ids = probe().addBatch(AppMode::compress, {dir / "a.png", dir / "b.png", dir / "c.png"});
    CompressionOutcome withTicket = CompressionOutcome::withResult(dir / "a.png", Result::compressed(10, 5));
    withTicket.revert = madeUpTicket(dir / "a.png", dir / "a.png", "1:1");
    probe().setOutcome(ids[0], withTicket);
    probe().setOutcome(ids[1], CompressionOutcome::withResult(dir / "b.png", Result::compressed(10, 5)));

    // An empty request, a row without a ticket and a row without an outcome start nothing.
    model->revert({});
    model->revert({ids[1], ids[2]});
    EXPECT_TRUE(probe().reverting().empty()) << "no ticket, no outcome: nothing starts";

    // ids[1] has no ticket and is skipped. The repeated request for ids[0] while it runs adds no
    // second job.
    model->revert({ids[0], ids[1]});
    model->revert({ids[0]});
    EXPECT_EQ(probe().reverting(), std::set<QUuid>{ids[0]});
    release.open();
    ASSERT_TRUE(waitFor([&] { return probe().reverting().empty(); }));
    // revertOriginal writes reverted from another thread, so reading it takes the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(reverted, std::vector<Path>{dir / "a.png"});
    EXPECT_TRUE(model->rows()[0].isReverted);

    // A reverted row is refused here and never enters the reverting set.
    model->revert({ids[0]});
    EXPECT_TRUE(probe().reverting().empty()) << "a reverted row is never reverted again";
}

TEST(RevertFailureMessage, OneErrorNamesTheOriginal) {
    const Path url = "/photos/Holiday 1.png";
    struct Case {
        RevertError error;
        const char* text;
    };
    const Case cases[] = {
        {RevertError::originalMissing(url),
         "The original of Holiday 1.png is no longer in the Trash, so the compressed file was kept."},
        {RevertError::fileChanged(url),
         "Holiday 1.png was changed after it was compressed, so it was left as it is. The original is still "
         "in "
         "the Trash."},
        {RevertError::pathTaken(url),
         "Another file is now called Holiday 1.png, so the original stayed in the Trash."},
        {RevertError::failed(url, "not shown"),
         "The original of Holiday 1.png couldn't be restored. Both files are safe: the compressed one is "
         "where it "
         "was, the original is in the Trash."},
        {RevertError::bothInTrash(url, "not shown"),
         "Holiday 1.png couldn't be restored. Both the original and the compressed file are in the Trash, so "
         "you "
         "can put either one back from there."},
    };
    for (const Case& c : cases) {
        // A one-error list gives a sentence that names the file and says where each copy is.
        EXPECT_EQ(CompressionModel::revertFailureMessage({c.error}).toStdString(), c.text);
    }
    // The compressed file, under its own name, had left its place.
    EXPECT_EQ(
        CompressionModel::revertFailureMessage({{RevertError::fileChanged(url), "/photos/Holiday 1.jpg"}})
            .toStdString(),
        "Holiday 1.jpg is no longer where it was compressed, so nothing was changed. The original is "
        "still in the Trash.");
    // Two errors of any kinds give the counted message, which names no file.
    EXPECT_EQ(
        CompressionModel::revertFailureMessage({RevertError::pathTaken(url), RevertError::fileChanged(url)})
            .toStdString(),
        "2 originals couldn't be restored. Their files were left as they are.");
}

}  // namespace
}  // namespace brimvaler
