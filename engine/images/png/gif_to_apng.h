#pragma once

// A lossless APNG copy of a GIF beside it: every APNG frame decodes to exactly the canvas the GIF
// decoder composed, which the conversion proves by decoding its own output before anything is placed.

#include <filesystem>

#include "engine/vocabulary/compression_outcome.h"

namespace zorvane {

// Writes "name.png" (or "name 2.png" …) beside the GIF and returns the converted outcome. The caller
// holds the image memory permit. Throws CompressionError::ExportFailure: unsupportedVariant for a GIF
// the reader does not handle, unreadable, tooLarge for a canvas outside 1 … 65,535 or over the memory
// ceiling, cannotConvert when the copy cannot be made or does not decode to the GIF's frames,
// sourceChanged when the GIF changed meanwhile, cannotSave; platform::Cancelled on a stop. The GIF is
// never written, and a failure places nothing.
CompressionOutcome convertGIFToAPNG(const std::filesystem::path& source);

}  // namespace zorvane
