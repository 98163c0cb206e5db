// Stopping a whole mode, and the two summaries the menu-bar item reads.

#include <gtest/gtest.h>

#include "app/model/model_test_support.h"

namespace brimvaler {
namespace {

using namespace model_testing;

using StopTest = ModelTest;

TEST_F(StopTest, StoppingCompressEndsItsRunnersAndQueueAndLetsConvertWorkStart) {
    service->holdCalls();
    makeModel();
    for (const char* name : {"1.png", "2.png", "3.png", "4.png"}) model->addFilesToCompress({file(name)});
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 3 && probe().queue().size() == 1; }));
    model->exportFiles({file("5.png")}, ExportFormat::jpeg);
    model->setMode(AppMode::compress);
    ASSERT_EQ(probe().queue().size(), 2u);
    probe().addScan(AppMode::compress);
    probe().setPendingDrop(
        CompressionModel::PendingDrop{QUuid::createUuid(), AppMode::compress, {}, {}, 0, false, {}});

    model->stop(AppMode::compress);
    EXPECT_FALSE(model->isWorkingInCompress()) << "the runners' entries go at once";
    EXPECT_FALSE(model->isScanningAny());
    EXPECT_FALSE(model->pendingDrop());
    EXPECT_EQ(probe().queue().size(), 0u) << "the queued compress batch leaves; the export starts";
    ASSERT_EQ(model->rows().size(), 4u);
    for (const ResultRow& row : model->rows()) {
        ASSERT_TRUE(row.outcome);
        EXPECT_EQ(row.outcome->result.kind(), Result::Case::cancelled);
    }
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 4; }));
    EXPECT_EQ(service->calls()[3].target, ExportFormat::jpeg);
    EXPECT_TRUE(model->isWorkingInConvert());
    EXPECT_TRUE(waitFor([&] { return service->runningCount() == 1; })) << "cancelled calls return";
}

TEST_F(StopTest, StoppingConvertPutsPickedRowsBackToAwaitingTheirTarget) {
    service->holdCalls();
    makeModel();
    const auto ids = probe().addBatch(AppMode::convert, {file("a.png"), file("b.png")});
    for (const QUuid& id : ids) probe().setAwaitingFormat(id, {ExportFormat::jpeg, ExportFormat::webp});
    model->pickFormat(ids[0], {ids[0], ids[1]}, ExportFormat::webp);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));

    model->stop(AppMode::convert);
    EXPECT_FALSE(model->isWorking());
    EXPECT_EQ(probe().exportJobCount(), 0u);
    for (const ResultRow& row : model->rows()) {
        EXPECT_TRUE(row.isAwaitingFormat);
        EXPECT_FALSE(row.outcome);
    }
}

TEST_F(StopTest, ProgressCountsTheRowsOfRunningAndQueuedWorkAndTheCountTheSmallerFiles) {
    service->holdCalls();
    makeModel();
    EXPECT_EQ(model->workProgress(), std::nullopt);
    model->addFilesToCompress({file("a.png"), file("b.png")});
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    EXPECT_EQ(model->workProgress(), std::nullopt) << "no progress yet";

    const auto rows = model->rows();
    probe().setOutcome(rows[0].id, CompressionOutcome::withResult(rows[0].url, Result::compressed(100, 50)));
    probe().setProgress(rows[1].id, FileCompressionProgress{Stage::encoding, 0.5});
    EXPECT_EQ(model->workProgress(), 0.75);
    EXPECT_EQ(model->compressedFileCount(), 1);

    // Finished batches count no more; a converted copy counts as one more file.
    const auto done = probe().addBatch(AppMode::convert, {file("c.gif")});
    probe().setOutcome(done[0],
                       CompressionOutcome::withResult(dir / "c.gif", Result::converted(dir / "c.png", 10)));
    probe().setOutcome(rows[1].id, CompressionOutcome::withResult(rows[1].url, Result::alreadyOptimal(100)));
    EXPECT_EQ(model->workProgress(), 1.0);
    EXPECT_EQ(model->compressedFileCount(), 2);
}

}  // namespace
}  // namespace brimvaler
