// Taking work and rows away again: stopping a mode or a row, a stopped runner that has not
// returned yet, clearing and removing rows; the summary counts and compressing again harder.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/model/model_test_support.h"

namespace brimvaler {
namespace {

using namespace model_testing;

// Tests for taking work and rows away from the compression model. StopTest extends ModelTest and
// drives the model only through public calls such as addFilesToCompress, stop, stopRow,
// removeRows, clear and recompressHarder. A scripted service can hold its calls until a test
// reports outcomes or finishes them, and it records each call, stop and cancellation. probe()
// seeds batches, outcomes and tasks directly, bypassing the scan, and it exposes the queue,
// runner, draining and batch counts for assertions. Because the work runs asynchronously, waitFor
// polls a condition and settles each step before the test checks the results.
CompressionOutcome compressedOutcome(const Path& url, std::int64_t before, std::int64_t after) {
    return CompressionOutcome::withResult(url, Result::compressed(before, after));
}

class StopTest : public ModelTest {
protected:
    // Writes real content to the file, so a scan that goes through the model finds an actual file
    // on disk.
    Path file(const std::string& name) {
        const Path path = dir / name;
        testing_support::writeFile(path, "content");
        return path;
    }
    // A compress intake, waited for until its batch has started (calls) or queued (queued).
    void compressStarted(const std::vector<Path>& files, std::size_t calls) {
        model->addFilesToCompress(files);
        // The helper asserts inside a void function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test when the wait times out.
        ASSERT_TRUE(waitFor([&] { return service->callCount() == calls; }));
    }
    // Returns the first row whose url matches, and throws when there is none, so a missing row
    // fails loudly instead of being read. The reference points into model->rows() and is only good
    // until the rows change again.
    const ResultRow& rowOf(const Path& url) {
        for (const auto& row : model->rows()) {
            if (row.url == url) return row;
        }
        throw std::out_of_range("no row of " + url.string());
    }
    std::optional<Result::Case> resultOf(const Path& url) {
        const auto& outcome = rowOf(url).outcome;
        // Returns nullopt while the row has no outcome yet, meaning it is still queued or working.
        return outcome ? std::optional(outcome->result.kind()) : std::nullopt;
    }
    // Convert rows that await JPEG or PNG, one batch.
    std::vector<QUuid> awaitingRows(const std::vector<Path>& files) {
        // Switches to convert mode first, then seeds the rows through probe() without a scan and
        // marks every row as awaiting a choice between JPEG and PNG.
        model->setMode(AppMode::convert);
        const auto ids = probe().addBatch(AppMode::convert, files);
        for (const QUuid& id : ids) probe().setAwaitingFormat(id, {ExportFormat::jpeg, ExportFormat::png});
        return ids;
    }
};

TEST_F(StopTest, StoppingCompressCancelsItsRunnersAndQueueAndStartsWaitingConvertWorkAtOnce) {
    service->holdCalls();
    service->holdThroughStops();
    makeModel();
    const Path a = file("a.png"), b = file("b.png"), c = file("c.png"), d = file("d.png");
    const Path x = file("x.png"), y = file("y.png");
    // Each intake starts its own service call: a and b become call 0, and c becomes call 1.
    ASSERT_NO_FATAL_FAILURE(compressStarted({a, b}, 1));
    ASSERT_NO_FATAL_FAILURE(compressStarted({c}, 2));
    model->exportFiles({x}, ExportFormat::jpeg);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 3; }));
    // Goes back to compress mode after the export, so d is added to compress.
    model->setMode(AppMode::compress);
    model->addFilesToCompress({d});
    // By now d cannot start and waits in the queue, and y joins it after the export below.
    ASSERT_TRUE(waitFor([&] { return probe().queue().size() == 1; }));
    model->exportFiles({y}, ExportFormat::png);
    model->setMode(AppMode::compress);
    ASSERT_EQ(probe().queue().size(), 2u);
    service->reportOutcome(0, compressedOutcome(a, 100, 50));
    ASSERT_TRUE(waitFor([&] { return resultOf(a).has_value(); }));

    model->stop(AppMode::compress);
    EXPECT_FALSE(model->isWorkingInCompress());
    EXPECT_TRUE(model->isWorkingInConvert());
    EXPECT_TRUE(probe().queue().empty()) << "the waiting export starts in a freed place";
    // The two runners left are the export of x, which was never stopped, and the export of y,
    // which took the place freed by the stop.
    EXPECT_EQ(probe().runnerCount(), 2u);
    EXPECT_EQ(resultOf(a), Result::Case::compressed) << "a finished row keeps its outcome";
    // b and c were running and d was queued; all three end cancelled, while a keeps its earlier
    // result.
    for (const Path& stopped : {b, c, d}) EXPECT_EQ(resultOf(stopped), Result::Case::cancelled) << stopped;
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 4; }));
    EXPECT_EQ(service->calls()[3].urls, std::vector<Path>{y});
    // Only the two compress calls are cancelled at the service; call 2, the export of x, goes on.
    EXPECT_TRUE(service->wasCancelled(0));
    EXPECT_TRUE(service->wasCancelled(1));
    EXPECT_FALSE(service->wasCancelled(2));

    // The stopped runners still hold their files: a new export of one waits for their return.
    model->exportFiles({b}, ExportFormat::jpeg);
    EXPECT_EQ(probe().queue().size(), 1u);
    // The two stopped runners count as draining until the service returns them.
    EXPECT_EQ(probe().drainingCount(), 2u);
    // Returning runner 0 frees b, so the queued export of b becomes call 4, and one stopped runner
    // is still draining.
    service->finish(0);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 5; }));
    EXPECT_EQ(service->calls()[4].urls, std::vector<Path>{b});
    EXPECT_EQ(probe().drainingCount(), 1u);
    model->setMode(AppMode::compress);
    EXPECT_EQ(resultOf(b), Result::Case::cancelled) << "a cancellation of a stopped run is not applied";
}

