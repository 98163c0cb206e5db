/*
 * Wraps GoogleTest's default result printer so that a skipped test in a suite whose set-up failed
 * prints as failed, and lists the reasons of truly skipped tests at the end of a passing run.
 * installSkipReport takes the default printer out of the listener list and appends a Printer that
 * owns it and forwards each event to it, except in those set-up cases, then appends a SkipReport
 * after it. test_main calls it after InitGoogleTest and before RUN_ALL_TESTS.
 */
#include "tests/support/skip_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

// A failure raised outside any test, as an ASSERT or FAIL in SetUpTestSuite, is recorded in the
// suite's ad hoc result; suite is null when no suite is current.
bool setUpFailed(const testing::TestSuite* suite) {
    return suite != nullptr && suite->ad_hoc_test_result().Failed();
}

// Scans every suite of the run, so one failed set-up anywhere replaces the whole closing summary.
bool anySetUpFailed(const testing::UnitTest& unit) {
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        if (setUpFailed(unit.GetTestSuite(i))) return true;
    }
    return false;
}

// GoogleTest's own printer, except that the tests of a suite whose set-up failed read as failed,
// never as skipped.
class Printer final : public testing::TestEventListener {
public:
    // inner_ takes ownership of the released default printer and deletes it with this Printer.
    explicit Printer(testing::TestEventListener* inner) : inner_(inner) {}

    void OnTestProgramStart(const testing::UnitTest& unit) override { inner_->OnTestProgramStart(unit); }
    void OnTestIterationStart(const testing::UnitTest& unit, int iteration) override {
        inner_->OnTestIterationStart(unit, iteration);
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& unit) override { inner_->OnEnvironmentsSetUpStart(unit); }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override { inner_->OnEnvironmentsSetUpEnd(unit); }
    void OnTestSuiteStart(const testing::TestSuite& suite) override { inner_->OnTestSuiteStart(suite); }
    void OnTestStart(const testing::TestInfo& info) override { inner_->OnTestStart(info); }
    void OnTestPartResult(const testing::TestPartResult& result) override { inner_->OnTestPartResult(result); }
    void OnTestEnd(const testing::TestInfo& info) override {
        // Such a test gets this one FAILED line in place of the printer's "[  SKIPPED ]" line, so
        // CTest never counts it as skipped.
        if (info.result()->Skipped() && setUpFailed(testing::UnitTest::GetInstance()->current_test_suite())) {
            std::printf("[  FAILED  ] %s.%s (its suite's set-up failed)\n", info.test_suite_name(), info.name());
            std::fflush(stdout);
            return;
        }
        inner_->OnTestEnd(info);
    }
    void OnTestSuiteEnd(const testing::TestSuite& suite) override { inner_->OnTestSuiteEnd(suite); }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& unit) override {
        inner_->OnEnvironmentsTearDownStart(unit);
    }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit) override { inner_->OnEnvironmentsTearDownEnd(unit); }
    void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override {
        // Returning here drops the default summary, whose list of skipped tests would show "[
        // SKIPPED ]" again.
        if (anySetUpFailed(unit)) {
            std::printf("[  FAILED  ] a test suite's set-up failed: its tests did not run\n");
            std::fflush(stdout);
            return;
        }
        inner_->OnTestIterationEnd(unit, iteration);
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override { inner_->OnTestProgramEnd(unit); }

private:
    std::unique_ptr<testing::TestEventListener> inner_;
};

// Records each skipped test's "Suite.Test" name and reason during the run, and prints them only
// when the program ends.
class SkipReport final : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& info) override {
        const auto& result = *info.result();
        if (!result.Skipped()) return;
        std::string reason;
        // The messages of all skipped parts are joined with nothing between them; GTEST_SKIP() <<
        // "needs root" gives the reason "needs root".
        for (int i = 0; i < result.total_part_count(); ++i) {
            const auto& part = result.GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) reason += part.message();
        }
        // Newlines become spaces so each report stays on one line.
        for (auto& c : reason) {
            if (c == '\n') c = ' ';
        }
        skipped_.emplace_back(std::string(info.test_suite_name()) + "." + info.name(), std::move(reason));
    }

    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        // A run with any failure prints no list at all.
        if (!unit.Passed()) return;
        for (const auto& [name, reason] : skipped_) {
            std::printf("BRIMVALER_SKIPPED: %s: %s\n", name.c_str(),
                        reason.empty() ? "(no reason given)" : reason.c_str());
        }
        std::fflush(stdout);
    }

private:
    std::vector<std::pair<std::string, std::string>> skipped_;
};

}  // namespace

// Releasing the printer before wrapping it keeps its events from being printed twice; with no
// default printer, only SkipReport is added.
void installSkipReport() {
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    if (auto* printer = listeners.default_result_printer()) {
        listeners.Release(printer);
        listeners.Append(new Printer(printer));
    }
    listeners.Append(new SkipReport);
}

}  // namespace testing_support
