#pragma once

// A video encoder of the codec library (libx264, libx265) behind an owning handle. Pictures go in
// with their presentation times; packets come out in decode order as length-prefixed NAL units, with
// the decoder configuration record (avcC or hvcC payload) the sample entry needs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/decoder.h"

namespace platform::media {

struct EncoderConfiguration {
    std::string encoder;  // "libx264" or "libx265"
    int width = 0;        // the picture size; odd sizes are padded to even by repeating the edge
    int height = 0;
    PixelFormat input = PixelFormat::yuv420Planar8;  // or yuv420BiPlanar10VideoRange (10-bit output)
    std::int32_t timescale = 90000;
    std::int64_t bitRate = 0;
    double frameRate = 0;  // a hint for rate control
    int threads = 1;
    std::optional<StreamColour> colour;
    // The pixel spacing, horizontal and vertical, the stream states; none at {0, 0}.
    std::pair<std::int64_t, std::int64_t> sampleAspect{0, 0};
    std::string encoderParameters;  // x264-params or x265-params, "key=value:…"
};

struct EncodedPacket {
    std::vector<std::uint8_t> data;  // NAL units, each behind a 4-byte length
    std::int64_t presentationTime = 0;
    std::int64_t decodeTime = 0;
    std::int64_t duration = 0;  // audio only
    bool sync = false;
};

class Encoder {
public:
    // Throws MediaError when the encoder is missing or refuses the configuration.
    explicit Encoder(const EncoderConfiguration& configuration);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // The payload of the avcC or hvcC box. Throws MediaError when the stream headers do not read.
    std::vector<std::uint8_t> configurationRecord() const;

    // The picture at the time and for the duration given in the time scale (its own are not read).
    // Throws MediaError for a picture of another layout or size, or an encoder error.
    void send(const DecodedPicture& picture, std::int64_t time, std::int64_t duration);
    void finish();
    std::optional<EncodedPacket> receive();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Annex B bytes (start codes) as the NAL units they hold, start codes removed.
std::vector<std::vector<std::uint8_t>> annexBUnits(const std::uint8_t* bytes, std::size_t size);

}  // namespace platform::media
