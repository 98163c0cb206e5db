/*
 * Tests three things about progress values. Two values are equal only when both stage and fraction
 * match. Reports reach the reporter bound in the current task, including work started from it as
 * an unstructured task, and binding nullptr silences a nested scope. A reporter ref copied out of
 * its binding keeps calling its own closure on other threads after another reporter is bound.
 */
#include "engine/files/file_compression_progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task.h"

namespace zorvane {
namespace {

using Progress = FileCompressionProgress;
using Stage = FileCompressionProgress::Stage;

TEST(FileCompressionProgress, EqualWhenStageAndFractionAre) {
    EXPECT_EQ((Progress{Stage::encoding, 0.5}), (Progress{Stage::encoding, 0.5}));
    EXPECT_NE((Progress{Stage::encoding, 0.5}), (Progress{Stage::encoding, 0.25}));
    EXPECT_NE((Progress{Stage::encoding, 1}), (Progress{Stage::validating, 1}));
    EXPECT_NE((Progress{Stage::downloading, 0}), (Progress{Stage::encoding, 0}));
}

// Collects what a reporter receives; safe from any thread.
struct Sink {
    std::mutex mutex;
    std::vector<Progress> values;
    // Each call makes a new closure capturing this, so the Sink must outlive every copy that may
    // still be called.
    Progress::ReporterRef reporter() {
        return std::make_shared<const Progress::Reporter>([this](const Progress& p) {
            std::lock_guard lock(mutex);
            values.push_back(p);
        });
    }
};

void report(const Progress& value) {
    // Unlike reportToCurrent, this skips the empty-closure test; every reporter bound in these
    // tests comes from Sink.
    if (auto reporter = Progress::currentReporter()) (*reporter)(value);
}

TEST(FileCompressionProgress, ReportsReachTheBoundReporterAndANoneBindingSilencesAScope) {
    EXPECT_EQ(Progress::currentReporter(), nullptr);
    // Reported while nothing is bound, so it must not appear in any sink.
    report({Stage::encoding, 0.1});  // nobody listens

    Sink sink;
    Progress::reporter().withValue(sink.reporter(), [&] {
        report({Stage::encoding, 0.5});
        Progress::reporter().withValue(nullptr, [&] {
            EXPECT_EQ(Progress::currentReporter(), nullptr);
            report({Stage::encoding, 0.7});
        });
        // The unstructured task is expected to see the enclosing binding, so its validating report
        // lands in sink while 0.7 from the silenced scope does not.
        platform::Task::unstructured([] { report({Stage::validating, 1}); }).wait();
    });
    EXPECT_EQ(sink.values, (std::vector<Progress>{{Stage::encoding, 0.5}, {Stage::validating, 1}}));
}

TEST(FileCompressionProgress, ACopiedReporterKeepsCallingTheClosureBoundWhenItWasCopied) {
    Sink first;
    Sink second;
    Progress::ReporterRef copy;
    // copy holds the first closure's shared_ptr beyond the scope that bound it.
    Progress::reporter().withValue(first.reporter(), [&] { copy = Progress::currentReporter(); });
    platform::SerialQueue queue("test.progress");
    Progress::reporter().withValue(second.reporter(), [&] {
        // Work on another thread holding the earlier copy still reports to the first closure.
        queue.run([&] { (*copy)({Stage::encoding, 0.25}); });
        std::thread([&] { (*copy)({Stage::encoding, 0.75}); }).join();
    });
    EXPECT_EQ(first.values, (std::vector<Progress>{{Stage::encoding, 0.25}, {Stage::encoding, 0.75}}));
    // second stays empty because the calls go through copy, not through a lookup of the current
    // binding.
    EXPECT_TRUE(second.values.empty());
}

}  // namespace
}  // namespace zorvane
