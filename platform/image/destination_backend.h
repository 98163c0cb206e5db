#pragma once

// The writers behind ImageDestination::create, one per container type, and what they share.
// Internal to the image layer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/image/image_destination.h"

namespace platform::image::detail {

// Each gives none for a count its container cannot hold.
std::unique_ptr<ImageDestination> makePNGDestination(const std::filesystem::path& path, std::size_t count);
std::unique_ptr<ImageDestination> makeJPEGDestination(const std::filesystem::path& path, std::size_t count);
std::unique_ptr<ImageDestination> makeTIFFDestination(const std::filesystem::path& path, std::size_t count);

// Writes a finished file, created or truncated, never through a link. False on any error.
bool writeDestinationFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace platform::image::detail
