#pragma once

// The writers ImageDestination::create picks by type, and what they share. Internal to the image
// layer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/image/image_destination.h"

namespace platform::image::detail {

// A destination of one image, encoded whole in memory by addImage (samples as stored turned into
// the standard layout first) and written by finalize (created or truncated, never through a link).
class SingleImageDestination : public ImageDestination {
public:
    explicit SingleImageDestination(std::filesystem::path path) : path_(std::move(path)) {}
    bool addImage(const Image& image, const DestinationOptions& options) final;
    bool finalize() final;

protected:
    // The file's bytes for an image in the standard layout; none when the image cannot be held.
    virtual std::optional<std::vector<std::uint8_t>> encodeImage(const Image& image,
                                                                 const DestinationOptions& options) = 0;

private:
    std::filesystem::path path_;
    std::vector<std::uint8_t> bytes_;
    bool added_ = false;
    bool refused_ = false;
};

// Destinations of one image; ImageDestination::create refuses any other count for them.
std::unique_ptr<ImageDestination> makePNGDestination(const std::filesystem::path& path);
std::unique_ptr<ImageDestination> makeJPEGDestination(const std::filesystem::path& path);
std::unique_ptr<ImageDestination> makeHEICDestination(const std::filesystem::path& path);
// None for a count of 0.
std::unique_ptr<ImageDestination> makeTIFFDestination(const std::filesystem::path& path, std::size_t count);

// Writes a finished file, created or truncated, never through a link. False on any error.
bool writeDestinationFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace platform::image::detail
