#pragma once

// Converting an image into a copy of another format beside the original: which targets a kind of
// image may become, the memory permit for the work, the converter for the pair, and every failure
// turned into the file's outcome.

#include <filesystem>

#include "engine/formats/images/image_source_kind.h"
#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/export_format.h"

namespace zorvane {

// Writes the converted copy of url for target (jpeg, png, heic, webp or apng) and returns the
// file's outcome: converted, failed(exportFailed(url, target, reason)), or cancelled. Never throws.
CompressionOutcome exportImageCopy(const std::filesystem::path& url, ExportFormat target);

// Whether a kind of image may be converted to target: the still targets for every still kind but
// their own (GIF to none of jpeg, png, heic), webp for all but WebP, apng for GIF alone.
bool canExport(ImageSourceKind kind, ExportFormat target);

// Calls the converter for the pair: animated WebP from a GIF or an animated PNG, APNG from a GIF,
// the still conversion otherwise. Throws what the converters throw.
CompressionOutcome routeImageExport(ExportFormat target, const std::filesystem::path& url,
                                    ImageSourceKind kind);

}  // namespace zorvane
