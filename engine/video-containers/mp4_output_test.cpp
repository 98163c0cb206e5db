#include "engine/video-containers/mp4_output.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/formats/video-containers/webm_failure.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MP4Output, OverwritesLandWhereverTheBytesAreByNow) {
    testing_support::TempDir dir;
    const auto path = dir / "out.mp4";
    testing_support::writeFile(path, Bytes(10, 9));  // emptied on open
    Bytes expected;
    {
        MP4Output output(path);
        // Past the buffer's length, so the first bytes are on disk and the last still buffered.
        for (int block = 0; block < 5; ++block) {
            const Bytes bytes(400'000, static_cast<std::uint8_t>(block));
            output.append(bytes);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        const Bytes big(3'000'000, 7);  // one write of its own
        output.append(big);
        expected.insert(expected.end(), big.begin(), big.end());
        const Bytes tail(16, 3);
        output.append(tail);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(output.offset(), expected.size());

        // On disk, across the end of what is on disk, and in the buffer.
        for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{4'999'996}, expected.size() - 8}) {
            output.overwrite(at, Bytes(8, 0xEE));
            std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(at), 8, 0xEE);
        }
        EXPECT_THROW(output.overwrite(expected.size() - 2, Bytes(4, 0)), WebMFailure);
        output.synchronize();
    }
    EXPECT_EQ(testing_support::readFile(path), expected);

    // Never through a link.
    std::filesystem::create_symlink(path, dir / "link.mp4");
    EXPECT_THROW(MP4Output(dir / "link.mp4"), WebMFailure);
}

}  // namespace
}  // namespace zorvane
