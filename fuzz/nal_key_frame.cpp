// Whether an H.264 or HEVC sample starts a key frame, as the Matroska conversion asks of copied
// video: the first byte picks the codec (bit 0) and the NAL length size (bits 1 and 2, plus one),
// the rest is the sample; the configuration record's length size is read from the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/formats/video-containers/nal_key_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    if (size < 1) return 0;
    const bool hevc = (data[0] & 1) != 0;
    const int lengthSize = ((data[0] >> 1) & 3) + 1;
    const std::span<const std::uint8_t> sample(data + 1, size - 1);
    const auto answer = hevc ? NALKeyFrame::hevc(sample, lengthSize) : NALKeyFrame::h264(sample, lengthSize);
    if (answer != NALKeyFrame::Answer::inter && answer != NALKeyFrame::Answer::key &&
        answer != NALKeyFrame::Answer::unknown)
        std::abort();
    if (const auto read = NALKeyFrame::lengthSize(sample, hevc); read && (*read < 1 || *read > 4))
        std::abort();
    return 0;
}
