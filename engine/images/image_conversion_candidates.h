#pragma once

// The decisions behind a conversion suggestion and its lossless road: whether an image is a
// photograph, which target a PNG or TIFF file gets, a TIFF made into a pixel-identical PNG under a
// byte limit, and whether two decoded images hold the same pixels. Nothing here touches the source.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/images/png/png_raster.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_format.h"
#include "platform/image/image.h"
#include "platform/image/image_source.h"

namespace zorvane {

// A single opaque photograph in a PNG file. Read and chunk errors are thrown (PNGError,
// std::system_error); an animation, or a file whose image does not decode, is no photo.
bool isPhotoPNG(const std::filesystem::path& url);

// The target of a TIFF file: jpeg for a photograph, png for any other picture, none for a file with
// more than one page, a tag outside the accepted set, more than 8 bits per sample, a colour model
// other than grey or RGB, auxiliary images, or contents that do not read. Throws Cancelled.
std::optional<ImageFormat> tiffConversionTarget(const std::filesystem::path& url);

// At least 128 × 128, 8-bit RGB with no auxiliary images, every pixel opaque, and at least 3 % of
// the pixels (rounded up) distinct colours. Throws Cancelled.
bool looksLikePhoto(const platform::image::Image& image, const platform::image::ImageSource& source);

// Writes candidate as a PNG with the pixels of source's first image, the metadata the policy
// keeps, and at most limit bytes; false (nothing written) when the PNG would be larger. A
// temporary file in folder is removed whatever happens. Throws ImageIOEncoder::Failure when the
// source does not decode or cannot be written as PNG, CompressionError resultUnreadable when a
// pixel would change, the PNG errors of reading the bridge back, Cancelled.
bool convertTIFFToLosslessPNG(const std::filesystem::path& source, const std::filesystem::path& candidate,
                              const std::filesystem::path& folder, const MetadataPolicy& policy,
                              std::int64_t limit);

// Stripes of 32 rows every 256 rows of a raster of at least 1,024 rows, one below the other; none
// for a shorter raster.
std::optional<PNGRaster> sampleStripes(const PNGRaster& raster);

// Same size, depth, colour model and profile, and the same pixels: byte for byte when the layouts
// agree, else (8-bit RGB only) as drawn in a's space. Throws Cancelled.
bool pixelsIdentical(const platform::image::Image& a, const platform::image::Image& b);

}  // namespace zorvane
