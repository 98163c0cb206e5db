#pragma once

// An image source: a file or bytes holding one or more frames of a known container (JPEG, PNG and
// APNG, GIF, HEIF and AVIF, WebP, TIFF), picked by its content, never by its name. Frame counts
// and properties come from the headers; frames are decoded on request, with a status telling
// whether the whole frame decoded.
// No decoder allocates pixels before their size has passed the caller's byte limit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/image.h"
#include "platform/image/image_properties.h"

namespace platform::image {

namespace detail {
class SourceBackend;
}

struct DecodedFrame {
    Image image;
    // False when the data ended early or were damaged; the image then holds what decoded.
    bool complete = false;
};

class ImageSource {
public:
    struct Options {
        // The most bytes of decoded pixels one frame may take, scratch canvases included.
        std::uint64_t byteLimit = std::uint64_t{1} << 30;
    };

    // None when the file cannot be read or is not an image of a known type with at least one
    // frame.
    static std::unique_ptr<ImageSource> createWithFile(const std::filesystem::path& path, Options options);
    static std::unique_ptr<ImageSource> createWithData(std::vector<std::uint8_t> bytes, Options options);
    // Over bytes the caller keeps, unchanged, for as long as the source lives; nothing is copied.
    static std::unique_ptr<ImageSource> createWithBorrowedData(std::span<const std::uint8_t> bytes,
                                                               Options options);
    ~ImageSource();
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    // The container's type identifier (types::jpeg, types::png, types::gif, ...).
    std::string_view type() const;
    std::size_t count() const;
    // None past the last frame.
    std::optional<FrameProperties> properties(std::size_t index) const;
    // None past the last frame, or when nothing of the frame can be decoded within the limit.
    std::optional<DecodedFrame> decodeFrame(std::size_t index);
    // The same, shared: inside a DecodedFrameReuse scope, the picture of a one-frame file may be
    // the one decoded before from the same state of the file.
    std::shared_ptr<const DecodedFrame> frame(std::size_t index);
    // The auxiliary image of a kind the frame declares, or none.
    std::optional<AuxiliaryDataInfo> auxiliaryDataInfo(std::size_t index, std::string_view kind) const;

private:
    ImageSource(std::unique_ptr<detail::SourceBackend> backend, std::optional<FileState> file,
                std::uint64_t byteLimit);
    // Whether the picture at index may be shared with other sources on the same file.
    bool reusable(std::size_t index) const;

    std::unique_ptr<detail::SourceBackend> backend_;
    std::optional<FileState> file_;
    std::uint64_t byteLimit_;
    // Decoders keep state between frames (animation canvases).
    std::mutex decodeMutex_;
};

}  // namespace platform::image
