#pragma once

// PNG and WebP copies of still images, encoded by the engine's own PNG encoder or libwebp from
// exact 8-bit RGBA pixels, tagged with a colour profile and an orientation, and decoded again to
// prove that no pixel and no bit of transparency was lost. Every refusal is an ExportFailure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/formats/images/image_source_kind.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/images/png/png_raster.h"
#include "engine/vocabulary/compression_error.h"
#include "engine/vocabulary/image_format.h"
#include "platform/image/color_space.h"
#include "platform/image/image.h"

namespace zorvane {

// The bytes of a WebP copy: lossless for 8-bit PNG, TIFF, BMP, ICO and PSD sources, lossy for the
// rest. chunks: a PNG source's parsed chunks. Temporary files go into scratch.
std::vector<std::uint8_t> encodeWebPCopy(const std::filesystem::path& source, ImageSourceKind kind,
                                         const platform::image::Image& image, std::int64_t width,
                                         std::int64_t height, int orientation, bool highDynamicRange,
                                         const std::optional<std::vector<PNGChunk>>& chunks,
                                         std::size_t frameIndex, const std::filesystem::path& scratch);

// Writes a PNG copy to temporary and returns its size.
std::int64_t encodePNGCopy(const std::filesystem::path& source, ImageSourceKind kind,
                           const platform::image::Image& image, int orientation, bool highDynamicRange,
                           std::size_t frameIndex, std::int64_t width, std::int64_t height,
                           const std::filesystem::path& scratch, const std::filesystem::path& temporary);

// The image's own RGB space when it has a profile and no BT.2100 transfer function, else sRGB.
platform::image::ColorSpace exportColorSpace(const platform::image::ColorSpace& space);
// For pixels a PNG decoder gave: RGB as exportColorSpace; grey only when nothing but a gAMA of
// 45455 describes its colour, as sRGB; anything else unsupportedVariant.
platform::image::ColorSpace pngExportColorSpace(const platform::image::ColorSpace& space,
                                                std::span<const PNGChunk> chunks);

// Straight 8-bit RGBA in space: alpha kept (colours un-premultiplied as drawn) or 255.
std::vector<std::uint8_t> renderRGBA(const platform::image::Image& image,
                                     const platform::image::ColorSpace& space);
// For images without alpha: their colours, every alpha 255; unsupportedVariant otherwise.
std::vector<std::uint8_t> renderOpaqueRGBA(const platform::image::Image& image,
                                           const platform::image::ColorSpace& space);

// Whether any alpha byte of 8-bit RGBA pixels is below 255.
bool anyTransparent(std::span<const std::uint8_t> rgba);
// The engine's exact decoding of a PNG: what it refuses (interlacing, precision it would lose) is
// unsupportedVariant, any other decoder error otherwise.
PNGRaster decodeExportRaster(std::span<const PNGChunk> chunks, CompressionError::ExportFailure otherwise);

// The written file is of the expected format, of the source's size (a HEIC stating it as stored),
// and its first image decodes; anything else (a read error too) is cannotConvert.
void verifyExportedImage(std::int64_t width, std::int64_t height, const std::filesystem::path& file,
                         ImageFormat expected);
// The file's size, which must be above 0 (cannotConvert otherwise).
std::int64_t exportedFileSize(const std::filesystem::path& file);

}  // namespace zorvane
