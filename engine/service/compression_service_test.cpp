// The batch scheduler: lanes, parallel width, look-ahead, stops, batch cancellation and the
// outcome callback. Files are cloud placeholders whose download waits on a latch, so a started
// file shows itself with its (downloading, 0) report and stays put until the test stops it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/service/batch_counter.h"
#include "engine/service/compression_service.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/serial_gate.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/sleep.h"

namespace zorvane {
namespace {

using namespace service_testing;
using Case = CompressionOutcome::Result::Case;
using testing_support::FakeEnvironment;

class Scheduling : public ServiceTestBase {
protected:
    Scheduling() { environment.setDownload(FakeEnvironment::Download::waitForLatch); }

    // The count stays in force for the test: each batch reads its parallel width when it starts.
    std::unique_ptr<CompressionService> makeService(int cores = 8,
                                                    CompressionService::Neighbours neighbours = {}) {
        cores_.emplace(cores);
        return std::make_unique<CompressionService>(CodecRegistry(), nullptr, nullptr, fakeReplacer(disposer),
                                                    std::move(neighbours),
                                                    std::make_shared<EncodingWorkBudget>());
    }

    std::optional<platform::ScopedProcessorCount> cores_;

    std::vector<Path> placeholders(const std::string& prefix, const std::string& extension, int count) {
        std::vector<Path> urls;
        for (int i = 0; i < count; ++i)
            urls.push_back(placeholder(prefix + std::to_string(i) + "." + extension));
        return urls;
    }

    BackgroundBatch compress(CompressionService& service, std::vector<Path> urls) {
        return BackgroundBatch([&service, this, urls = std::move(urls)] {
            return service.compressWithProgress(urls, CompressionLevel::optimal, CompressionEffort::maximum,
                                                false, recorder.progress(), recorder.outcome());
        });
    }

