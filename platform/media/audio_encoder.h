#pragma once

// The codec library's AAC encoder behind an owning handle. Interleaved float frames go in, one
// encoder frame at a time; packets come out with times in samples, the first ones before zero by
// the encoder's priming.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/encoder.h"

namespace platform::media {

struct AudioEncoderConfiguration {
    int sampleRate = 0;
    int channels = 0;
    std::int64_t bitRate = 0;
};

class AudioEncoder {
public:
    // Throws MediaError when the encoder is missing or refuses the rate, channels or bit rate.
    explicit AudioEncoder(const AudioEncoderConfiguration& configuration);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Whether an encoder opens with the configuration.
    static bool supports(const AudioEncoderConfiguration& configuration);

    // Frames per packet; every send but the last takes exactly this many.
    int frameSize() const;
    // Frames the encoder puts before the first input frame.
    int priming() const;
    // The stream's AudioSpecificConfig.
    std::vector<std::uint8_t> specificConfig() const;

    // Interleaved samples of whole frames, starting at the frame index given (in samples).
    // Throws MediaError.
    void send(std::span<const float> interleaved, std::int64_t time);
    void finish();
    // The next packet; its presentation and decode times are equal, its duration in samples.
    std::optional<EncodedPacket> receive();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::media
