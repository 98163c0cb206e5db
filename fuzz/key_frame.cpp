// Whether a packet's own header starts a key frame, as the WebM reader asks the codec shim: the
// first byte picks the codec (VP8, VP9, AV1), a 16-bit big-endian length and that many bytes give
// the track's AV1 configuration OBUs, and the rest is the packet.

#include <cstdint>
#include <cstdlib>

#include "native/vpx-aom/brimvaler_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint32_t kind = data[0] % 3;
    std::size_t configSize = static_cast<std::size_t>(data[1]) << 8 | data[2];
    if (configSize > size - 3) configSize = size - 3;
    const std::uint8_t* config = data + 3;
    const std::uint8_t* packet = config + configSize;
    const std::size_t packetSize = size - 3 - configSize;
    const int answer =
        brimvaler_packet_key_frame(kind, packet, packetSize, configSize ? config : nullptr, configSize);
    if (answer != BRIMVALER_FRAME_INTER && answer != BRIMVALER_FRAME_KEY && answer != BRIMVALER_FRAME_UNKNOWN)
        std::abort();
    return 0;
}
