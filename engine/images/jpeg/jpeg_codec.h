#pragma once

// The JPEG codec. A file already at or near the level's target quality keeps its pixels: its
// metadata are trimmed and its entropy coding rebuilt losslessly. A file saved at a higher quality
// is re-encoded once at the target and then given the same lossless pass. Images an MPF index lists
// after the first (gain maps, depth maps) follow the new first image byte for byte under an index
// written again; a file with anything else after its first image stays as it is. JPEG files carry
// no generation marker: the quality estimate keeps a second run from re-encoding again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/images/core/image_codec_base.h"

namespace zorvane {

class JPEGCodec final : public ImageCodecBase {
public:
    JPEGCodec() : ImageCodecBase(ImageFormat::jpeg) {}

    // The libjpeg quality each level aims at: light 85, optimal 75, hard 60.
    static int targetQuality(CompressionLevel level);

protected:
    // The effort is not used.
    CodecOutput recompress(const std::filesystem::path& source, const std::filesystem::path& destination,
                           CompressionLevel level, const MetadataPolicy& metadata,
                           CompressionEffort effort) const override;
};

// The lossless pass of the native shim (optimised Huffman tables, progressive scans, every
// coefficient and application segment kept); none when the shim refuses the bytes.
std::optional<std::vector<std::uint8_t>> optimizeJPEGLosslessly(std::span<const std::uint8_t> bytes);

}  // namespace zorvane
