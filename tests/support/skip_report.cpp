#include "tests/support/skip_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

class SkipReport final : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& info) override {
        const auto& result = *info.result();
        if (!result.Skipped()) return;
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i) {
            const auto& part = result.GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) reason += part.message();
        }
        for (auto& c : reason) {
            if (c == '\n') c = ' ';
        }
        skipped_.emplace_back(std::string(info.test_suite_name()) + "." + info.name(), std::move(reason));
    }

    void OnTestProgramEnd(const testing::UnitTest& unit) override {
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

void installSkipReport() {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
}

}  // namespace testing_support
