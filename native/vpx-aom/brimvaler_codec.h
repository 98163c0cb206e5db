/* One video track's packet transcoder over libvpx (VP8, VP9) and libaom (AV1): decodes each packet
 * and, when asked, re-encodes its frame at constant quality with the same size, depth and colour,
 * one output packet per input packet. Status codes: 0 ok, 1 failure, 2 unsupported stream or frame,
 * 3 no frame (decode_planes only). A context is used from one thread at a time. */
#ifndef BRIMVALER_NATIVE_CODEC_H
#define BRIMVALER_NATIVE_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct brimvaler_codec brimvaler_codec;

/* An 8-bit I420 frame; the planes stay valid until the next call on the context. */
typedef struct brimvaler_planes {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    int32_t stride_y;
    int32_t stride_u;
    int32_t stride_v;
    uint32_t width;
    uint32_t height;
    uint32_t bit_depth;
} brimvaler_planes;

/* One pooled decoder frame buffer. */
typedef struct brimvaler_frame {
    uint8_t* data;
    size_t size;
} brimvaler_frame;

enum {
    BRIMVALER_CODEC_VP8 = 0,
    BRIMVALER_CODEC_VP9 = 1,
    BRIMVALER_CODEC_AV1 = 2,
};

#define BRIMVALER_CODEC_MAX_PIXELS 8388608u
#define BRIMVALER_CODEC_MAX_PACKET 67108864u
#define BRIMVALER_CODEC_MAX_POOL 268435456u
#define BRIMVALER_CODEC_MAX_PREFIX 65536u

/* kind 0 VP8, 1 VP9, 2 AV1; quality index 0, 1, 2 (quantiser 24, 36, 48). Null on any refusal. */
brimvaler_codec* brimvaler_codec_create(uint32_t kind, uint32_t width, uint32_t height,
                                        uint32_t quality_index, int32_t encode, int32_t timebase_num,
                                        int32_t timebase_den, int32_t av1_level);
void brimvaler_codec_destroy(brimvaler_codec* codec);

/* AV1 configuration OBUs that reach the decoder ahead of the first packet. */
int brimvaler_codec_set_av1_prefix(brimvaler_codec* codec, const uint8_t* bytes, size_t size);

/* Decodes one packet and, with encode set, re-encodes its frame: *out_packet is then a heap block
 * the caller frees with free(). */
int brimvaler_codec_transcode(brimvaler_codec* codec, const uint8_t* packet, size_t size,
                              int32_t force_key_frame, uint8_t** out_packet, size_t* out_size,
                              int32_t* out_key);

/* Decodes one packet to 8-bit planes, without encoder or colour bookkeeping. */
int brimvaler_codec_decode_planes(brimvaler_codec* codec, const uint8_t* packet, size_t size,
                                  brimvaler_planes* planes);

/* Bit depth, then primaries (VP: colour space), transfer, matrix, range, chroma sample position. */
int brimvaler_codec_color_info(const brimvaler_codec* codec, int32_t info[6]);

/* AV1 encoding: the key frame of the next transcoded packet is followed by the next key frame this
 * many packets later (0: by none). libaom then places that later key frame itself, where forcing it
 * would make libaom code the frame after it as a second key frame. Without it, key frames are forced.
 * 0 on success, 1 for a missing context or one that does not encode AV1. */
int brimvaler_codec_set_key_frame_distance(brimvaler_codec* codec, uint64_t distance);

/* The 4-byte av1C header of the encoder's output. */
int brimvaler_codec_av1_config_header(brimvaler_codec* codec, uint8_t header[4]);

enum {
    BRIMVALER_FRAME_INTER = 0,
    BRIMVALER_FRAME_KEY = 1,
    BRIMVALER_FRAME_UNKNOWN = 2,
};

/* Whether a packet's own header starts a key frame: VP8's frame tag, VP9's uncompressed header (a
 * frame shown again is none), or the first frame header of an AV1 temporal unit, read with the
 * sequence header the unit carries, else the one among av1_config (the track's configuration OBUs;
 * may be null). Unknown for anything it cannot read; no decoder is involved. */
int brimvaler_packet_key_frame(uint32_t kind, const uint8_t* packet, size_t size, const uint8_t* av1_config,
                               size_t av1_config_size);

/* The frame pool behind the decoders' external frame buffers; counter holds the bytes in use. */
brimvaler_frame* brimvaler_frame_pool_alloc(uint64_t* counter, size_t size);
void brimvaler_frame_pool_free(uint64_t* counter, brimvaler_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