TEST_F(StopTest, AStoppedRunsRealOutcomeStillReachesItsStoppedRow) {
    // Each file this service finishes ends as 100 bytes compressed to 40.
    service = std::make_shared<ScriptedCompressionService>(
        [](const Path& url) { return compressedOutcome(url, 100, 40); });
    service->holdCalls();
    service->holdThroughStops();
    makeModel();
    const Path a = file("a.png");
    ASSERT_NO_FATAL_FAILURE(compressStarted({a}, 1));
    model->stop(AppMode::compress);
    EXPECT_EQ(resultOf(a), Result::Case::cancelled);

    // Its commit had begun: the file did end compressed.
    service->finish(0);
    ASSERT_TRUE(waitFor([&] { return probe().drainingCount() == 0; }));
    // The late real result replaces the cancellation, and the lifetime total grows by 100 - 40 =
    // 60.
    EXPECT_EQ(resultOf(a), Result::Case::compressed);
    EXPECT_EQ(settings->lifetimeSavedBytes(), 60);
}

TEST_F(StopTest, StoppingARowTellsTheServiceOnlyWhenItsFileRunsAndAQueuedOneIsNeverSent) {
    service->holdCalls();
    makeModel();
    const Path a = file("a.png"), b = file("b.png"), q = file("q.png");
    ASSERT_NO_FATAL_FAILURE(compressStarted({a, b}, 1));
    // Shares a with the running batch, so it waits.
    model->addFilesToCompress({a, q});
    ASSERT_TRUE(waitFor([&] { return probe().queue().size() == 1; }));
    // The rows are [a, b] from the running batch and then [a, q] from the queued intake, so index
    // 1 is b running and index 3 is q waiting.
    const QUuid running = model->rows()[1].id;
    const QUuid queued = model->rows()[3].id;

    model->stopRow(queued);
    // A queued row is cancelled in the model only, and the service hears nothing.
    EXPECT_TRUE(service->stops().empty());
    EXPECT_EQ(model->rows()[3].outcome->result.kind(), Result::Case::cancelled);
    model->stopRow(running);
    EXPECT_EQ(service->stops(), std::vector<Path>{b});
    EXPECT_EQ(model->rows()[1].outcome->result.kind(), Result::Case::cancelled);
    EXPECT_FALSE(model->rows()[0].outcome) << "the rest of the batch goes on";

    model->stopRow(running);
    model->stopRow(QUuid::createUuid());
    EXPECT_EQ(service->stops().size(), 1u) << "a finished row or an unknown id is no stop";

    service->finish(0);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    // The second intake is sent after the first batch returns, without q because q was stopped.
    EXPECT_EQ(service->calls()[1].urls, std::vector<Path>{a}) << "the stopped file was sent";
}

