// Per-file admission: the download of a placeholder with its two progress reports, and how the
// errors of the waits become outcomes.

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/documents/pdf_work_gate.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/service/compression_service.h"
#include "engine/service/compression_service_test_support.h"

namespace zorvane {
namespace {

using namespace service_testing;
using testing_support::FakeEnvironment;

class Admission : public ServiceTestBase {
protected:
    std::shared_ptr<EncodingWorkBudget> budget = std::make_shared<EncodingWorkBudget>();
    CodecRegistry registry;
    CompressionService::Neighbours neighbours;
    std::unique_ptr<CompressionService> service;

    CompressionService& make() {
        service = std::make_unique<CompressionService>(registry, nullptr, nullptr, fakeReplacer(disposer),
                                                       neighbours, budget);
        return *service;
    }
    CompressionOutcome compress(const Path& url) {
        if (!service) make();
        return service
            ->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                   recorder.progress(), recorder.outcome())
            .at(0);
    }
};

TEST_F(Admission, APlaceholderReportsDownloadingThenEncodingBeforeItsWorkReports) {
    registry = CodecRegistry({std::make_shared<FakeCodec>(
        ImageFormat::png,
        [](const Path&, const Path& destination, CompressionLevel, const MetadataPolicy&, CompressionEffort) {
            (*FileCompressionProgress::currentReporter())(FileCompressionProgress{Stage::validating, 0.5});
            return writeCandidate(destination, pngBytes(100));
        })});
    const Path url = placeholder("photo.png", pngBytes(1000));
    const auto outcome = compress(url);
    EXPECT_EQ(outcome.result, CompressionOutcome::Result::compressed(1000, 100));
    const std::vector<FileCompressionProgress> expected{
        {Stage::downloading, 0}, {Stage::encoding, 0}, {Stage::validating, 0.5}};
    EXPECT_EQ(recorder.progressOf(url), expected);
    EXPECT_EQ(environment.downloadsStarted(), 1);
}

TEST_F(Admission, AFailedDownloadEndsTheFileWithoutTakingAGateOrAPermit) {
    environment.setDownload(FakeEnvironment::Download::fail);
    const Path url = placeholder("paper.pdf");
    const auto taken = PDFWorkGate::timesTaken();
    const auto outcome = compress(url);
    EXPECT_EQ(outcome, CompressionOutcome::failedOutcome(url, CompressionError::cloudDownloadFailed(url)));
    EXPECT_EQ(PDFWorkGate::timesTaken(), taken);
    EXPECT_EQ(budget->counters().arrivals, 0);
    const std::vector<FileCompressionProgress> expected{{Stage::downloading, 0}};
    EXPECT_EQ(recorder.progressOf(url), expected);
}

TEST_F(Admission, AStopDuringTheDownloadEndsCancelledAndTheReadFinishesWithoutGateOrPermit) {
    environment.setDownload(FakeEnvironment::Download::waitForLatch);
    const Path url = placeholder("paper.pdf");
    const auto taken = PDFWorkGate::timesTaken();
    make();
    OpenOnExit open({&environment.downloadLatch()});
    BackgroundBatch batch([&] {
        return service->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::maximum,
                                             false, recorder.progress(), recorder.outcome());
    });
    ASSERT_TRUE(eventually([&] { return recorder.started(url); }));
    service->stop(url);
    EXPECT_EQ(batch.wait().at(0), CompressionOutcome::cancelledOutcome(url));
    environment.downloadLatch().open();
    service.reset();  // waits for the file's work task
    EXPECT_EQ(PDFWorkGate::timesTaken(), taken);
    EXPECT_EQ(budget->counters().arrivals, 0);
    const std::vector<FileCompressionProgress> expected{{Stage::downloading, 0}};
    EXPECT_EQ(recorder.progressOf(url), expected);
}

TEST_F(Admission, ErrorsOfTheImageMemoryPermitBecomeOutcomes) {
    const Path url = file("photo.png", pngBytes(100));
    struct Row {
        std::function<void()> raise;
        CompressionOutcome expected;
    };
    const std::vector<Row> rows{
        {[] { throw ImageMemoryBudget::Failure(ImageMemoryBudget::Failure::imageTooLarge); },
         CompressionOutcome::failedOutcome(
             url, CompressionError::unreadable(
                      url, "This image needs more memory than can safely be used. The original was kept"))},
        // Any other error keeps its own description.
        {[] { throw std::runtime_error("The image size could not be estimated"); },
         CompressionOutcome::failedOutcome(
             url, CompressionError::unreadable(url, "The image size could not be estimated"))},
        {[] { throw platform::Cancelled(); }, CompressionOutcome::cancelledOutcome(url)},
    };
    for (const auto& row : rows) {
        neighbours.imageMemoryPermit = [&](const Path&, std::optional<ExportFormat> target,
                                           std::optional<CompressionLevel>, const std::function<void()>&) {
            EXPECT_FALSE(target.has_value());
            row.raise();
        };
        make();
        EXPECT_EQ(compress(url), row.expected);
    }
    EXPECT_EQ(budget->counters().used, 0);
}

}  // namespace
}  // namespace zorvane
