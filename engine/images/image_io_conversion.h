#pragma once

// A still image of any kind the image layer reads, GIF aside, written as a JPEG, PNG, HEIC or WebP
// copy beside it. What cannot be carried faithfully is refused: animations and image sequences,
// multi-page TIFF, colour models a target cannot hold, transparency where the target has none,
// orientations outside 1 to 8. JPEG and HEIC copies come from the common re-encoder, PNG and WebP
// copies from exact pixels. The source is never modified.

#include <filesystem>
#include <optional>
#include <vector>

#include "engine/formats/images/image_source_kind.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/export_format.h"
#include "platform/image/image.h"

namespace zorvane {

// Converts source (of kind) into a copy of target (jpeg, png, heic or webp) beside it and returns
// converted with the copy's location and size. Throws CompressionError::ExportFailure, Cancelled,
// and the source's capture error.
CompressionOutcome convertWithImageIO(const std::filesystem::path& source, ImageSourceKind kind,
                                      ExportFormat target);

// Whether any pixel of the decoded image is less than opaque: a WebP source by its own decoder, an
// 8-bit PNG by the engine's PNG decoder (which refuses what it cannot read exactly:
// ExportFailure unsupportedVariant), anything else as drawn. Throws ExportFailure.
bool hasTransparentPixels(const std::filesystem::path& source, ImageSourceKind kind,
                          const platform::image::Image& image,
                          const std::optional<std::vector<PNGChunk>>& chunks, bool highDynamicRange);

}  // namespace zorvane
