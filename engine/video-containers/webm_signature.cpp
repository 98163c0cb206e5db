// The WebM descriptor and its validation signature: digests of everything a recompression must
// keep, built by decoding every video (and alpha) packet without encoding.

#include <cmath>

#include "engine/files/file_version.h"
#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/native_webm_codec.h"
#include "engine/video-containers/webm_document.h"
#include "engine/video-containers/webm_ids.h"
#include "engine/video-containers/webm_work.h"
#include "platform/crypto/digest.h"

namespace zorvane {

namespace {

// Cap on video frames, checked before each frame time is stored.
constexpr std::size_t maximumFrames = 5'000'000;

// Each time goes in as a fixed 8-byte integer, so a time and the bytes that follow it cannot merge
// into a different split.
void feedTime(platform::crypto::Sha256& hash, std::uint64_t value) {
    hash.update(encodeBigEndianInteger(value, 8, false));
}

bool isHDRTransfer(std::int64_t transfer) {
    return transfer == 16 || transfer == 18;
}

}  // namespace

VideoDescriptor WebMDocument::signature(const std::filesystem::path& url) {
    return performWebMInspection(
        [&](platform::TranscodeCancellation& cancellation) { return inspectSnapshot(url, cancellation); });
}

VideoDescriptor WebMDocument::inspectSnapshot(const std::filesystem::path& url,
                                              const platform::TranscodeCancellation& cancellation) {
    return parse(url).computeSignature(cancellation);
}

// Walks the top-level elements like the writer and skips the same four IDs. Four hashes are fed
// along the way: metadata gets the EBML header and other non-cluster elements, with Tracks in
// signature form. passthrough gets each non-video cluster child prefixed by its cluster timecode,
// hdr gets per-packet AV1 metadata, and alpha gets raw alpha packets.
VideoDescriptor WebMDocument::computeSignature(const platform::TranscodeCancellation& cancellation) const {
    NativeWebMCodec codec(*this, false, CompressionLevel::light);
    std::optional<NativeWebMCodec> alphaCodec;
    if (video.alpha) alphaCodec.emplace(*this, false, CompressionLevel::light);

    platform::crypto::Sha256 metadata, passthrough, hdr;
    std::optional<platform::crypto::Sha256> alpha;
    WebMValidationSignature signature;
    metadata.update(bytes(header.range));

    for (const auto& element : top) {
        cancellation.throwIfStopped();
        if (element.id == WebMID::seekHead || element.id == WebMID::cues ||
            element.id == WebMID::voidElement || element.id == WebMID::crc32) {
            continue;
        }
        if (element.id != WebMID::cluster) {
            metadata.update(rewriteTracks(element, std::nullopt, true));
            continue;
        }
        const Cluster cluster = readCluster(element);
        for (const auto& child : cluster.children) {
            cancellation.throwIfStopped();
            if (WebMID::isClusterLayoutHint(child.id)) continue;
            const auto block = readBlock(child, cluster.timecode);
            if (!block || block->number != video.number) {
                feedTime(passthrough, cluster.timecode);
                passthrough.update(bytes(child.range));
                continue;
            }
            auto& times = signature.frameTimes;
            // Same rule as writeVideoBlock: strictly increasing times, under the frame cap.
            if (times.size() >= maximumFrames || (!times.empty() && block->time <= times.back())) {
                throw WebMFailure::malformed();
            }
            times.push_back(block->time);
            const auto packet = bytes(block->packet);
            // Every packet passes through the codec; colorInfo is read only after all of them.
            codec.transcode(packet, block->key);
            if (codec.codec() == 2) {
                feedTime(hdr, static_cast<std::uint64_t>(block->time));
                hdr.update(AV1Metadata::validate(packet, false));
            }
            for (const auto& range : block->alphaPackets) {
                alphaCodec->transcode(bytes(range), block->key);
                // The alpha hash exists only once an alpha packet is seen, which the check after
                // the loop relies on.
                if (!alpha) alpha.emplace();
                feedTime(*alpha, static_cast<std::uint64_t>(block->time));
                alpha->update(bytes(range));
            }
        }
    }
    const auto& times = signature.frameTimes;
    if (times.empty()) throw WebMFailure::malformed();
    if (video.alpha && !alpha) throw WebMFailure::unsupported("Missing WebM alpha packets");

    const double timeScale = static_cast<double>(scale);
    double interval = 0;
    // Interval in seconds: DefaultDuration in nanoseconds when set, 1/30 for a single frame, else
    // the average spacing; times 0 to 100 over 4 frames at scale 1,000,000 give 0.1/3 ≈ 0.0333.
    if (video.defaultDuration != 0) {
        interval = static_cast<double>(video.defaultDuration) / 1e9;
    } else if (times.size() == 1) {
        interval = 1.0 / 30;
    } else {
        interval = timeScale * static_cast<double>(times.back() - times.front()) / 1e9 /
                   static_cast<double>(times.size() - 1);
    }
    const double duration =
        declaredDuration ? *declaredDuration : timeScale * static_cast<double>(times.back()) / 1e9 + interval;
    if (!std::isfinite(interval) || interval <= 0 || !std::isfinite(duration) || duration <= 0 ||
        duration >= 9e9) {
        throw WebMFailure::malformed();
    }

    const auto color = codec.colorInfo();
    signature.sampleFormat.assign(color.begin(), color.end());
    // The codec's first color value must match a nonzero declared bit depth.
    if (video.depth != 0 && video.depth != static_cast<std::uint64_t>(color[0]))
        throw WebMFailure::malformed();
    signature.metadata = sha256HexString(metadata.finish());
    signature.passthrough = sha256HexString(passthrough.finish());
    signature.hdrMetadata = sha256HexString(hdr.finish());
    if (alpha) signature.alpha = sha256HexString(alpha->finish());

    VideoDescriptor descriptor;
    descriptor.duration = MediaTime(static_cast<std::int64_t>(std::llround(duration * 1e9)), 1'000'000'000);
    descriptor.naturalSize = {static_cast<double>(video.width), static_cast<double>(video.height)};
    descriptor.transform = AffineTransform::identity();
    descriptor.videoTracks = 1;
    for (const auto& track : tracks) {
        // Kind 2 counts as audio; kinds other than 1 and 2 count as other tracks, while video is
        // fixed at one track.
        if (track.kind == 2) ++descriptor.audioTracks;
        if (track.kind != 1 && track.kind != 2) ++descriptor.otherTracks;
    }
    descriptor.frameRate = static_cast<float>(1 / interval);
    // HDR if the container's transfer value passes isHDRTransfer, or for AV1 if the codec's third
    // color value does.
    descriptor.isHighDynamicRange = isHDRTransfer(static_cast<std::int64_t>(video.transfer)) ||
                                    (codec.codec() == 2 && isHDRTransfer(color[2]));
    descriptor.codec = fourCharCode(codec.codec() == 0 ? "vp08" : codec.codec() == 1 ? "vp09" : "av01");
    descriptor.webM = std::move(signature);
    return descriptor;
}

}  // namespace zorvane
