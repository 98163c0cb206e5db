#pragma once

// The owner of one native packet transcoder for one VP8, VP9 or AV1 video track: opens it for a
// parsed WebM (or for the fields an MP4 track gives), pushes packets through it, holds AV1 HDR10+
// to every frame and turns the transcoder's status codes into WebMFailure.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/vocabulary/compression_level.h"

struct brimvaler_codec;

namespace zorvane {

struct WebMDocument;

class NativeWebMCodec {
public:
    // Encoding takes the document's frame interval as time base. Throws WebMFailure.
    NativeWebMCodec(const WebMDocument& document, bool encoding, CompressionLevel level);
    // kind 0 VP8, 1 VP9, 2 AV1; the time base in seconds; av1Header the AV1 configuration OBUs.
    NativeWebMCodec(std::int32_t codec, std::uint64_t width, std::uint64_t height, bool encoding,
                    CompressionLevel level, std::int32_t timebaseNumerator, std::int32_t timebaseDenominator,
                    std::int32_t av1Level, std::span<const std::uint8_t> av1Header);
    ~NativeWebMCodec();
    NativeWebMCodec(const NativeWebMCodec&) = delete;
    NativeWebMCodec& operator=(const NativeWebMCodec&) = delete;

    // The re-encoded packet when encoding, empty otherwise. For a key frame, nextKeyFrame tells how
    // many packets later the next key frame comes (0: none does), so that an AV1 encoder places it
    // itself and gives each key frame once; absent when the caller does not know.
    std::vector<std::uint8_t> transcode(std::span<const std::uint8_t> packet, bool keyFrame,
                                        std::optional<std::uint64_t> nextKeyFrame = std::nullopt);
    std::array<std::uint8_t, 4> av1ConfigurationHeader();
    // Bit depth, primaries, transfer, matrix, range, chroma sample position of the first frame.
    std::array<std::int32_t, 6> colorInfo() const;

    std::int32_t codec() const { return codec_; }
    bool encoding() const { return encoding_; }

private:
    void open(std::uint64_t width, std::uint64_t height, CompressionLevel level,
              std::int32_t timebaseNumerator, std::int32_t timebaseDenominator, std::int32_t av1Level,
              std::span<const std::uint8_t> av1Header);

    struct Destroy {
        void operator()(brimvaler_codec* context) const;
    };
    std::unique_ptr<brimvaler_codec, Destroy> context_;
    bool encoding_ = false;
    std::optional<bool> hdr10Plus_;
    std::int32_t codec_ = 0;
};

}  // namespace zorvane
