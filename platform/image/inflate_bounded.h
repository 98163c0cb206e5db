#pragma once

// zlib inflation of a small metadata payload (an ICC profile, an XMP packet) with a cap on the
// output, so a few compressed bytes cannot demand gigabytes. Internal to the image layer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::image::detail {

// The inflated bytes of a complete zlib stream, or none when the stream is damaged, incomplete or
// inflates to more than cap bytes.
std::optional<std::vector<std::uint8_t>> inflateBounded(std::span<const std::uint8_t> compressed,
                                                        std::uint64_t cap);

}  // namespace platform::image::detail
