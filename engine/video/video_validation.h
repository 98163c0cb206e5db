#pragma once

// What a video holds, and the changes that make a compressed video unacceptable.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/formats/video/video_descriptor.h"
#include "engine/media/format_description.h"
#include "engine/media/metadata_item.h"

namespace zorvane {

class VideoInspector {
public:
    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t { unreadable, noVideoTrack };

        static Failure unreadable() { return Failure(Case::unreadable); }
        static Failure noVideoTrack() { return Failure(Case::noVideoTrack); }

        Case kind() const { return kind_; }
        const char* what() const noexcept override {
            return kind_ == Case::unreadable ? "unreadable" : "noVideoTrack";
        }
        bool operator==(const Failure& other) const { return kind_ == other.kind_; }

    private:
        explicit Failure(Case kind) : kind_(kind) {}
        Case kind_;
    };

    // Describes a video file. WebM files and MP4 files with VP9 or AV1 video are described by the
    // native container code, every other file through its movie boxes. Throws Failure, the
    // detection, disk-space and native container errors unchanged, the media layer's errors of the
    // later loads, or Cancelled.
    static VideoDescriptor inspect(const std::filesystem::path& url);

    // One comparable text per item, "identifier|key space|key|language|value" (data values in
    // Base64), sorted.
    static std::vector<std::string> metadataStrings(const std::vector<media::MetadataItem>& items);
    static bool isDolbyVision(const media::FormatDescription& description);
    static bool isHighDynamicRange(const media::FormatDescription& description);
};

}  // namespace zorvane
