// The window model's queue and runners, reports and outcomes: the export entry, three runners at
// most and never two on one file, the progress rules, the failure log line, the lifetime total,
// the rows a report changes, and one real service underneath.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/model/model_test_support.h"
#include "engine/files/trash_disposer.h"
#include "engine/service/compression_service_test_support.h"

namespace brimvaler {
namespace {

using namespace model_testing;

// Runs a report on a thread of its own, as the service does, and delivers what it posted.
void fromAnotherThread(const std::function<void()>& report) {
    // The report runs on its own thread, and the join makes sure everything it posted is queued
    // before deliverPosted hands it to the model, so the caller's next assertion sees the change
    // already applied.
    std::thread(report).join();
    deliverPosted();
}

class RunsTest : public ModelTest {
protected:
    // a.png and b.png in one compress batch that the service holds.
    void runHeldBatchOfTwo() {
        // Calls are held before the model is made, so the batch's one service call stays open and
        // reports sent with call index 0 reach a live runner.
        service->holdCalls();
        makeModel();
        model->addFilesToCompress({file("a.png"), file("b.png")});
        // One call for both files shows that a.png and b.png travel together as a single batch.
        ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    }
};

TEST_F(RunsTest, ExportKeepsOneRowForTheFirstURLAsGivenAndRevealsItsCopyOnceAtTheEnd) {
    // Four URLs follow: the file itself, a path through x/.. that names the same file, a symlink
    // to it, and a web address. Only the first, kept exactly as given, may become a row and reach
    // the service.
    const Path a = file("a.wav");
    std::filesystem::create_directory(dir / "x");
    std::filesystem::create_symlink(a, dir / "link.wav");
    const Path copy = dir / "a.m4a";
    // Every file the scripted service receives comes back converted into copy at 300 bytes.
    service = std::make_shared<ScriptedCompressionService>(
        [&](const Path& url) { return CompressionOutcome::withResult(url, Result::converted(copy, 300)); });
    makeModel();

    model->exportFiles({a, dir / "x/../a.wav", dir / "link.wav", "https://example.com/a.wav"},
                       ExportFormat::m4a);
    EXPECT_EQ(model->mode(), AppMode::convert);
    EXPECT_FALSE(model->foundNothingInCurrentMode());
    EXPECT_EQ(shownFiles(), std::vector<Path>{a});
    EXPECT_TRUE(model->isWorking()) << "the runner is stored before the first report";

    // The run then goes to its end, so the checks below see the state after the finish: copy
    // revealed once, copy shown in place of a, and the row still flagged as converting.
    ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    const auto calls = service->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].urls, std::vector<Path>{a});
    EXPECT_EQ(calls[0].target, ExportFormat::m4a);
    EXPECT_EQ(revealed, std::vector<std::vector<Path>>{{copy}});
    EXPECT_EQ(shownFiles(), std::vector<Path>{copy});
    EXPECT_TRUE(model->rows()[0].isConverting);
}

// Neither a web address nor a relative path gives the model a batch or a queue entry, yet the mode
// still changes to convert.
TEST_F(RunsTest, ExportOfRepeatsAndWebAddressesOnlySwitchesToConvert) {
    makeModel();
    model->exportFiles({"https://example.com/a.png", "relative/b.png"}, ExportFormat::png);
    EXPECT_EQ(model->mode(), AppMode::convert);
    EXPECT_EQ(probe().batchCount(), 0u);
    EXPECT_TRUE(probe().queue().empty());
}

// Four single-file exports are made while calls are held. Three start and the fourth waits in the
// queue until a finish frees a place.
TEST_F(RunsTest, AtMostThreeRunAtOnceAndAFinishStartsTheNext) {
    service->holdCalls();
    makeModel();
    const std::vector<Path> files{file("1.png"), file("2.png"), file("3.png"), file("4.png")};
    for (const Path& f : files) model->exportFiles({f}, ExportFormat::jpeg);

    ASSERT_TRUE(waitFor([&] { return service->callCount() == 3; }));
    EXPECT_EQ(probe().runnerCount(), 3u);
    EXPECT_EQ(probe().queue().size(), 1u);

    // Ending the second call is enough; ending any of the three running calls frees the place the
    // fourth one takes.
    service->finish(1);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 4; }));
    EXPECT_EQ(service->calls()[3].urls, std::vector<Path>{files[3]});
    EXPECT_EQ(probe().runnerCount(), 3u);
    EXPECT_TRUE(probe().queue().empty());
}

