#pragma once

// What the image targets share. A fuzz target may use 2 GiB (the run's RSS limit), so image
// targets take the image memory budget's figures for a machine of that size and admit an image the
// way the service does before any image work: by its estimate. The decoders' own checks against
// the process's figures still run behind that.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/images/core/image_memory_budget.h"

namespace platform::image {
class ImageSource;
}

namespace fuzzing {

inline constexpr double fuzzMemory = 2.0 * 1024 * 1024 * 1024;

// The most canvas pixels, summed over the frames, that a target decodes of one input. Decoding is
// linear in them and the budget bounds them, but a canvas it admits (a header of a few bytes can
// claim one) takes tens of seconds in the sanitised build, which libFuzzer reports as a timeout
// that says nothing about the parser; the parsing and the budget's refusals still run.
inline constexpr std::uint64_t pixelWorkLimit = std::uint64_t{1} << 21;

// The budget for fuzzMemory.
const zorvane::ImageMemoryBudget::Permits& imageBudget();

// The most decoded bytes one image may take: the byte limit the engine gives image sources.
std::uint64_t imageByteLimit();

// False when the budget refuses the image in bytes as too large, or its frames pass
// pixelWorkLimit; true when it fits or its size cannot be read (the service then works on without
// a reservation). output as withPermit's.
bool admitted(std::span<const std::uint8_t> bytes,
              std::optional<zorvane::ImageMemoryBudget::Kind> output = std::nullopt);

// An image source over bytes as the engine reads a file, when the budget admits it: its type,
// every frame's properties and auxiliary images, every frame decoded (up to pixelWorkLimit), and
// the frames that decoded whole drawn into sRGB RGBA.
void readImageSource(std::span<const std::uint8_t> bytes);

}  // namespace fuzzing
