#pragma once

// The codec of PNG and APNG files: decodes the pixels, may reduce a still or an animation to at most
// 256 colours when the level allows it and that comes out smaller, re-encodes with the engine's own
// encoder, carries the ancillary chunks the metadata policy allows, and marks the result.

#include "engine/images/core/image_codec_base.h"

namespace zorvane {

class PNGCodec final : public ImageCodecBase {
public:
    PNGCodec() : ImageCodecBase(ImageFormat::png) {}

protected:
    // Declines alreadyProcessed for a file marked at this level or harder, and
    // unsupportedVariant(png) for what the decoders refuse as unsupported (interlacing, unusual
    // depths, files over the memory ceiling, frame counts that disagree). Throws PNGError::malformed,
    // read, write and marker errors, and platform::Cancelled between stages.
    CodecOutput recompress(const std::filesystem::path& source, const std::filesystem::path& destination,
                           CompressionLevel level, const MetadataPolicy& metadata,
                           CompressionEffort effort) const override;
};

}  // namespace zorvane
