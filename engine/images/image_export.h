#pragma once

// Converting an image into a copy of another format beside the original.

#include <filesystem>

#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/export_format.h"

namespace zorvane {

// Writes the converted copy of url for target (jpeg, png, heic, webp or apng) and returns the
// file's outcome: converted, a failure, or cancelled. Never throws. No image converter exists
// yet: every file fails with exportFailed(url, target, unsupportedFormat).
CompressionOutcome exportImageCopy(const std::filesystem::path& url, ExportFormat target);

}  // namespace zorvane
