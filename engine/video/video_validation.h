#pragma once

// What a video holds, and the changes that make a compressed video unacceptable.

#include <cstdint>
#include <exception>
#include <filesystem>

#include "engine/formats/video/video_descriptor.h"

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

    // Describes a video file. Throws Failure, the media library's loading errors, or Cancelled.
    static VideoDescriptor inspect(const std::filesystem::path& url);
};

}  // namespace zorvane
