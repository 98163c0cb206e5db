// PDFs through the compression service as the application builds it: the real optimiser, the
// real checks, and a Trash in a temporary home.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/documents/pdf_validation.h"
#include "engine/service/standard_compression_service.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Result = CompressionOutcome::Result;

TEST(StandardPDFCompression, CompressesAPhotoOnceAndLeavesItsOwnResultAlone) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    const fs::path url = dir / "holiday.pdf";
    testing_support::pdf::writePhotoPage(url, 2400, 1600);
    const auto originalBytes = static_cast<std::int64_t>(fs::file_size(url));

    auto service = makeStandardCompressionService();
    auto run = [&] {
        auto outcomes = service->compressWithProgress(
            {url}, CompressionLevel::optimal, CompressionEffort::standard, false,
            [](const fs::path&, const FileCompressionProgress&) {}, [](const CompressionOutcome&) {});
        EXPECT_EQ(outcomes.size(), 1u);
        return outcomes.at(0);
    };

    const CompressionOutcome first = run();
    ASSERT_EQ(first.result.kind(), Result::Case::compressed) << first.result.caseName();
    EXPECT_EQ(first.result.originalBytes(), originalBytes);
    EXPECT_LT(first.result.newBytes(), originalBytes / 4);
    ASSERT_TRUE(first.revert.has_value());
    ASSERT_TRUE(fs::exists(first.revert->trashedURL));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(first.revert->trashedURL)), originalBytes);
    // What the replacer checked before it committed, asked again.
    EXPECT_EQ(PDFInspector::compare(PDFInspector::describe(url), CompressionLevel::optimal,
                                    PDFInspector::describe(first.revert->trashedURL)),
              std::nullopt);

    const CompressionOutcome second = run();
    EXPECT_EQ(second.result, Result::unchanged(static_cast<std::int64_t>(fs::file_size(url)),
                                               CodecDeclineReason::alreadyProcessed()));
}

}  // namespace
}  // namespace zorvane
