#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "engine/formats/documents/office_format.h"
#include "engine/formats/video/video_format.h"
#include "engine/vocabulary/image_format.h"

namespace zorvane {

// A file's kind, detected from its content.
class MediaFormat {
public:
    enum class Kind : std::uint8_t { image, office, video, audio, pdf, svg };

    // How many leading bytes media detection reads.
    static constexpr std::size_t headerLength = 1024;

    static MediaFormat image(ImageFormat format) { return MediaFormat(Kind::image, format.value); }
    static MediaFormat office(OfficeFormat format) { return MediaFormat(Kind::office, format.value); }
    static MediaFormat video(VideoFormat format) { return MediaFormat(Kind::video, format.value); }
    static MediaFormat audio() { return MediaFormat(Kind::audio, 0); }
    static MediaFormat pdf() { return MediaFormat(Kind::pdf, 0); }
    static MediaFormat svg() { return MediaFormat(Kind::svg, 0); }

    Kind kind() const { return kind_; }
    std::optional<ImageFormat> imageFormat() const;
    std::optional<OfficeFormat> officeFormat() const;
    std::optional<VideoFormat> videoFormat() const;

    // The short name of a kind: "jpeg", "png", … "docx", … "key", "mp4", … "m4a", "pdf", "svg".
    std::string_view fileExtension() const;

    // The 24 lower-case extensions of the kinds the engine compresses; a cloud placeholder is
    // admitted to a compress batch by its extension alone.
    static const std::set<std::string, std::less<>>& compressibleExtensions();

    // Detection from the first 1024 bytes; never reports office, never fails.
    static std::optional<MediaFormat> detectInBytes(std::span<const std::uint8_t> bytes);
    // Detection of a file or folder on disk. Throws when a regular file cannot be opened or read,
    // and what Office detection throws. An item that is neither a folder nor a regular file (a
    // FIFO, a device, a link) has no kind.
    static std::optional<MediaFormat> detect(const std::filesystem::path& url);
    static bool looksLikeSVG(std::span<const std::uint8_t> bytes);

    bool operator==(const MediaFormat&) const = default;

private:
    MediaFormat(Kind kind, std::uint8_t payload) : kind_(kind), payload_(payload) {}

    Kind kind_;
    std::uint8_t payload_;  // the format of image, office and video; 0 for the others
};

}  // namespace zorvane
