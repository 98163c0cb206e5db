#pragma once

// A video or audio decoder of the codec library behind an owning handle. Compressed packets go in
// with their times in the track's time scale; pictures come out converted to one of the three pixel
// layouts the engine works in, audio as interleaved 32-bit float at the stream's own rate and
// channel count.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::media {

enum class PixelFormat : std::uint8_t {
    bgra32,                      // 32-bit BGRA, one plane
    yuv420Planar8,               // 8-bit 4:2:0, three planes
    yuv420BiPlanar10VideoRange,  // 10-bit 4:2:0, luma plane and interleaved chroma plane, video range
};

// Colour signalling as the stream codes it (the ISO/IEC 23091-2 code points); 2 is "unspecified".
struct StreamColour {
    int primaries = 2;
    int transfer = 2;
    int matrix = 2;
    bool fullRange = false;
};

struct DecodedPicture {
    PixelFormat format = PixelFormat::bgra32;
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> planes;
    std::vector<int> strides;  // bytes per row of each plane
    std::int64_t time = 0;     // presentation time in the time scale given at configuration
    std::int64_t duration = 0;
    StreamColour colour;
    bool dynamicHDRMetadata = false;  // the frame carries SMPTE ST 2094-40 metadata
    // The pixel spacing the stream states, horizontal and vertical; {0, 0} when it states none.
    std::pair<int, int> sampleAspect{0, 0};
    // Static HDR metadata the frame carries, as the payloads of ISO "mdcv" and "clli" boxes.
    std::optional<std::vector<std::uint8_t>> masteringDisplay;
    std::optional<std::vector<std::uint8_t>> contentLight;
};

struct DecodedAudio {
    std::vector<float> samples;  // interleaved
    int sampleRate = 0;
    int channels = 0;
    std::int64_t time = 0;
    std::int64_t duration = 0;
};

struct DecoderConfiguration {
    std::string
        decoder;  // the codec library's decoder name: "h264", "hevc", "libdav1d", "aac", "pcm_s16le" …
    std::vector<std::uint8_t> extradata;
    std::int32_t timescale = 1;
    // Video: the coded size from the container, a hint only.
    int width = 0;
    int height = 0;
    // Audio: what the container says; raw PCM needs both.
    int sampleRate = 0;
    int channels = 0;
    int bitsPerCodedSample = 0;
    int blockAlign = 0;
};

class Decoder {
public:
    // Throws MediaError when the decoder is not there or refuses the configuration.
    explicit Decoder(const DecoderConfiguration& configuration);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool isVideo() const;

    // Hands one packet to the decoder. Throws MediaError when the stream is broken.
    void send(std::span<const std::uint8_t> packet, std::int64_t presentationTime, std::int64_t decodeTime,
              std::int64_t duration, bool sync);
    // No more packets: what the decoder still holds comes out of receive.
    void finish();

    // The next picture in presentation order, converted to format; none until more packets are sent
    // (or, after finish, none left). Throws MediaError.
    std::optional<DecodedPicture> receivePicture(PixelFormat format);
    std::optional<DecodedAudio> receiveAudio();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::media