TEST_F(StopTest, AStopDuringAScanOfItsModeAdmitsNothing) {
    testing_support::Latch latch;
    // The collector blocks on the latch, so the scan is still running when the stop arrives.
    makeModel([&](const std::vector<Path>& urls) {
        latch.wait();
        return realCollect()(urls);
    });
    model->addFilesToCompress({file("a.png")});
    ASSERT_TRUE(model->isScanning());
    const auto tasks = probe().scanTasks();
    ASSERT_EQ(tasks.size(), 1u);

    model->stop(AppMode::compress);
    EXPECT_FALSE(model->isScanning());
    EXPECT_FALSE(model->isScanningAny());
    // Once the latch opens, the scan task finishes and its posted result is delivered; the stop
    // has to drop that result.
    latch.open();
    tasks[0]->wait();
    deliverPosted();
    EXPECT_TRUE(model->rows().empty());
    EXPECT_TRUE(probe().queue().empty());
    EXPECT_EQ(service->callCount(), 0u);
}

TEST_F(StopTest, StoppedConversionRowsAwaitTheirTargetAgainAndAFinishedOneKeepsItsCopy) {
    service->holdCalls();
    makeModel();
    const Path a = file("a.png"), b = file("b.png"), c = file("c.png");
    const auto ids = awaitingRows({a, b, c});
    // Choosing JPEG for every id in the list sends all three rows to the service as one call.
    model->pickFormat(ids[0], {ids.begin(), ids.end()}, ExportFormat::jpeg);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    service->reportOutcome(0, CompressionOutcome::withResult(a, Result::converted(dir / "a.jpg", 10)));
    ASSERT_TRUE(waitFor([&] { return model->rows()[0].outcome.has_value(); }));

    model->stop(AppMode::convert);
    // Stopping convert leaves no export job, keeps a's finished copy, and returns b and c to
    // awaiting with both formats offered again.
    EXPECT_EQ(probe().exportJobCount(), 0u);
    EXPECT_EQ(model->rows()[0].outcome->result.kind(), Result::Case::converted);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_TRUE(model->rows()[i].isAwaitingFormat);
        EXPECT_FALSE(model->rows()[i].outcome);
        EXPECT_EQ(model->rows()[i].availableFormats,
                  (std::vector<ExportFormat>{ExportFormat::jpeg, ExportFormat::png}));
    }

    // One row of a running job: the service stops that file, the row awaits again.
    model->pickFormat(ids[1], {ids[1], ids[2]}, ExportFormat::png);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    // Stopping c inside the running job for b and c stops only c at the service; b stays in the
    // job.
    model->stopRow(ids[2]);
    EXPECT_EQ(service->stops(), std::vector<Path>{c});
    EXPECT_TRUE(model->rows()[2].isAwaitingFormat);
    EXPECT_FALSE(model->rows()[1].isAwaitingFormat);
}

