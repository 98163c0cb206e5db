/*
 * Wraps each codec's recompress in the process's image memory permit, sized for recompressing the
 * source at the requested level.
 */
#include "engine/images/core/image_codec_base.h"

#include "engine/images/core/image_memory_budget.h"

namespace zorvane {

CodecOutput ImageCodecBase::encode(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, CompressionLevel level,
                                   const MetadataPolicy& metadata, CompressionEffort effort) const {
    // An empty target means no output kind enters the estimate, only the recompression cost of the
    // source.
    return ImageMemoryBudget::withPermit(source, std::optional<ExportFormat>{}, level, [&] {
        return recompress(source, destination, level, metadata, effort);
    });
}

}  // namespace zorvane
