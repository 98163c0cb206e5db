#pragma once

// Which ancillary chunks of a source PNG a recompressed file may carry over under a metadata policy.

#include <span>
#include <vector>

#include "engine/formats/images/png_chunk.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

// The source chunks a recompression may carry, in source order: the colour chunks when the colour
// profile is kept, pHYs with the orientation, text and other ancillary chunks with ancillary data,
// eXIf with the orientation or the capture information, its data rewritten by the EXIF sanitiser.
// Everything else (IHDR, PLTE, tRNS, data, animation and marker chunks, unknown types) is dropped.
// Throws what ExifSanitizer::sanitize throws (PNGError::malformed for a damaged EXIF block).
std::vector<PNGChunk> metadataChunks(std::span<const PNGChunk> chunks, const MetadataPolicy& policy);

}  // namespace zorvane
