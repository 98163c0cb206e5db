#pragma once

// Separable Lanczos-3 resampling of 8-bit grey or RGB samples, rows top to bottom without gaps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brimvaler_pdf {

// The samples at the target size: a copy when the size is the same, empty when a size or the
// component count (1 or 3) is unusable, the result would overflow, or memory runs out. Rounded to
// nearest and clamped; the same input always gives the same bytes.
std::vector<std::uint8_t> resample(std::span<const std::uint8_t> samples, std::size_t sourceWidth,
                                   std::size_t sourceHeight, std::size_t targetWidth,
                                   std::size_t targetHeight, int components);

}  // namespace brimvaler_pdf