    // Stops the files of one lane one by one and checks that each started only after the one
    // before it had finished.
    void runOneAtATime(CompressionService& service, const std::vector<Path>& urls) {
        for (std::size_t i = 0; i < urls.size(); ++i) {
            ASSERT_TRUE(eventually([&] { return recorder.started(urls[i]); })) << i;
            EXPECT_EQ(recorder.outcomesAtStart(urls[i]), static_cast<int>(i));
            EXPECT_EQ(recorder.startedCount(), static_cast<int>(i) + 1);
            service.stop(urls[i]);
            ASSERT_TRUE(eventually([&] { return recorder.outcomeCount() == static_cast<int>(i) + 1; }));
        }
    }
};

TEST_F(Scheduling, AnEmptyListReturnsAtOnceWithoutABatchNumberOrCallbacks) {
    auto service = makeService();
    const auto before = BatchCounter::next();
    EXPECT_TRUE(service
                    ->compressWithProgress({}, CompressionLevel::optimal, CompressionEffort::maximum, true,
                                           recorder.progress(), recorder.outcome())
                    .empty());
    EXPECT_TRUE(service->convert({}, ExportFormat::jpeg, recorder.progress(), recorder.outcome()).empty());
    EXPECT_EQ(BatchCounter::next(), before + 1);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(Scheduling, EveryFileEndsInOneOutcomeInListOrderAndIsReportedOnce) {
    auto service = makeService(3);
    std::vector<Path> urls;
    for (int i = 0; i < 12; ++i) {
        urls.push_back(file("text" + std::to_string(i) + ".txt", testing_support::bytesOf("not a picture")));
    }
    urls.push_back(dir / "missing.png");
    const auto outcomes =
        service->compressWithProgress(urls, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                      recorder.progress(), recorder.outcome());
    ASSERT_EQ(outcomes.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(outcomes[i].url, urls[i]);
        EXPECT_EQ(recorder.outcomeOf(urls[i]), outcomes[i]);
    }
    EXPECT_EQ(outcomes[0].result, CompressionOutcome::Result::unsupported(std::nullopt));
    EXPECT_EQ(outcomes.back().result.kind(), Case::failed);
    EXPECT_EQ(outcomes.back().result.error()->kind(), CompressionError::Case::unreadable);
    EXPECT_EQ(recorder.outcomeCount(), static_cast<int>(urls.size()));
    EXPECT_TRUE(recorder.progressOf(urls[0]).empty());  // a local file reports nothing before its work
}

TEST_F(Scheduling, TenPDFsStartOneAfterAnother) {
    auto service = makeService();
    OpenOnExit open({&environment.downloadLatch()});
    const auto urls = placeholders("document", "pdf", 10);
    auto batch = compress(*service, urls);
    runOneAtATime(*service, urls);
    for (const auto& outcome : batch.wait()) EXPECT_EQ(outcome.result.kind(), Case::cancelled);
}

TEST_F(Scheduling, ImagesRunUpToTheParallelWidthAndAVideoRunsBesideThem) {
    auto service = makeService(3);
    OpenOnExit open({&environment.downloadLatch()});
    auto urls = placeholders("image", "png", 10);
    const Path video = placeholder("clip.mp4");
    urls.insert(urls.begin(), video);
    auto batch = compress(*service, urls);

    ASSERT_TRUE(eventually([&] { return recorder.startedCount() == 4; }));
    EXPECT_TRUE(recorder.started(video));
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(recorder.started(urls[i]));
    // Each stopped image lets exactly the next one in.
    for (int i = 1; i <= 7; ++i) {
        service->stop(urls[i]);
        ASSERT_TRUE(eventually([&] { return recorder.started(urls[i + 3]); }));
        EXPECT_EQ(recorder.outcomesAtStart(urls[i + 3]), i);
    }
    EXPECT_EQ(recorder.startedCount(), 11);
    batch.cancel();
    EXPECT_EQ(batch.wait().size(), urls.size());
}

TEST_F(Scheduling, WithWidthOneThePDFAfterAnImageStartsOnlyWhenTheImageHasFinished) {
    auto service = makeService(1);
    OpenOnExit open({&environment.downloadLatch()});
    const Path image = placeholder("photo.png");
    const Path pdf = placeholder("paper.pdf");
    auto batch = compress(*service, {image, pdf});
    ASSERT_TRUE(eventually([&] { return recorder.started(image); }));
    EXPECT_FALSE(recorder.started(pdf));
    service->stop(image);
    ASSERT_TRUE(eventually([&] { return recorder.started(pdf); }));
    EXPECT_EQ(recorder.outcomesAtStart(pdf), 1);
    service->stop(pdf);
    batch.wait();
}

TEST_F(Scheduling, BehindThreeHundredVideosAnImageStartsWhenThe44thVideoHasFinished) {
    auto service = makeService(2);
    OpenOnExit open({&environment.downloadLatch()});
    auto urls = placeholders("clip", "mov", 300);
    const Path image = placeholder("photo.png");
    urls.push_back(image);
    auto batch = compress(*service, urls);
    for (int i = 0; i < 44; ++i) {
        ASSERT_TRUE(eventually([&] { return recorder.started(urls[i]); })) << i;
        EXPECT_FALSE(recorder.started(image)) << i;
        service->stop(urls[i]);
    }
    ASSERT_TRUE(eventually([&] { return recorder.started(image); }));
    EXPECT_EQ(recorder.outcomesAtStart(image), 44);
    batch.cancel();
    const auto outcomes = batch.wait();
    ASSERT_EQ(outcomes.size(), urls.size());
    EXPECT_EQ(outcomes[299].result.kind(), Case::cancelled);
}

TEST_F(Scheduling, AFileStoppedBeforeItsTurnIsReportedCancelledInItsTurnAndNeverStarts) {
    auto service = makeService();
    OpenOnExit open({&environment.downloadLatch()});
    const auto urls = placeholders("document", "pdf", 3);
    auto batch = compress(*service, urls);
    ASSERT_TRUE(eventually([&] { return recorder.started(urls[0]); }));
    service->stop(urls[1]);
    service->stop(urls[0]);
    ASSERT_TRUE(eventually([&] { return recorder.started(urls[2]); }));
    EXPECT_EQ(recorder.outcomesAtStart(urls[2]), 2);
    EXPECT_EQ(recorder.outcomeOf(urls[1]), CompressionOutcome::cancelledOutcome(urls[1]));
    EXPECT_FALSE(recorder.started(urls[1]));
    service->stop(urls[2]);
    const auto outcomes = batch.wait();
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.result.kind(), Case::cancelled);
    EXPECT_FALSE(recorder.started(urls[1]));
}

TEST_F(Scheduling, ARunningFileStoppedIsReportedAtOnceWhileItsWorkIsStillBlocked) {
    auto service = makeService();
    OpenOnExit open({&environment.downloadLatch()});
    const auto urls = placeholders("clip", "mp4", 2);
    auto batch = compress(*service, urls);
    ASSERT_TRUE(eventually([&] { return recorder.started(urls[0]); }));
    service->stop(urls[0]);
    // Its download still waits on the latch, yet its outcome is in and the lane's next file runs.
    ASSERT_TRUE(eventually([&] { return recorder.started(urls[1]); }));
    EXPECT_EQ(recorder.outcomeOf(urls[0]), CompressionOutcome::cancelledOutcome(urls[0]));
    EXPECT_FALSE(environment.downloadLatch().isOpen());
    environment.downloadLatch().open();
    const auto outcomes = batch.wait();
    EXPECT_EQ(outcomes[0].result.kind(), Case::cancelled);
    EXPECT_EQ(outcomes[1].result, CompressionOutcome::Result::unsupported(std::nullopt));
}

TEST_F(Scheduling, CancellingTheBatchEndsRunningFilesAndCancelsTheRestWithoutReportingThem) {
    auto service = makeService();
    OpenOnExit open({&environment.downloadLatch()});
    const auto urls = placeholders("document", "pdf", 5);
    auto batch = compress(*service, urls);
    ASSERT_TRUE(eventually([&] { return recorder.started(urls[0]); }));
    batch.cancel();
    const auto outcomes = batch.wait();
    ASSERT_EQ(outcomes.size(), 5u);
    for (std::size_t i = 0; i < urls.size(); ++i)
        EXPECT_EQ(outcomes[i], CompressionOutcome::cancelledOutcome(urls[i]));
    EXPECT_EQ(recorder.outcomeCount(), 1);
    EXPECT_TRUE(recorder.outcomeOf(urls[0]).has_value());
    EXPECT_EQ(recorder.startedCount(), 1);
}

TEST_F(Scheduling, ABatchWhoseTaskIsAlreadyCancelledStartsNothing) {
    auto service = makeService();
    const auto urls = placeholders("image", "png", 3);
    std::stop_source source;
    source.request_stop();
    platform::StopTokenScope scope(source.get_token());
    const auto outcomes =
        service->compressWithProgress(urls, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                      recorder.progress(), recorder.outcome());
    ASSERT_EQ(outcomes.size(), 3u);
    for (std::size_t i = 0; i < urls.size(); ++i)
        EXPECT_EQ(outcomes[i], CompressionOutcome::cancelledOutcome(urls[i]));
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(environment.downloadsStarted(), 0);
}

TEST_F(Scheduling, StoppingAURLOfAFinishedBatchDoesNothingToALaterBatch) {
    environment.setDownload(FakeEnvironment::Download::succeed);
    auto service = makeService();
    const Path text = file("notes.txt", testing_support::bytesOf("plain text"));
    const auto unsupported = CompressionOutcome::Result::unsupported(std::nullopt);
    EXPECT_EQ(service
                  ->compressWithProgress({text}, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                         {}, {})
                  .at(0)
                  .result,
              unsupported);
    service->stop(text);
    service->stop(dir / "never-given.png");
    EXPECT_EQ(service
                  ->compressWithProgress({text}, CompressionLevel::optimal, CompressionEffort::maximum, false,
                                         {}, {})
                  .at(0)
                  .result,
              unsupported);
}

TEST_F(Scheduling, OutcomesAreReportedOneAtATimeAcrossTwoBatches) {
    environment.setDownload(FakeEnvironment::Download::succeed);
    auto service = makeService(4);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    auto onOutcome = [&](const CompressionOutcome&) {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        platform::sleepForUncancellable(std::chrono::microseconds(200));
        --inside;
        ++calls;
    };
    std::vector<Path> first;
    std::vector<Path> second;
    for (int i = 0; i < 40; ++i) {
        first.push_back(file("a" + std::to_string(i) + ".txt", testing_support::bytesOf("text")));
        second.push_back(file("b" + std::to_string(i) + ".txt", testing_support::bytesOf("text")));
    }
    auto run = [&](const std::vector<Path>& urls) {
        return BackgroundBatch([&, urls] {
            return service->compressWithProgress(urls, CompressionLevel::optimal, CompressionEffort::maximum,
                                                 false, {}, onOutcome);
        });
    };
    auto a = run(first);
    auto b = run(second);
    EXPECT_EQ(a.wait().size(), 40u);
    EXPECT_EQ(b.wait().size(), 40u);
    EXPECT_EQ(calls, 80);
    EXPECT_EQ(most, 1);
}

// Convert mode: the lane follows the target. A converter that waits shows which serial gate its
// file holds.
TEST_F(Scheduling, ConvertModePutsMP4OnTheVideoLaneAndM4AAndExtractAudioOnTheAudioLane) {
    environment.setDownload(FakeEnvironment::Download::succeed);
    // One latch per round; the converter waits on the round's.
    std::vector<std::unique_ptr<Latch>> releases;
    for (int i = 0; i < 3; ++i) releases.push_back(std::make_unique<Latch>());
    std::atomic<int> round{0};
    std::atomic<int> converting{0};
    auto blockingConverter = [&](const Path& url) {
        ++converting;
        releases[round]->wait();
        return CompressionOutcome::withResult(url, CompressionOutcome::Result::converted(url, 1));
    };
    CompressionService::Neighbours neighbours;
    neighbours.convertToMP4 = blockingConverter;
    neighbours.exportM4A = blockingConverter;
    neighbours.extractAudio = blockingConverter;
    // A file started just before its stop may report progress after its batch has returned: every
    // round's recorder outlives the service, which waits for the files' work.
    std::vector<std::unique_ptr<Recorder>> recorders;
    auto service = makeService(8, neighbours);
    OpenOnExit open({releases[0].get(), releases[1].get(), releases[2].get()});

    struct Row {
        ExportFormat target;
        SerialGate& held;
        SerialGate& free;
    };
    const std::vector<Row> rows{{ExportFormat::mp4, SerialGate::video(), SerialGate::audio()},
                                {ExportFormat::m4a, SerialGate::audio(), SerialGate::video()},
                                {ExportFormat::extractAudio, SerialGate::audio(), SerialGate::video()}};
    for (const auto& row : rows) {
        Recorder& seen = *recorders.emplace_back(std::make_unique<Recorder>());
        converting = 0;
        const auto urls = placeholders("movie" + std::to_string(round) + "-", "mkv", 3);
        auto batch = BackgroundBatch(
            [&] { return service->convert(urls, row.target, seen.progress(), seen.outcome()); });
        ASSERT_TRUE(eventually([&] { return converting == 1; }));
        EXPECT_TRUE(row.held.isOccupied());
        EXPECT_FALSE(row.free.isOccupied());
        EXPECT_EQ(seen.startedCount(), 1);
        service->stop(urls[0]);
        ASSERT_TRUE(eventually([&] { return seen.started(urls[1]); }));
        EXPECT_EQ(seen.outcomesAtStart(urls[1]), 1);
        service->stop(urls[1]);
        service->stop(urls[2]);
        releases[round]->open();
        batch.wait();
        ASSERT_TRUE(eventually([&] { return !row.held.isOccupied(); }));
        ++round;
    }
}

TEST_F(Scheduling, ConvertModeRunsImageTargetsUpToTheParallelWidth) {
    auto service = makeService(2);
    OpenOnExit open({&environment.downloadLatch()});
    const auto urls = placeholders("photo", "heic", 4);
    auto batch = BackgroundBatch(
        [&] { return service->convert(urls, ExportFormat::jpeg, recorder.progress(), recorder.outcome()); });
    ASSERT_TRUE(eventually([&] { return recorder.startedCount() == 2; }));
    EXPECT_TRUE(recorder.started(urls[0]));
    EXPECT_TRUE(recorder.started(urls[1]));
    service->stop(urls[0]);
    ASSERT_TRUE(eventually([&] { return recorder.started(urls[2]); }));
    environment.downloadLatch().open();
    const auto outcomes = batch.wait();
    EXPECT_EQ(outcomes[0].result.kind(), Case::cancelled);
    // No converter was given for the target.
    EXPECT_EQ(outcomes[3].result.kind(), Case::failed);
    EXPECT_EQ(outcomes[3].result.error()->exportFailure(),
              CompressionError::ExportFailure::unsupportedFormat);
}

}  // namespace
}  // namespace zorvane
