// The compression service as the application builds it: the production cleaner, checks, memory
// budget and Trash end to end.

#include "engine/service/standard_compression_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/documents/svg_cleaner.h"
#include "engine/documents/svg_test_documents.h"
#include "engine/service/compression_service_test_support.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using namespace service_testing;
using Result = CompressionOutcome::Result;

class StandardService : public ServiceTestBase {
protected:
    std::unique_ptr<CompressionService> service = makeStandardCompressionService();

    CompressionOutcome compress(const Path& url) {
        return service
            ->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::standard, false,
                                   recorder.progress(), recorder.outcome())
            .at(0);
    }
};

TEST_F(StandardService, AnEditorStyleSVGIsCleanedWithItsOriginalInTheTrashAndThenLeftAlone) {
    const Bytes original = testing_support::bytesOf(svg_testing::kNodeEditorDrawing);
    const Bytes cleaned = SVGCleaner::clean(original);
    const Path url = file("drawing.svg", original);

    const auto first = compress(url);
    ASSERT_EQ(first.result, Result::compressed(static_cast<std::int64_t>(original.size()),
                                               static_cast<std::int64_t>(cleaned.size())))
        << described(first.result);
    EXPECT_TRUE(first.pixelsUntouched);
    ASSERT_TRUE(first.revert.has_value());
    EXPECT_EQ(testing_support::readFile(url), cleaned);
    EXPECT_EQ(first.revert->trashedURL.parent_path(), home.dataHome() / "Trash" / "files");
    EXPECT_EQ(testing_support::readFile(first.revert->trashedURL), original);

    const auto second = compress(url);
    EXPECT_EQ(second.result, Result::alreadyOptimal(static_cast<std::int64_t>(cleaned.size())));
    EXPECT_EQ(testing_support::readFile(url), cleaned);
}

TEST_F(StandardService, AFourGiBSVGIsDeclinedWithoutBeingReadWhole) {
    // The version check digests the file whole, twice: on a memory file system its holes read as
    // the shared zero page, where a disk's page cache would fill and zero four gigabytes each time.
    std::optional<testing_support::TempDir> memoryFolder;
    if (::access("/dev/shm", W_OK | X_OK) == 0) {
        testing_support::ScopedEnvVar inMemory("TMPDIR", "/dev/shm");
        memoryFolder.emplace();
    }
    const Path url = (memoryFolder ? memoryFolder->path() : dir.path()) / "huge.svg";
    {
        const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
        testing_support::writeFile(url, head);
        ASSERT_EQ(::truncate(url.c_str(), 4LL << 30), 0);
    }
    // In a fresh process whose address space cannot hold the file: reading it whole would fail.
    const auto compressUnderCap = [&] {
        const rlim_t cap = 2ULL << 30;
        const rlimit limit{cap, cap};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        const auto outcome = compress(url);
        std::fprintf(stderr, "%s\n", described(outcome.result).c_str());
        std::fflush(stderr);
        const auto declined = Result::unchanged(4LL << 30, CodecDeclineReason::unsupportedDocument());
        // The child runs the test afresh and ends without destructors: its own folders go by hand.
        std::error_code ignored;
        for (const Path& folder : {url.parent_path(), dir.path(), home.home()}) {
            std::filesystem::remove_all(folder, ignored);
        }
        std::_Exit(outcome.result == declined ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(compressUnderCap(), ::testing::ExitedWithCode(0), "");
}

TEST(StandardCompressionService, AnImageTooLargeForMemoryIsKeptBeforeAnythingDecodes) {
    using namespace testing_support;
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
