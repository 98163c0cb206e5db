// The native codec shim decoding arbitrary VP9 or AV1 packets into a 64x64 context, through both
// decode entries. The first byte picks the codec; then each packet is a 16-bit big-endian length
// and its bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "native/vpx-aom/brimvaler_codec.h"

namespace {

struct Destroy {
    void operator()(brimvaler_codec* codec) const { brimvaler_codec_destroy(codec); }
};
using Codec = std::unique_ptr<brimvaler_codec, Destroy>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint32_t kind = (data[0] & 1) ? BRIMVALER_CODEC_AV1 : BRIMVALER_CODEC_VP9;
    const Codec transcoding(brimvaler_codec_create(kind, 64, 64, 0, 0, 1, 30, 31));
    const Codec planes(brimvaler_codec_create(kind, 64, 64, 0, 0, 1, 30, 31));
    if (!transcoding || !planes) std::abort();
    std::size_t at = 1;
    for (int packets = 0; at + 2 <= size && packets < 16; ++packets) {
        std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        if (length == 0) continue;
        std::uint8_t* out = nullptr;
        std::size_t outSize = 0;
        std::int32_t key = 0;
        (void)brimvaler_codec_transcode(transcoding.get(), data + at, length, 0, &out, &outSize, &key);
        std::free(out);
        brimvaler_planes frame;
        (void)brimvaler_codec_decode_planes(planes.get(), data + at, length, &frame);
        at += length;
    }
    std::int32_t info[6];
    (void)brimvaler_codec_color_info(transcoding.get(), info);
    return 0;
}