TEST_F(RunsTest, ABatchSharingAFileThroughALinkWaitsWhileALaterOneStarts) {
    service->holdCalls();
    makeModel();
    const Path a = file("a.png");
    const Path b = file("b.png");
    std::filesystem::create_directory(dir / "linked");
    // linked/folder points back at dir, so aThroughLink names the same file as a through a
    // different path.
    std::filesystem::create_symlink(dir.path(), dir / "linked/folder");
    const Path aThroughLink = dir / "linked/folder/a.png";

    model->exportFiles({a}, ExportFormat::jpeg);
    // This batch shares a file with the running a batch, so it must wait. The later b batch is
    // free and starts ahead of it.
    model->exportFiles({aThroughLink}, ExportFormat::webp);
    model->exportFiles({b}, ExportFormat::jpeg);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    const auto started = service->calls();
    const std::set<std::vector<Path>> running{started[0].urls, started[1].urls};
    EXPECT_EQ(running, (std::set<std::vector<Path>>{{a}, {b}}));
    EXPECT_EQ(probe().queue().size(), 1u) << "the batch of the linked file keeps its place";

    // The two running calls may have started in either order, so the index of a's call is worked
    // out before it is finished.
    service->finish(started[0].urls == std::vector<Path>{a} ? 0 : 1);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 3; }));
    EXPECT_EQ(service->calls()[2].urls, std::vector<Path>{aThroughLink}) << "handed over as it was given";
}

// The scripted service answers at once, so counting one runner straight after exportFiles shows
// that the run was only stored and did not run inside the call.
TEST_F(RunsTest, ARunnerNeverStartsInlineAndItsFinishLeavesNoEntry) {
    service = std::make_shared<ScriptedCompressionService>(
        [](const Path& url) { return CompressionOutcome::withResult(url, Result::alreadyOptimal(10)); });
    makeModel();
    model->exportFiles({file("a.png")}, ExportFormat::jpeg);
    EXPECT_EQ(probe().runnerCount(), 1u);
    EXPECT_TRUE(model->isWorkingInConvert());

    ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    // After the finish, neither a runner nor a running file set is left over.
    EXPECT_EQ(probe().runnerCount(), 0u);
    EXPECT_EQ(probe().runningFileSets(), 0u);
    EXPECT_TRUE(model->rows()[0].outcome);
}

TEST_F(RunsTest, ARunningConversionIsConvertWorkOnly) {
    service->holdCalls();
    makeModel();
    model->exportFiles({file("a.png")}, ExportFormat::jpeg);
    // A held conversion seen from compress mode counts as work in convert only, and not as work of
    // the mode being shown.
    model->setMode(AppMode::compress);
    EXPECT_TRUE(model->isWorkingOnlyInConvert());
    EXPECT_FALSE(model->isCurrentModeWorking());
    int currentModeSignals = 0;
    // Disconnected before the count goes: the model outlives this scope and signals as it ends.
    const QMetaObject::Connection counting = QObject::connect(
        model.get(), &CompressionModel::isCurrentModeWorkingChanged, [&] { ++currentModeSignals; });
    // Going back to convert makes the running conversion the current mode's work, and the change
    // is signalled at least once.
    model->setMode(AppMode::convert);
    EXPECT_TRUE(model->isCurrentModeWorking());
    EXPECT_GE(currentModeSignals, 1);
    QObject::disconnect(counting);
}

