#pragma once

// The codec of GIF files: decodes every frame, above light re-quantises all frames together to one
// shared set of colours as small as the level's quality allows, builds cropped palettised frames,
// writes a new GIF89a and marks it.

#include "engine/images/core/image_codec_base.h"

namespace zorvane {

class GIFCodec final : public ImageCodecBase {
public:
    GIFCodec() : ImageCodecBase(ImageFormat::gif) {}

protected:
    // The metadata policy and the effort are not used: the writer keeps nothing but the loop count.
    // Declines alreadyProcessed for a file marked at this level or harder, and unsupportedVariant(gif)
    // for what the reader or the frame builder refuse as unsupported. Throws GIFError::malformed,
    // read, write and marker errors, and platform::Cancelled after decoding and after quantising.
    CodecOutput recompress(const std::filesystem::path& source, const std::filesystem::path& destination,
                           CompressionLevel level, const MetadataPolicy& metadata,
                           CompressionEffort effort) const override;
};

}  // namespace zorvane
