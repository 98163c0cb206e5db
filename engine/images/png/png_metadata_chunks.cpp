/*
 * Selects which source chunks a recompressed file may keep, in source order: a chunk stays when
 * its type is in a list whose policy flag is set, and eXIf stays with orientation or capture
 * information. A second pass then passes each kept eXIf through the EXIF sanitiser, so only kept
 * eXIf data is parsed and can throw.
 */
#include "engine/images/png/png_metadata_chunks.h"

#include "engine/images/core/exif_sanitizer.h"

namespace zorvane {

std::vector<PNGChunk> metadataChunks(std::span<const PNGChunk> chunks, const MetadataPolicy& policy) {
    std::vector<PNGChunk> kept;
    for (const auto& chunk : chunks) {
        const bool keep = (chunkTypeIn(PNGChunk::colourChunkTypes, chunk.type) && policy.keepColorProfile) ||
                          (chunkTypeIn(PNGChunk::physicalChunkTypes, chunk.type) && policy.keepOrientation) ||
                          (chunkTypeIn(PNGChunk::ancillaryChunkTypes, chunk.type) && policy.keepAncillary) ||
                          (chunk.type == "eXIf" && (policy.keepOrientation || policy.keepCaptureInfo));
        if (keep) kept.push_back(chunk);
    }
    for (auto& chunk : kept) {
        if (chunk.type == "eXIf") {
            chunk.data = ExifSanitizer::sanitize(chunk.data, policy.keepCaptureInfo, policy.keepLocation,
                                                 policy.keepAncillary);
        }
    }
    return kept;
}

}  // namespace zorvane