TEST_F(StopTest, ARecompressionWaitsForTheStoppedRunAndItsLateReturnLeavesTheResetRowsAlone) {
    service = std::make_shared<ScriptedCompressionService>(
        [](const Path& url) { return compressedOutcome(url, 100, 50); });
    service->holdCalls();
    service->holdThroughStops();
    makeModel();
    const Path a = file("a.png"), b = file("b.png");
    ASSERT_NO_FATAL_FAILURE(compressStarted({a, b}, 1));
    service->reportOutcome(0, compressedOutcome(a, 1000, 600));
    ASSERT_TRUE(waitFor([&] { return resultOf(a).has_value(); }));
    model->stop(AppMode::compress);
    model->setLevel(CompressionLevel::hard);
    // At hard level, a (compressed at optimal) and b (cancelled) both qualify for recompression.
    ASSERT_EQ(model->recompressibleCount(), 2) << "a compressed and a cancelled row";

    model->recompressHarder();
    // The stopped run still holds a and b, so the new batch waits in the queue, but a's old
    // outcome is already cleared.
    ASSERT_EQ(probe().queue().size(), 1u) << "the batch waits for its stopped run";
    EXPECT_FALSE(rowOf(a).outcome);
    // Lets the held run return; its late outcomes must not land on the rows that were just reset.
    service->holdThroughStops(false);
    service->finish(0);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    EXPECT_EQ(service->calls()[1].urls, (std::vector<Path>{a, b}));
    EXPECT_EQ(service->calls()[1].level, CompressionLevel::hard);
    EXPECT_EQ(probe().runnerCount(), 1u);
    EXPECT_TRUE(probe().queue().empty());
    for (const Path& reset : {a, b}) {
        EXPECT_FALSE(rowOf(reset).outcome) << reset;
        EXPECT_EQ(rowOf(reset).requestedLevel, CompressionLevel::hard);
    }

    service->reportOutcome(1, compressedOutcome(a, 600, 500));
    service->finish(1);
    ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    // The saving counts from a's first size: 1000 bytes at the start and 500 after the hard pass.
    EXPECT_EQ(rowOf(a).outcome->result, Result::compressed(1000, 500));
    EXPECT_EQ(rowOf(b).outcome->result, Result::compressed(100, 50));
}

TEST_F(StopTest, RemovingTakesFinishedRowsOnlyAndKeepsARunningBatchAndTheLifetimeTotal) {
    service->holdCalls();
    makeModel();
    const Path a = file("a.png"), b = file("b.png");
    ASSERT_NO_FATAL_FAILURE(compressStarted({a, b}, 1));
    service->reportOutcome(0, compressedOutcome(a, 1000, 400));
    ASSERT_TRUE(waitFor([&] { return resultOf(a).has_value(); }));
    ASSERT_EQ(settings->lifetimeSavedBytes(), 600);
    const QUuid finished = model->rows()[0].id;
    const QUuid working = model->rows()[1].id;

    // An empty set removes nothing. Of the two ids, only the finished row a goes; b is still
    // working, so it stays and its batch stays too.
    model->removeRows({});
    model->removeRows({finished, working});
    EXPECT_EQ(shownFiles(), std::vector<Path>{b});
    EXPECT_EQ(probe().batchCount(), 1u);
    // Removing a row leaves the 1000 - 400 = 600 bytes already counted in the lifetime total.
    EXPECT_EQ(settings->lifetimeSavedBytes(), 600);

    service->finish(0);
    ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    model->removeRows({working});
    EXPECT_TRUE(model->rows().empty());
    EXPECT_EQ(probe().batchCount(), 0u) << "a batch left empty goes";
    EXPECT_EQ(settings->lifetimeSavedBytes(), 600);
}

TEST_F(StopTest, ClearEmptiesOnlyTheCurrentModeAndItsFoundNothingNote) {
    makeModel();
    std::filesystem::create_directory(dir / "empty");
    // An empty folder gives the compress mode its found-nothing note.
    model->addFilesToCompress({dir / "empty"});
    ASSERT_TRUE(waitFor([&] { return model->foundNothingInCurrentMode(); }));
    probe().addBatch(AppMode::compress, {file("a.png")});
    model->setMode(AppMode::convert);
    awaitingRows({file("b.png")});
    // The convert mode gets its own awaiting row and its own found-nothing note.
    model->addFilesToConvert({dir / "empty"});
    ASSERT_TRUE(waitFor([&] { return model->foundNothingInCurrentMode(); }));
    model->setMode(AppMode::compress);

    model->clear();
    EXPECT_TRUE(model->rows().empty());
    EXPECT_FALSE(model->foundNothingInCurrentMode());
    model->setMode(AppMode::convert);
    EXPECT_EQ(model->rows().size(), 1u);
    // Clearing compress leaves convert's row and note as they were.
    EXPECT_TRUE(model->foundNothingInCurrentMode());
}

