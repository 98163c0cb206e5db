/* The context's layout and the bitstream header readers, for the shim's own sources and tests. */
#ifndef BRIMVALER_NATIVE_CODEC_INTERNAL_H
#define BRIMVALER_NATIVE_CODEC_INTERNAL_H

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "native/vpx-aom/brimvaler_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

struct brimvaler_codec {
    uint32_t kind;
    int32_t encode;
    int32_t decoder_open;
    int32_t encoder_open;
    uint64_t pool_bytes;
    uint32_t width;
    uint32_t height;
    uint32_t quantizer;
    int32_t color[5];
    uint32_t bit_depth;
    int32_t timebase_num;
    int32_t timebase_den;
    uint32_t av1_level;
    uint64_t frame_count;
    /* AV1 key frames by libaom's own schedule: the told distance from the next key frame to the one
     * after it (when told_key_distance is set), and the frame where the encoder places its next key
     * frame. */
    uint64_t key_distance;
    int32_t told_key_distance;
    uint64_t scheduled_key_frame;
    uint8_t* av1_prefix;
    uint64_t av1_prefix_size;
    vpx_codec_ctx_t vpx_decoder;
    vpx_codec_ctx_t vpx_encoder;
    aom_codec_ctx_t aom_decoder;
    aom_codec_ctx_t aom_encoder;
    /* The libraries keep a pointer to the configuration they were opened with. */
    vpx_codec_enc_cfg_t vpx_config;
    aom_codec_enc_cfg_t aom_config;
};

/* What the av1C header and the size limit need of an AV1 sequence header. */
typedef struct brimvaler_av1_sequence {
    uint32_t profile;
    uint32_t level;
    uint32_t tier;
    uint32_t high_bitdepth;
    uint32_t twelve_bit;
    uint32_t monochrome;
    uint32_t subsampling_x;
    uint32_t subsampling_y;
    uint32_t chroma_sample_position;
    uint32_t max_width;
    uint32_t max_height;
    uint32_t reduced_still_picture_header; /* every frame is a key frame */
} brimvaler_av1_sequence;

/* Reads the first sequence header OBU of data (low-overhead OBUs; the last may lack its size).
 * 0 found, 1 unreadable OBUs or header, 3 no sequence header. */
int brimvaler_av1_find_sequence(const uint8_t* data, size_t size, brimvaler_av1_sequence* sequence);

/* Every sequence header in data within the pixel limit: 0; an unreadable one 1; a larger one 2. */
int brimvaler_av1_check_sequences(const uint8_t* data, size_t size);

/* The explicit frame sizes of a VP9 packet (each frame of a superframe) all equal width x height,
 * or none is stated: 0; unreadable 1; another size 2. */
int brimvaler_vp9_check_frame_sizes(const uint8_t* data, size_t size, uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif

#endif
