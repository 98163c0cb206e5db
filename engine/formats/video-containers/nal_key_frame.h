#pragma once

// Whether an H.264 or HEVC sample, stored as NAL units behind big-endian lengths (as MP4 and
// Matroska store them), starts a picture that decodes on its own. Muxers that mark every frame as a
// key frame are corrected by it; only the units' headers (and H.264's SEI messages) are read.

#include <cstdint>
#include <optional>
#include <span>

namespace zorvane {

namespace NALKeyFrame {

enum class Answer : std::uint8_t { inter, key, unknown };

// H.264: key for an IDR slice, or a recovery point SEI (a muxer's sign of an open-GOP entry); inter
// for other slices; unknown when the sample holds no slice or its units do not read.
Answer h264(std::span<const std::uint8_t> sample, int lengthSize);

// HEVC: key for an IRAP picture (BLA, IDR, CRA); inter for other slices; unknown otherwise.
Answer hevc(std::span<const std::uint8_t> sample, int lengthSize);

// The length size (1 to 4 bytes) an avcC or hvcC record gives its samples' NAL units; none when the
// record is too short to say.
std::optional<int> lengthSize(std::span<const std::uint8_t> record, bool hevc);

}  // namespace NALKeyFrame

}  // namespace zorvane