TEST_F(StopTest, WorkProgressIsTheShareOfFilesDoneOfRunningWork) {
    // Expected progress is (finished files plus the reported fractions, each capped at 1) divided
    // by the number of files. For example, (1 + 0.5) / 2 = 0.75, 1 / 4 = 0.25, and 1.7 capped
    // gives 1 / 1 = 1.0. When nothing has been reported yet, there is no value at all.
    struct Case {
        const char* name;
        int files;
        int finished;
        std::vector<double> fractions;  // of the unfinished files, in order
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"nothing reported yet", 2, 0, {}, std::nullopt},
        {"one of two done, the other half way", 2, 1, {0.5}, 0.75},
        {"one of four done", 4, 1, {}, 0.25},
        {"a report past the end", 1, 0, {1.7}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a settled fixture with a new held service and a new model.
        settle();
        service = std::make_shared<ScriptedCompressionService>();
        service->holdCalls();
        makeModel();
        EXPECT_FALSE(model->workProgress()) << "nothing queued";
        std::vector<Path> files;
        for (int i = 0; i < c.files; ++i) files.push_back(file(std::to_string(i) + ".png"));
        ASSERT_NO_FATAL_FAILURE(compressStarted(files, 1));
        for (int i = 0; i < c.finished; ++i) service->reportOutcome(0, compressedOutcome(files[i], 10, 5));
        for (std::size_t i = 0; i < c.fractions.size(); ++i) {
            service->reportProgress(0, files[c.finished + i], {Stage::encoding, c.fractions[i]});
        }
        // Waits until every finished file shows an outcome and every partly done file shows
        // progress, before reading the share.
        ASSERT_TRUE(waitFor([&] {
            int shown = 0;
            for (const auto& row : model->rows()) shown += row.outcome || row.progress ? 1 : 0;
            return shown == c.finished + static_cast<int>(c.fractions.size());
        }));
        EXPECT_EQ(model->workProgress(), c.expected);
    }
}

