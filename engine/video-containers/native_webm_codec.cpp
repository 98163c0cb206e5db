/*
 * Wraps one brimvaler_codec context to decode, or decode and re-encode, WebM video packets for
 * VP8, VP9 or AV1. Both constructors fix the codec and the time base and then call open, which
 * validates any AV1 header and creates the context held by context_ with the Destroy deleter.
 * transcode is called once per packet in stream order; hdr10Plus_ carries state across calls, and
 * AV1 metadata read from each input packet is put back into its encoded output.
 */
#include "engine/video-containers/native_webm_codec.h"

#include <cstdlib>

#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/webm_document.h"
#include "native/vpx-aom/brimvaler_codec.h"

namespace zorvane {

namespace {

// Any codec ID other than V_VP8 or V_VP9 is treated as AV1.
std::int32_t kindOf(const std::string& codecID) {
    if (codecID == "V_VP8") return BRIMVALER_CODEC_VP8;
    if (codecID == "V_VP9") return BRIMVALER_CODEC_VP9;
    return BRIMVALER_CODEC_AV1;
}

// Frees output buffers that brimvaler_codec_transcode hands back to the caller.
struct FreeDeleter {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

}  // namespace

void NativeWebMCodec::Destroy::operator()(brimvaler_codec* context) const {
    brimvaler_codec_destroy(context);
}

NativeWebMCodec::NativeWebMCodec(const WebMDocument& document, bool encoding, CompressionLevel level)
    : encoding_(encoding), codec_(kindOf(document.video.codecID)) {
    // Only encoding uses the document's frame interval; decoding uses a fixed 1/30 time base.
    const auto base = encoding ? document.frameInterval() : WebMDocument::Fraction{1, 30};
    open(document.video.width, document.video.height, level, base.numerator, base.denominator,
         document.video.av1Level,
         document.video.av1Header ? std::span<const std::uint8_t>(*document.video.av1Header)
                                  : std::span<const std::uint8_t>());
}

NativeWebMCodec::NativeWebMCodec(std::int32_t codec, std::uint64_t width, std::uint64_t height, bool encoding,
                                 CompressionLevel level, std::int32_t timebaseNumerator,
                                 std::int32_t timebaseDenominator, std::int32_t av1Level,
                                 std::span<const std::uint8_t> av1Header)
    : encoding_(encoding), codec_(codec) {
    open(width, height, level, timebaseNumerator, timebaseDenominator, av1Level, av1Header);
}

void NativeWebMCodec::open(std::uint64_t width, std::uint64_t height, CompressionLevel level,
                           std::int32_t timebaseNumerator, std::int32_t timebaseDenominator,
                           std::int32_t av1Level, std::span<const std::uint8_t> av1Header) {
    const std::int32_t codec = codec_;
    const bool encoding = encoding_;
    // Codec kinds below zero and dimensions that do not fit the 32-bit arguments are refused
    // before any context is made.
    if (codec < 0 || width > UINT32_MAX || height > UINT32_MAX) throw WebMFailure::codecUnavailable();
    if (!av1Header.empty()) AV1Metadata::validate(av1Header, true);
    context_.reset(
        brimvaler_codec_create(static_cast<std::uint32_t>(codec), static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(level.value),
                               encoding ? 1 : 0, timebaseNumerator, timebaseDenominator, av1Level));
    if (!context_) throw WebMFailure::codecUnavailable();
    // If setting the AV1 prefix fails, the new context is released before throwing, so the object
    // holds no half-set-up codec.
    if (!av1Header.empty() &&
        brimvaler_codec_set_av1_prefix(context_.get(), av1Header.data(), av1Header.size()) != 0) {
        context_.reset();
        throw WebMFailure::decodingFailed();
    }
}

NativeWebMCodec::~NativeWebMCodec() = default;

std::vector<std::uint8_t> NativeWebMCodec::transcode(std::span<const std::uint8_t> packet, bool keyFrame,
                                                     std::optional<std::uint64_t> nextKeyFrame) {
    std::vector<std::uint8_t> metadata;
    if (codec_ == BRIMVALER_CODEC_AV1) metadata = AV1Metadata::validate(packet, false);
    // HDR10+ can only be present for AV1, since only AV1 packets have their metadata read.
    const bool carriesHDR10Plus = codec_ == BRIMVALER_CODEC_AV1 && AV1Metadata::containsHDR10Plus(metadata);
    // The first packet fixes whether HDR10+ is present; any later packet that differs is refused.
    if (hdr10Plus_ && *hdr10Plus_ != carriesHDR10Plus) {
        throw WebMFailure::unsupported("AV1 HDR10+ must accompany every frame");
    }
    hdr10Plus_ = carriesHDR10Plus;

    // For an AV1 key frame the encoder is told the distance to the next key frame before this
    // frame is encoded.
    if (keyFrame && nextKeyFrame && encoding_ && codec_ == BRIMVALER_CODEC_AV1 &&
        brimvaler_codec_set_key_frame_distance(context_.get(), *nextKeyFrame) != 0) {
        throw WebMFailure::encodingFailed();
    }
    std::uint8_t* out = nullptr;
    std::size_t outSize = 0;
    std::int32_t outKey = 0;
    const int status = brimvaler_codec_transcode(context_.get(), packet.data(), packet.size(),
                                                 keyFrame ? 1 : 0, &out, &outSize, &outKey);
    // Takes ownership right away, so the buffer is freed on every throw below.
    const std::unique_ptr<std::uint8_t, FreeDeleter> owned(out);
    if (status == 2) throw WebMFailure::unsupported("WebM bit depth, subsampling or frame layout");
    if (status != 0) throw WebMFailure::decodingFailed();
    if (carriesHDR10Plus) {
        const auto color = colorInfo();
        // After a packet carrying HDR10+, colour entries 1 to 3 must be exactly 9, 16 and 9;
        // anything else is refused.
        if (color[1] != 9 || color[2] != 16 || color[3] != 9) {
            throw WebMFailure::unsupported("AV1 HDR10+ requires BT.2020 PQ");
        }
    }
    // Decoding only checks each packet and returns no bytes.
    if (!encoding_) return {};
    // An encoder must return a non-empty packet, and must mark it key whenever a key frame was
    // asked for.
    if (!owned || outSize == 0 || (keyFrame && !outKey)) throw WebMFailure::encodingFailed();
    std::vector<std::uint8_t> result(owned.get(), owned.get() + outSize);
    if (codec_ == BRIMVALER_CODEC_AV1) return AV1Metadata::insertMetadataOBUs(metadata, result);
    return result;
}

std::array<std::uint8_t, 4> NativeWebMCodec::av1ConfigurationHeader() {
    std::array<std::uint8_t, 4> header{};
    if (brimvaler_codec_av1_config_header(context_.get(), header.data()) != 0)
        throw WebMFailure::encodingFailed();
    return header;
}

std::array<std::int32_t, 6> NativeWebMCodec::colorInfo() const {
    std::array<std::int32_t, 6> info{};
    if (brimvaler_codec_color_info(context_.get(), info.data()) != 0) throw WebMFailure::decodingFailed();
    return info;
}

}  // namespace zorvane
