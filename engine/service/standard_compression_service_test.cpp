#include "engine/service/standard_compression_service.h"

#include <gtest/gtest.h>

#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;

TEST(StandardCompressionService, AnImageTooLargeForMemoryIsKeptBeforeAnythingDecodes) {
    IsolatedHome home;
    TempDir dir;
    const auto url = dir / "poster.png";
    const Bytes claimed = pngFile(
        {pngHeader(60000, 60000, 8, 2), pngChunk("IDAT", pngImageData(Bytes(3), 3)), pngChunk("IEND", {})});
    writeFile(url, claimed);
    const auto service = makeStandardCompressionService();
    const auto outcomes = service->compressWithProgress({url}, CompressionLevel::optimal,
                                                        CompressionEffort::standard, false, nullptr, nullptr);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(
        outcomes[0],
        CompressionOutcome::failedOutcome(
            url, CompressionError::unreadable(
                     url, "This image needs more memory than can safely be used. The original was kept")));
    EXPECT_EQ(readFile(url), claimed);
}

}  // namespace
}  // namespace zorvane