TEST_F(StopTest, RecompressibleRowsAreFinishedCompressRowsBelowTheLevelThatNothingElseHolds) {
    makeModel();
    const auto outcome = [](const Path& url, Result result) {
        return CompressionOutcome::withResult(url, result);
    };
    struct Row {
        const char* name;
        CompressionLevel level;
        std::optional<Result> result;
        bool countsAtHard;
    };
    // Only rows that are compressed below hard, already optimal, or cancelled count. Results that
    // are hard, unchanged, failed, preview-only, converted or still working never count.
    const Row rows[] = {
        {"compressed at optimal", CompressionLevel::optimal, Result::compressed(10, 5), true},
        {"already optimal", CompressionLevel::optimal, Result::alreadyOptimal(10), true},
        {"cancelled", CompressionLevel::optimal, Result::cancelled(), true},
        {"compressed at hard", CompressionLevel::hard, Result::compressed(10, 5), false},
        {"unchanged", CompressionLevel::optimal,
         Result::unchanged(10, zorvane::CodecDeclineReason::alreadyProcessed()), false},
        {"failed", CompressionLevel::optimal, Result::failed(CompressionError::sourceChanged("/f.png")),
         false},
        {"would compress", CompressionLevel::optimal, Result::wouldCompress(10, 5), false},
        {"converted", CompressionLevel::optimal, Result::converted("/c.jpg", 5), false},
        {"still working", CompressionLevel::optimal, std::nullopt, false},
    };
    std::vector<Path> files;
    for (const Row& row : rows) files.push_back(dir / (std::string(row.name) + ".png"));
    std::vector<QUuid> ids;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Each row gets its own batch at its own level, seeded directly with no service call.
        ids.push_back(probe().addBatch(AppMode::compress, {files[i]}, rows[i].level).front());
        if (rows[i].result) probe().setOutcome(ids.back(), outcome(files[i], *rows[i].result));
    }
    int expected = 0;
    for (const Row& row : rows) expected += row.countsAtHard ? 1 : 0;

    EXPECT_EQ(model->recompressibleCount(), 0) << "at optimal nothing is harder";
    model->setLevel(CompressionLevel::hard);
    EXPECT_EQ(model->recompressibleCount(), expected);

    // Rows that something else holds, or that come from an export, never count.
    const auto extra = [&](const char* name) {
        const Path path = dir / name;
        const QUuid id = probe().addBatch(AppMode::compress, {path}).front();
        probe().setOutcome(id, outcome(path, Result::compressed(10, 5)));
        return id;
    };
    // Reverted, reverting, converting and exported rows are each compressed at optimal, yet none
    // of them adds to the recompressible count.
    probe().setReverted(extra("reverted.png"));
    probe().addReverting(extra("reverting.png"));
    probe().addConversionTask(extra("converting.png"));
    const QUuid exported = probe()
                               .addBatch(AppMode::compress, {dir / "exported.png"}, CompressionLevel::optimal,
                                         ExportFormat::jpeg)
                               .front();
    probe().setOutcome(exported, outcome(dir / "exported.png", Result::compressed(10, 5)));
    EXPECT_EQ(model->recompressibleCount(), expected);
    // Compressed or converted and not reverted, in any batch: the three of the table, and the
    // reverting, converting and exported rows.
    EXPECT_EQ(model->compressedFileCount(), 6);

    model->setMode(AppMode::convert);
    EXPECT_EQ(model->recompressibleCount(), 0) << "convert mode offers no recompression";
    model->setMode(AppMode::compress);

    // A conversion task on a compress row counts as compress work, so the press queues nothing.
    model->recompressHarder();
    EXPECT_TRUE(model->isWorking()) << "the conversion task is compress work: nothing happens";
    EXPECT_TRUE(probe().queue().empty());
    // Ends the seeded conversion task so that the fixture can settle.
    probe().endConversionTasks();
}

TEST_F(StopTest, RecompressingResetsOnlyQualifyingRowsAndRaisesTheirBatch) {
    service->holdCalls();
    makeModel();
    const Path files[] = {dir / "c.png", dir / "o.png", dir / "u.png", dir / "f.png"};
    // Seeds one batch of four rows: compressed, already optimal, unchanged and failed.
    const auto ids = probe().addBatch(AppMode::compress, {files[0], files[1], files[2], files[3]});
    probe().setOutcome(ids[0], compressedOutcome(files[0], 10, 5));
    probe().setOutcome(ids[1], CompressionOutcome::withResult(files[1], Result::alreadyOptimal(10)));
    probe().setOutcome(ids[2],
                       CompressionOutcome::withResult(
                           files[2], Result::unchanged(10, zorvane::CodecDeclineReason::alreadyProcessed())));
    probe().setOutcome(
        ids[3], CompressionOutcome::failedOutcome(files[3], CompressionError::sourceChanged(files[3])));

    model->recompressHarder();
    EXPECT_EQ(service->callCount(), 0u) << "nothing qualifies at optimal";
    model->setLevel(CompressionLevel::hard);
    model->recompressHarder();
    // Raising the batch to hard resets only c and o; u and f keep their outcomes, and u keeps its
    // requested level.
    EXPECT_EQ(probe().batchLevelOf(ids[0]), CompressionLevel::hard);
    const auto& rows = model->rows();
    EXPECT_FALSE(rows[0].outcome);
    EXPECT_FALSE(rows[1].outcome);
    EXPECT_TRUE(rows[2].outcome);
    EXPECT_TRUE(rows[3].outcome);
    EXPECT_EQ(rows[2].requestedLevel, CompressionLevel::optimal);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    // A single call carries only the reset rows, in their row order.
    EXPECT_EQ(service->calls()[0].urls, (std::vector<Path>{files[0], files[1]}));

    model->recompressHarder();
    EXPECT_TRUE(probe().queue().empty()) << "a press while the batch runs does nothing";
}

}  // namespace
}  // namespace brimvaler