TEST_F(RunsTest, ACompressBatchRunsAtItsOwnLevelWithMaximumEffortAndSuggestions) {
    service->holdCalls();
    makeModel();
    // The level is hard when the batches are added. Switching to optimal before the second batch
    // starts must not change what that batch asks for.
    model->setLevel(CompressionLevel::hard);
    const Path a = file("a.png");
    model->addFilesToCompress({a});
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    // A second batch of the same file waits for the first; the level changes meanwhile.
    model->addFilesToCompress({a});
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 2; }));
    model->setLevel(CompressionLevel::optimal);
    service->finish(0);

    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    const auto call = service->calls()[1];
    EXPECT_EQ(call.urls, std::vector<Path>{a});
    // An empty target marks a compress call rather than a conversion.
    EXPECT_FALSE(call.target);
    EXPECT_EQ(call.level, CompressionLevel::hard);
    EXPECT_EQ(call.effort, zorvane::CompressionEffort::maximum);
    EXPECT_TRUE(call.suggestConversions);
    EXPECT_EQ(model->rows()[1].requestedLevel, CompressionLevel::hard);
}

TEST_F(RunsTest, ProgressNeverGoesBackFromValidatingNorLowersTheEncodingFraction) {
    ASSERT_NO_FATAL_FAILURE(runHeldBatchOfTwo());
    const Path a = dir / "a.png";
    const Path b = dir / "b.png";

    using P = FileCompressionProgress;
    // Each pair holds the reported progress first and the progress the row is expected to show
    // next. Encoding 0.5 after downloading 0.9 leaves downloading 0.9 on screen. Encoding 1.0
    // after validating 0.2 leaves validating 0.2.
    const std::pair<P, P> steps[] = {
        {{Stage::downloading, 0.4}, {Stage::downloading, 0.4}},
        {{Stage::downloading, 0.9}, {Stage::downloading, 0.9}},
        {{Stage::encoding, 0.5}, {Stage::downloading, 0.9}},
        {{Stage::encoding, 0.95}, {Stage::encoding, 0.95}},
        {{Stage::validating, 0.2}, {Stage::validating, 0.2}},
        {{Stage::encoding, 1.0}, {Stage::validating, 0.2}},
    };
    for (const auto& [report, shown] : steps) {
        // The structured binding is copied into an init-capture, so the lambda carries its own
        // copy of this step's report.
        fromAnotherThread([&, report = report] { service->reportProgress(0, a, report); });
        ASSERT_EQ(model->rows()[0].progress, shown) << "after a report at " << report.fraction;
    }

    // Row b has shown no progress yet. The two reports below show that an encoding report with a
    // fraction below zero is dropped, while a downloading report with the same fraction is shown.
    fromAnotherThread([&] { service->reportProgress(0, b, P{Stage::encoding, -1}); });
    EXPECT_FALSE(model->rows()[1].progress) << "an encoding report below zero starts nothing";
    fromAnotherThread([&] { service->reportProgress(0, b, P{Stage::downloading, -1}); });
    EXPECT_EQ(model->rows()[1].progress, (P{Stage::downloading, -1}));
}

