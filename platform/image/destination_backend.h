#pragma once

// The writers ImageDestination::create picks by type. Internal to the image layer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/image_destination.h"

namespace platform::image::detail {

// A destination of one image, encoded whole in memory by addImage and written by finalize
// (created or truncated, never through a link).
class SingleImageDestination : public ImageDestination {
public:
    explicit SingleImageDestination(std::filesystem::path path) : path_(std::move(path)) {}
    bool addImage(const Image& image, const DestinationOptions& options) final;
    bool finalize() final;

protected:
    // The file's bytes; none when the image cannot be held.
    virtual std::optional<std::vector<std::uint8_t>> encodeImage(const Image& image,
                                                                 const DestinationOptions& options) = 0;

private:
    std::filesystem::path path_;
    std::vector<std::uint8_t> bytes_;
    bool added_ = false;
    bool refused_ = false;
};

std::unique_ptr<ImageDestination> makeHEICDestination(const std::filesystem::path& path);

}  // namespace platform::image::detail
