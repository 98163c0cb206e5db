#pragma once

// The compressor of videos: skips what its generation marker shows done, declines what it must not
// touch, and routes WebM and VP9/AV1 MP4 files to the native recompressors and every other video to
// the transcoder at the level's frame rate and bit rate.

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/formats/video/video_descriptor.h"
#include "engine/media/writer.h"
#include "engine/video/compress/video_compressor_failure.h"
#include "engine/video/video_disk_space.h"
#include "engine/vocabulary/codec.h"

namespace zorvane {

class VideoCompressor : public MediaCompressor {
public:
    using Failure = VideoCompressorFailure;

    // The platform re-encode's signature (transcodeOnPlatform's).
    using PlatformTranscode =
        std::function<void(const std::filesystem::path& destination, const VideoDescriptor& descriptor,
                           const std::filesystem::path& source, media::FileType fileType, double bitrate,
                           double sourceFrameRate, double targetFrameRate)>;

    explicit VideoCompressor(std::shared_ptr<VideoDiskSpace> diskSpace,
                             PlatformTranscode transcode = &VideoCompressor::transcodeOnPlatform)
        : diskSpace_(std::move(diskSpace)), transcode_(std::move(transcode)) {}

    bool supports(const MediaFormat& format) const override;
    // Effort is ignored: both efforts give the same file.
    CodecOutput compress(const std::filesystem::path& source, const std::filesystem::path& destination,
                         CompressionLevel level, CompressionEffort effort) const override;

    static double targetFrameRate(CompressionLevel level, double sourceFrameRate);
    // The bit rate of the level for the descriptor at the target rate, capped at the source's own
    // estimated rate when that is known.
    static double bitRate(CompressionLevel level, const VideoDescriptor& descriptor, double targetFrameRate,
                          double estimatedDataRate);

    // The re-encode of an H.264 or HEVC video through the media layer; an hev1 source is read from a
    // retagged hvc1 copy beside the destination, removed on every way out.
    static void transcodeOnPlatform(const std::filesystem::path& destination, const VideoDescriptor& descriptor,
                                    const std::filesystem::path& source, media::FileType fileType, double bitrate,
                                    double sourceFrameRate, double targetFrameRate);

private:
    std::shared_ptr<VideoDiskSpace> diskSpace_;
    PlatformTranscode transcode_;
};

}  // namespace zorvane
