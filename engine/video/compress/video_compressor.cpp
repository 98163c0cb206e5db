#include "engine/video/compress/video_compressor.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "engine/files/file_compression_progress.h"
#include "engine/files/generation_marker.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/movie_edits.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/webm_document.h"
#include "engine/video/compress/transcoder.h"
#include "engine/video/video_validation.h"
#include "engine/vocabulary/compression_error.h"
#include "engine/vocabulary/media_format.h"
#include "platform/crypto/uuid.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

// The first bytes of the file, read through a descriptor that refuses anything but a regular file.
std::vector<std::uint8_t> leadingBytes(const std::filesystem::path& url, std::size_t count) {
    const auto file = platform::fs::openRegularFile(url);
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const auto read = ::pread(file.get(), bytes.data() + done, count - done, static_cast<off_t>(done));
        if (read < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), url.string());
        }
        if (read == 0) break;
        done += static_cast<std::size_t>(read);
    }
    bytes.resize(done);
    return bytes;
}

template <class Recompress>
CodecOutput nativeRecompression(VideoDiskSpace& diskSpace, const std::filesystem::path& source,
                                const std::filesystem::path& destination, Recompress recompress) {
    try {
        return diskSpace.withReservation(source, destination, 1, recompress);
    } catch (const WebMFailure& failure) {
        if (failure.kind() == WebMFailure::Case::unsupported)
            return CodecOutput::declined(CodecDeclineReason::unsupportedVideoVariant());
        throw;
    }
}

}  // namespace

bool VideoCompressor::supports(const MediaFormat& format) const {
    return format.kind() == MediaFormat::Kind::video;
}

double VideoCompressor::targetFrameRate(CompressionLevel level, double source) {
    if (!(source > 0) || level == CompressionLevel::light || !(source > 30.0)) return source;
    int n = static_cast<int>(std::ceil(source / 30.0));
    while (n >= 2 && source / n < 24.0) --n;
    return source / std::max(n, 1);
}

double VideoCompressor::bitRate(CompressionLevel level, const VideoDescriptor& descriptor, double target,
                                double estimatedDataRate) {
    const double factor = level == CompressionLevel::light ? 0.1 : level == CompressionLevel::optimal ? 0.05 : 0.03;
    double rate = descriptor.naturalSize.width * descriptor.naturalSize.height * std::max(1.0, target) * factor;
    if (descriptor.codec == fourCharCode("hvc1") || descriptor.codec == fourCharCode("hev1")) rate *= 0.65;
    if (estimatedDataRate > 0) rate = std::min(rate, estimatedDataRate);
    return rate;
}

CodecOutput VideoCompressor::compress(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      CompressionLevel level, CompressionEffort) const {
    const auto format = MediaFormat::detect(source);
    const bool webM = format && format->kind() == MediaFormat::Kind::video && format->videoFormat() == VideoFormat::webm;
    const auto marker =
        GenerationMarker::verify(webM ? GenerationMarker::Kind::webm : GenerationMarker::Kind::video, source);
    if (marker && marker->level.value >= level.value)
        return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());
    if (webM) {
        return nativeRecompression(*diskSpace_, source, destination, [&] {
            return WebMDocument::recompress(source, destination, level, FileCompressionProgress::currentReporter());
        });
    }
    if (MP4PacketDocument::hasVP9OrAV1Video(source)) {
        return nativeRecompression(*diskSpace_, source, destination, [&] {
            return MP4PacketDocument::recompress(source, destination, level,
                                                 FileCompressionProgress::currentReporter());
        });
    }

    const auto descriptor = VideoInspector::inspect(source);
    const auto codec = descriptor.codec;
    const bool hevc = codec == fourCharCode("hvc1") || codec == fourCharCode("hev1");
    if (descriptor.isStereoMultiview) return CodecOutput::declined(CodecDeclineReason::stereoscopicVideo());
    if (codec != fourCharCode("avc1") && !hevc)
        return CodecOutput::declined(CodecDeclineReason::unsupportedVideoCodec());
    if (descriptor.isHighDynamicRange && codec == fourCharCode("avc1"))
        return CodecOutput::declined(CodecDeclineReason::highDynamicRangeVideo());
    if (descriptor.videoTracks != 1) return CodecOutput::declined(CodecDeclineReason::tracksWouldBeLost());
    // Our encoders write no Dolby Vision configuration, so the result's check would always refuse
    // it: declined now, before a whole encode, nothing having been written.
    if (descriptor.isDolbyVision) return CodecOutput::declined(CodecDeclineReason::dolbyVisionVideo());
    platform::checkCancellation();

    media::FileType fileType;
    switch (VideoFormat::detect(leadingBytes(source, 16)).value_or(VideoFormat::webm)) {
        case VideoFormat::mp4:
            fileType = media::FileType::mp4;
            break;
        case VideoFormat::mov:
            fileType = media::FileType::mov;
            break;
        case VideoFormat::m4v:
            fileType = media::FileType::m4v;
            break;
        default:
            throw Failure::unsupportedContainer();
    }
    const auto asset = media::Asset::open(source);
    const auto videoTracks = asset.tracks("vide");
    if (videoTracks.empty()) throw VideoInspector::Failure::noVideoTrack();
    const double sourceRate = descriptor.frameRate;
    const double targetRate = descriptor.isDolbyVision ? sourceRate : targetFrameRate(level, sourceRate);
    const double bitrate = bitRate(level, descriptor, targetRate, videoTracks.front()->estimatedDataRate);
    diskSpace_->withReservation(source, destination, codec == fourCharCode("hev1") ? 1 : 0, [&] {
        transcode_(destination, descriptor, source, fileType, bitrate, sourceRate, targetRate);
    });

    platform::checkCancellation();
    GenerationMarker{GenerationMarker::Kind::video, level}.write(destination);
    if (const auto reporter = FileCompressionProgress::currentReporter(); reporter && *reporter)
        (*reporter)(FileCompressionProgress{FileCompressionProgress::Stage::validating, 1.0});
    return CodecOutput::wrote(std::nullopt, false);
}

void VideoCompressor::transcodeOnPlatform(const std::filesystem::path& destination, const VideoDescriptor& descriptor,
                                          const std::filesystem::path& source, media::FileType fileType,
                                          double bitrate, double sourceFrameRate, double targetFrameRate) {
    platform::checkCancellation();
    const bool retag = descriptor.codec == fourCharCode("hev1");
    const auto temporary = destination.parent_path() / (".hevc-input-" + platform::crypto::newUUIDString() + ".mp4");
    struct Cleanup {
        bool active;
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            if (active) std::filesystem::remove(path, ignored);
        }
    } cleanup{retag, temporary};
    if (retag) ISOBaseMedia::writeHVC1Copy(source, temporary);
    const auto asset = media::Asset::open(retag ? temporary : source);
    const auto videoTracks = asset.tracks("vide");
    if (videoTracks.empty()) throw VideoInspector::Failure::noVideoTrack();
    Transcoder transcoder;
    transcoder.asset = &asset;
    transcoder.videoTrack = videoTracks.front();
    for (const auto& track : asset.tracks()) {
        if (track.mediaType != "vide") transcoder.passthroughTracks.push_back(&track);
    }
    transcoder.destination = destination;
    transcoder.fileType = fileType;
    transcoder.descriptor = descriptor;
    transcoder.bitrate = static_cast<std::int64_t>(std::llround(bitrate));
    transcoder.sourceFrameRate = sourceFrameRate;
    transcoder.targetFrameRate = targetFrameRate;
    transcoder.run();
}

}  // namespace zorvane