TEST_F(RunsTest, AReportChangesItsOwnRowAsAWholeRebuildWouldPastAnotherModesBatch) {
    service->holdCalls();
    makeModel();
    const Path b = file("b.png");
    model->addFilesToCompress({file("a.png")});
    // Three batches are held at once: a and later b in compress, and c in convert. Only a and b
    // are rows while compress mode is shown.
    model->exportFiles({file("c.png")}, ExportFormat::jpeg);
    model->setMode(AppMode::compress);
    model->addFilesToCompress({b});
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 3; }));
    ASSERT_EQ(model->rows().size(), 2u);
    // The three batches run at once, so b's call may come in any place.
    const auto calls = service->calls();
    const auto bCall = static_cast<std::size_t>(std::distance(
        calls.begin(), std::find_if(calls.begin(), calls.end(),
                                    [&](const auto& call) { return call.urls == std::vector<Path>{b}; })));
    ASSERT_LT(bCall, calls.size());

    const FileCompressionProgress halfway{Stage::encoding, 0.5};
    // Rows are looked up by URL, not by place. A missing URL records a failure and returns an
    // empty row, so the test goes on.
    const auto row = [&](const Path& url) {
        const auto rows = model->rows();
        const auto found =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.url == url; });
        EXPECT_NE(found, rows.end()) << url;
        return found == rows.end() ? decltype(rows)::value_type{} : *found;
    };
    // The halfway report on b's call changes only b's row; a's row stays without progress.
    fromAnotherThread([&] { service->reportProgress(bCall, b, halfway); });
    EXPECT_EQ(row(b).progress, halfway);
    EXPECT_FALSE(row(file("a.png")).progress);
    const auto outcome = CompressionOutcome::withResult(b, Result::compressed(1'000, 600));
    fromAnotherThread([&] { service->reportOutcome(bCall, outcome); });
    EXPECT_EQ(row(b).outcome, outcome);
    // b's outcome of 1,000 bytes down to 600 adds 400 to the lifetime total.
    EXPECT_EQ(settings->lifetimeSavedBytes(), 400);

    const auto shown = model->rows();
    // Leaving compress mode and coming back rebuilds the rows. They must match what was shown
    // before, and the total must not count b a second time.
    model->setMode(AppMode::convert);
    model->setMode(AppMode::compress);
    EXPECT_EQ(model->rows(), shown);
    EXPECT_EQ(settings->lifetimeSavedBytes(), 400);
}

TEST_F(RunsTest, AFailureIsLoggedOnceWithItsNamePrivateAndTheFinishAppliesItSilently) {
    ASSERT_NO_FATAL_FAILURE(runHeldBatchOfTwo());
    const Path a = dir / "a.png";
    const Path b = dir / "b.png";

    // a fails in its codec. The row takes the failure, and the log line holds the error's case and
    // detail with the file name shown as <private>.
    const auto failure = CompressionOutcome::failedOutcome(
        a, CompressionError::codecFailed(a, zorvane::ImageFormat::png, "inflate failed"));
    fromAnotherThread([&] { service->reportOutcome(0, failure); });
    EXPECT_EQ(model->rows()[0].outcome, failure);
    EXPECT_EQ(logged, std::vector<std::string>{"<private>: codecFailed inflate failed"});

    fromAnotherThread([&] {
        service->reportOutcome(0, CompressionOutcome::failedOutcome(b, CompressionError::sourceChanged(b)));
    });
    // Finishing the call after both failures must not log a's failure again or change a's row. The
    // log ends with exactly these two lines.
    service->finish(0);
    ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    EXPECT_EQ(logged, (std::vector<std::string>{"<private>: codecFailed inflate failed",
                                                "<private>: sourceChanged"}));
    EXPECT_EQ(model->rows()[0].outcome, failure);
}

TEST_F(RunsTest, TheLifetimeTotalGrowsByWhatRowsSavedAndCountsEachRowOnce) {
    // b answers wouldCompress from 500 to 400, c grows from 100 to 150, and any other file shrinks
    // from 1,000,000 to 600,000.
    service = std::make_shared<ScriptedCompressionService>([](const Path& url) {
        if (url.filename() == "b.png")
            return CompressionOutcome::withResult(url, Result::wouldCompress(500, 400));
        if (url.filename() == "c.png")
            return CompressionOutcome::withResult(url, Result::compressed(100, 150));
        return CompressionOutcome::withResult(url, Result::compressed(1'000'000, 600'000));
    });
    settings->setLifetimeSavedBytes(5);
    makeModel();
    model->addFilesToCompress({file("a.png"), file("b.png"), file("c.png")});
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 3 && !model->isWorking(); }));
    // Starting from 5, the expected total is a's 400,000 plus b's 100. c's growth adds nothing.
    EXPECT_EQ(settings->lifetimeSavedBytes(), 5 + 400'000 + 100);

    model->setMode(AppMode::convert);
    model->setMode(AppMode::compress);
    EXPECT_EQ(settings->lifetimeSavedBytes(), 5 + 400'000 + 100) << "a rebuild counted a row again";
}

TEST_F(RunsTest, ARowCompressedAgainShowsOneSavingOverBothPassesOrWhatItShowedBefore) {
    // Each tag makes a distinct revert ticket, so the chained ticket can be checked against the
    // ones each pass handed out.
    const auto ticket = [](const std::string& tag) {
        return zorvane::RevertTicket{
            "/original-" + tag, "/current-" + tag, "/trash-" + tag, {tag, 1, {}}, {tag, 2, {}}};
    };
    // Each file's answers, pass by pass.
    std::map<std::string, std::vector<CompressionOutcome>> answers;
    const auto compressed = [](const Path& url, std::int64_t before, std::int64_t after,
                               zorvane::RevertTicket t) {
        auto outcome = CompressionOutcome::withResult(url, Result::compressed(before, after));
        outcome.revert = t;
        return outcome;
    };
    const Path a = file("a.png"), b = file("b.png"), c = file("c.png");
    answers["a.png"] = {compressed(a, 1'000'000, 600'000, ticket("1")),
                        compressed(a, 600'000, 500'000, ticket("2"))};
    answers["b.png"] = {compressed(b, 1'000'000, 600'000, ticket("1")),
                        CompressionOutcome::withResult(b, Result::alreadyOptimal(600'000))};
    answers["c.png"] = {compressed(c, 1'000'000, 600'000, ticket("1")),
                        CompressionOutcome::cancelledOutcome(c)};
    // The script pops answers from a shared map while calls for different files run on their own
    // threads, so each pop is done under this lock.
    std::mutex mutex;
    service = std::make_shared<ScriptedCompressionService>([&](const Path& url) {
        std::lock_guard lock(mutex);
        // Each call takes the file's next answer. a, b and c each have one answer for the first
        // pass and one for the recompress.
        auto& left = answers.at(url.filename().string());
        const auto next = left.front();
        left.erase(left.begin());
        return next;
    });
    makeModel();
    model->addFilesToCompress({a, b, c});
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 3 && !model->isWorking(); }));
    // In the first pass each file goes from 1,000,000 to 600,000, which adds 400,000 three times.
    EXPECT_EQ(settings->lifetimeSavedBytes(), 1'200'000);

    model->setLevel(CompressionLevel::hard);
    // In the second pass a shrinks again, b answers alreadyOptimal and c is cancelled.
    model->recompressHarder();
    ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    const auto& rows = model->rows();
    // a now shows one saving over both passes, 1,000,000 down to 500,000, with the second ticket
    // chained onto the first.
    EXPECT_EQ(rows[0].outcome->result, Result::compressed(1'000'000, 500'000));
    EXPECT_EQ(rows[0].outcome->revert, ticket("2").chained(ticket("1")));
    EXPECT_EQ(rows[0].requestedLevel, CompressionLevel::hard);
    // b keeps its first-pass result but takes the hard level it ran at. c, cancelled, keeps both
    // its result and the optimal level.
    EXPECT_EQ(rows[1].outcome->result, Result::compressed(1'000'000, 600'000));
    EXPECT_EQ(rows[1].requestedLevel, CompressionLevel::hard);
    EXPECT_EQ(rows[2].outcome->result, Result::compressed(1'000'000, 600'000));
    EXPECT_EQ(rows[2].requestedLevel, CompressionLevel::optimal);
    // Only a's second pass adds to the total: 600,000 minus 500,000, so 1,200,000 becomes
    // 1,300,000.
    EXPECT_EQ(settings->lifetimeSavedBytes(), 1'300'000);
}

TEST_F(RunsTest, ACancelledConversionRowReturnsToAwaitingItsTargetAndACompressRowShowsIt) {
    // Without a script every file comes back cancelled.
    makeModel();
    model->setMode(AppMode::convert);
    const Path png = dir / "a.png";
    testing_support::writeFile(png, zorvane::service_testing::pngBytes(64));
    // A real PNG in convert mode becomes a row that awaits a target format and lists the formats
    // it can take.
    model->addFilesToConvert({png});
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 1; }));
    ASSERT_TRUE(model->rows()[0].isAwaitingFormat);
    const auto formats = model->rows()[0].availableFormats;

    model->pickFormat(model->rows()[0].id, {}, formats.front());
    EXPECT_FALSE(model->rows()[0].isAwaitingFormat);
    ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    EXPECT_EQ(service->callCount(), 1u);
    // After the cancel, the row awaits a format again, has no outcome and offers the same formats.
    EXPECT_TRUE(model->rows()[0].isAwaitingFormat);
    EXPECT_FALSE(model->rows()[0].outcome);
    EXPECT_EQ(model->rows()[0].availableFormats, formats);

    model->setMode(AppMode::compress);
    // The same file sent to compress shows the cancelled outcome as its result.
    model->addFilesToCompress({png});
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 1 && model->rows()[0].outcome; }));
    EXPECT_EQ(model->rows()[0].outcome->result.kind(), Result::Case::cancelled);
}

// The engine's own service underneath: a fake PNG codec, the replacer with accepting checks over
// the real Trash of an isolated home.
class RealServiceTest : public zorvane::service_testing::ServiceTestBase {
protected:
    // Waiting here, before the members are destroyed (model first, then settings, then configDir),
    // keeps any run from still going while they are torn down.
    ~RealServiceTest() override {
        EXPECT_TRUE(waitFor([&] { return !model || !model->isWorking(); }));
    }

    testing_support::TempDir configDir;
    // configDir is declared first, so it exists before settings opens its file inside it.
    std::shared_ptr<Settings> settings =
        std::make_shared<Settings>(QString::fromStdString((configDir / "brimvaler.ini").string()));
    std::unique_ptr<CompressionModel> model;
};

TEST_F(RealServiceTest, APNGEndsCompressedWithATicketAndItsOriginalInTheTrash) {
    using namespace zorvane::service_testing;
    // The fake codec writes a 600-byte PNG as the candidate for any source it is given.
    auto codec = std::make_shared<FakeCodec>(
        zorvane::ImageFormat::png,
        [](const Path&, const Path& destination, CompressionLevel, const zorvane::MetadataPolicy&,
           zorvane::CompressionEffort) { return writeCandidate(destination, pngBytes(600)); });
    auto engine = std::make_unique<zorvane::CompressionService>(
        zorvane::CodecRegistry({codec}), nullptr, nullptr,
        fakeReplacer(std::make_shared<zorvane::TrashDisposer>()), zorvane::CompressionService::Neighbours{});
    model = std::make_unique<CompressionModel>(std::make_shared<EngineCompressionService>(std::move(engine)),
                                               realCollect(), nullptr, settings);
    // A 2,000-byte source shrinking to the codec's 600 bytes saves 1,400, which is the lifetime
    // total checked at the end.
    const Path png = file("photo.png", pngBytes(2000));

    model->addFilesToCompress({png});
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 1 && !model->isWorking(); }));
    const auto& outcome = model->rows()[0].outcome;
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->result.kind(), Result::Case::compressed) << outcome->result.caseName();
    EXPECT_EQ(outcome->result.originalBytes(), 2000);
    EXPECT_EQ(outcome->result.newBytes(), 600);
    ASSERT_TRUE(outcome->revert);
    const Path trashed = outcome->revert->trashedURL;
    // The replacer's TrashDisposer moves the original into Trash/files under the isolated home,
    // byte for byte.
    EXPECT_EQ(trashed.parent_path(), home.dataHome() / "Trash/files");
    EXPECT_EQ(testing_support::readFile(trashed), pngBytes(2000));
    EXPECT_EQ(testing_support::readFile(png).size(), 600u);
    EXPECT_EQ(settings->lifetimeSavedBytes(), 1400);
}

}  // namespace
}  // namespace brimvaler
