/* The packet transcoder over libvpx and libaom. One thread per library, no look-ahead: each packet's
 * output comes out at once and in order, so the container's timing never changes. */
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <stdlib.h>
#include <string.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include "native/vpx-aom/brimvaler_codec_internal.h"

/* libaom 3.6 gives AV1 a slower-than-useful encode at speed 0 (hours a minute of video); 4 costs a
 * few percent of bytes. VP8 and VP9 stay at their most thorough setting. */
enum { AV1_CPU_USED = 4, VPX_CPU_USED = 0 };

/* libaom places a key frame every kf_max_dist frames even with key frames disabled: over a year of
 * frames at 30 a second stands for none; twice it still fits libaom's signed frame counts. */
enum { AV1_KEY_FRAME_DISTANCE = 1 << 30 };

/* Maps a requested key-frame distance to the kf_max_dist libaom gets: 0 (no later key frame) and
   anything above the cap both become 1 << 30, and smaller values pass unchanged. For example, 48
   gives 48, 0 gives 1073741824, and 1 << 31 is cut to 1 << 30 so the unsigned int stays within the
   cap. */
static unsigned int av1_key_distance(uint64_t distance) {
    return distance == 0 || distance > AV1_KEY_FRAME_DISTANCE ? AV1_KEY_FRAME_DISTANCE
                                                              : (unsigned int)distance;
}

/* Maps quality index 0, 1 or 2 to a fixed quantiser used as both the minimum and maximum
   quantiser. The table has no bounds check, so callers must keep the index at 2 or below;
   brimvaler_codec_create refuses larger values before calling this. */
static uint32_t quantizer_for(uint32_t quality_index) {
    static const uint32_t quantizers[3] = {24, 36, 48};
    return quantizers[quality_index];
}

/* Allocates a zeroed frame of size bytes and adds size to *counter, keeping the counter at or
   below BRIMVALER_CODEC_MAX_POOL. The check on the next line subtracts instead of adding so it
   cannot wrap: with 200 MiB in use and a 64 MiB request, 256 MiB minus 64 MiB is 192 MiB, which is
   below 200 MiB, so the request gets NULL. */
brimvaler_frame* brimvaler_frame_pool_alloc(uint64_t* counter, size_t size) {
    if (!counter || size == 0 || size > BRIMVALER_CODEC_MAX_POOL) return NULL;
    if (*counter > BRIMVALER_CODEC_MAX_POOL - size) return NULL;
    brimvaler_frame* frame = calloc(1, sizeof *frame);
    if (!frame) return NULL;
    frame->data = calloc(1, size);
    if (!frame->data) {
        free(frame);
        return NULL;
    }
    frame->size = size;
    *counter += size;
    return frame;
}

void brimvaler_frame_pool_free(uint64_t* counter, brimvaler_frame* frame) {
    if (!frame) return;
    /* Clamps the subtraction so the counter stops at zero instead of wrapping when it holds less
       than the frame's size. */
    if (counter) *counter -= frame->size <= *counter ? frame->size : *counter;
    free(frame->data);
    free(frame);
}

/* The decoder's get-buffer callback, with pool set to &codec->pool_bytes at registration. priv
   holds the frame record so the release callback can free data and record together. Returning -1
   when the pool limit or malloc refuses tells the decoder the buffer is unavailable. */
int brimvaler_aom_get_frame_buffer(void* pool, size_t min_size, aom_codec_frame_buffer_t* buffer) {
    brimvaler_frame* frame = brimvaler_frame_pool_alloc(pool, min_size);
    if (!frame) return -1;
    buffer->data = frame->data;
    buffer->size = min_size;
    buffer->priv = frame;
    return 0;
}

/* Returns the frame to the pool and clears the descriptor so the decoder keeps no pointer to the
   freed memory. */
int brimvaler_aom_release_frame_buffer(void* pool, aom_codec_frame_buffer_t* buffer) {
    brimvaler_frame_pool_free(pool, buffer->priv);
    buffer->data = NULL;
    buffer->size = 0;
    buffer->priv = NULL;
    return 0;
}

/* libvpx twin of the AV1 callback above: the same pool, the same limit and the same -1 on refusal.
   Only VP9 decoders register it. */
int brimvaler_vpx_get_frame_buffer(void* pool, size_t min_size, vpx_codec_frame_buffer_t* buffer) {
    brimvaler_frame* frame = brimvaler_frame_pool_alloc(pool, min_size);
    if (!frame) return -1;
    buffer->data = frame->data;
    buffer->size = min_size;
    buffer->priv = frame;
    return 0;
}

int brimvaler_vpx_release_frame_buffer(void* pool, vpx_codec_frame_buffer_t* buffer) {
    brimvaler_frame_pool_free(pool, buffer->priv);
    buffer->data = NULL;
    buffer->size = 0;
    buffer->priv = NULL;
    return 0;
}

/* Also runs on the half-built codec from create's fail path, so it destroys only the library
   contexts whose open flag is set. av1_prefix is freed whether or not a decode has already used it
   up. */
void brimvaler_codec_destroy(brimvaler_codec* codec) {
    if (!codec) return;
    if (codec->kind == BRIMVALER_CODEC_AV1) {
        if (codec->decoder_open) aom_codec_destroy(&codec->aom_decoder);
        if (codec->encoder_open) aom_codec_destroy(&codec->aom_encoder);
    } else {
        if (codec->decoder_open) vpx_codec_destroy(&codec->vpx_decoder);
        if (codec->encoder_open) vpx_codec_destroy(&codec->vpx_encoder);
    }
    free(codec->av1_prefix);
    free(codec);
}

brimvaler_codec* brimvaler_codec_create(uint32_t kind, uint32_t width, uint32_t height,
                                        uint32_t quality_index, int32_t encode, int32_t timebase_num,
                                        int32_t timebase_den, int32_t av1_level) {
    /* kind above 2 and quality_index above 2 are refused here, and quantizer_for depends on that
       bound. */
    if (width == 0 || height == 0 || kind > 2 || quality_index > 2 || timebase_num <= 0 ||
        timebase_den <= 0) {
        return NULL;
    }
    /* Multiplies in 64 bits so large dimensions cannot wrap: 65536 x 65536 would be 0 in 32 bits,
       but here it exceeds the pixel limit. */
    if ((uint64_t)width * height > BRIMVALER_CODEC_MAX_PIXELS) return NULL;
    /* calloc leaves frame_count, bit_depth, scheduled_key_frame and the open flags at zero, and
       later calls treat zero as "not yet set". */
    brimvaler_codec* codec = calloc(1, sizeof *codec);
    if (!codec) return NULL;
    codec->kind = kind;
    codec->encode = encode;
    codec->width = width;
    codec->height = height;
    codec->quantizer = quantizer_for(quality_index);
    codec->timebase_num = timebase_num;
    codec->timebase_den = timebase_den;
    codec->av1_level = (uint32_t)av1_level;
    if (kind == BRIMVALER_CODEC_AV1) {
        /* One thread and the expected dimensions, matching the single-threaded, in-order design. */
        aom_codec_dec_cfg_t config = {.threads = 1, .w = width, .h = height, .allow_lowbitdepth = 1};
        if (aom_codec_dec_init(&codec->aom_decoder, aom_codec_av1_dx(), &config, 0) != AOM_CODEC_OK)
            goto fail;
        /* Set as soon as init succeeds, so the fail path destroys this decoder if registering the
           frame buffers fails. */
        codec->decoder_open = 1;
        if (aom_codec_set_frame_buffer_functions(&codec->aom_decoder, brimvaler_aom_get_frame_buffer,
                                                 brimvaler_aom_release_frame_buffer,
                                                 &codec->pool_bytes) != AOM_CODEC_OK) {
            goto fail;
        }
        /* This libaom has no frame-area control: the sequence-header check before each decode
         * keeps frames within the limit instead. */
    } else {
        /* VP8 is the only kind that registers no external frame buffers, so its frames stay
           outside pool_bytes. */
        vpx_codec_dec_cfg_t config = {.threads = 1, .w = width, .h = height};
        vpx_codec_iface_t* iface = kind == BRIMVALER_CODEC_VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
        if (vpx_codec_dec_init(&codec->vpx_decoder, iface, &config, 0) != VPX_CODEC_OK) goto fail;
        codec->decoder_open = 1;
        if (kind == BRIMVALER_CODEC_VP9 &&
            vpx_codec_set_frame_buffer_functions(&codec->vpx_decoder, brimvaler_vpx_get_frame_buffer,
                                                 brimvaler_vpx_release_frame_buffer,
                                                 &codec->pool_bytes) != VPX_CODEC_OK) {
            goto fail;
        }
    }
    return codec;
fail:
    brimvaler_codec_destroy(codec);
    return NULL;
}

/* Stores the track's configuration OBUs once, before any frame, as a private copy. A second call,
   a call after the first frame, or an empty or oversized block gives 1. The first AV1 decode uses
   up the copy. */
int brimvaler_codec_set_av1_prefix(brimvaler_codec* codec, const uint8_t* bytes, size_t size) {
    if (!codec || !bytes || codec->kind != BRIMVALER_CODEC_AV1 || codec->av1_prefix ||
        codec->frame_count != 0 || size < 1 || size > BRIMVALER_CODEC_MAX_PREFIX) {
        return 1;
    }
    codec->av1_prefix = malloc(size);
    if (!codec->av1_prefix) return 1;
    memcpy(codec->av1_prefix, bytes, size);
    codec->av1_prefix_size = size;
    return 0;
}

/* What a decode gives back: the one shown image, in the library-neutral form the checks need. */
typedef struct decoded_image {
    const aom_image_t* aom;
    const vpx_image_t* vpx;
    uint32_t display_width;
    uint32_t display_height;
    uint32_t bit_depth;
    int high_bitdepth_format;
    int i420;
    int monochrome;
    int32_t color[5];
} decoded_image;

static int decode_av1(brimvaler_codec* codec, const uint8_t* packet, size_t size, decoded_image* image) {
    const uint8_t* data = packet;
    size_t data_size = size;
    uint8_t* joined = NULL;
    /* The prefix is joined to the first packet only. It is freed even when the join fails, so a
       failed malloc costs that packet (status 1) and later packets decode without the prefix. */
    if (codec->av1_prefix) {
        joined = malloc((size_t)codec->av1_prefix_size + size);
        if (joined) {
            memcpy(joined, codec->av1_prefix, (size_t)codec->av1_prefix_size);
            memcpy(joined + codec->av1_prefix_size, packet, size);
            data = joined;
            data_size = (size_t)codec->av1_prefix_size + size;
        }
        free(codec->av1_prefix);
        codec->av1_prefix = NULL;
        codec->av1_prefix_size = 0;
        if (!joined) return 1;
    }
    /* Sequence headers are checked before the decoder sees the data, because this decoder has no
       frame-area limit. The check's 1 or 2 is returned as it stands. */
    int status = brimvaler_av1_check_sequences(data, data_size);
    if (status == 0 && aom_codec_decode(&codec->aom_decoder, data, data_size, NULL) != AOM_CODEC_OK)
        status = 1;
    free(joined);
    if (status != 0) return status;
    aom_codec_iter_t iter = NULL;
    /* The size check needs exactly one shown frame per packet: none is status 3 and a second is
       refused as 2. */
    const aom_image_t* img = aom_codec_get_frame(&codec->aom_decoder, &iter);
    if (!img) return 3;
    if (aom_codec_get_frame(&codec->aom_decoder, &iter)) return 2;
    image->aom = img;
    image->display_width = img->d_w;
    image->display_height = img->d_h;
    image->bit_depth = img->bit_depth;
    /* I42016 marks 16-bit sample storage; decode_planes refuses it even when bit_depth reads 8. */
    image->high_bitdepth_format = img->fmt == AOM_IMG_FMT_I42016;
    image->i420 = img->fmt == AOM_IMG_FMT_I420 || img->fmt == AOM_IMG_FMT_I42016;
    image->monochrome = img->monochrome;
    /* Colour fields are kept in header order (primaries, transfer, matrix, range, chroma sample
       position) so apply_color can compare them with one memcmp. */
    image->color[0] = img->cp;
    image->color[1] = img->tc;
    image->color[2] = img->mc;
    image->color[3] = img->range;
    image->color[4] = img->csp;
    return 0;
}

static int decode_vpx(brimvaler_codec* codec, const uint8_t* packet, size_t size, decoded_image* image) {
    vpx_codec_stream_info_t info;
    memset(&info, 0, sizeof info);
    info.sz = sizeof info;
    vpx_codec_iface_t* iface = codec->kind == BRIMVALER_CODEC_VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
    /* Callers guarantee size is at least 1, so packet[0] below is readable. The peek succeeds only
       on headers it can parse, normally key frames. */
    const int peeked = vpx_codec_peek_stream_info(iface, packet, (unsigned)size, &info) == VPX_CODEC_OK;
    /* In the VP8 frame tag, a clear low bit marks a key frame, so a VP8 key frame that the peek
       cannot read counts as a decoder failure before decoding. */
    if (codec->kind == BRIMVALER_CODEC_VP8 && !(packet[0] & 1) && !peeked) return 1;
    /* A size the peek reads that differs from the context's size is refused before decoding. A
       zero size means the peek could not state one. */
    if (peeked && info.w != 0 && info.h != 0 && (info.w != codec->width || info.h != codec->height)) return 2;
    if (codec->kind == BRIMVALER_CODEC_VP9) {
        /* The peek sees key frames only; inter frames may state a new size too. */
        const int sizes = brimvaler_vp9_check_frame_sizes(packet, size, codec->width, codec->height);
        if (sizes != 0) return sizes;
    }
    if (vpx_codec_decode(&codec->vpx_decoder, packet, (unsigned)size, NULL, 0) != VPX_CODEC_OK) return 1;
    vpx_codec_iter_t iter = NULL;
    const vpx_image_t* img = vpx_codec_get_frame(&codec->vpx_decoder, &iter);
    if (!img) return 3;
    if (vpx_codec_get_frame(&codec->vpx_decoder, &iter)) return 2;
    image->vpx = img;
    image->display_width = img->d_w;
    image->display_height = img->d_h;
    image->bit_depth = img->bit_depth;
    image->high_bitdepth_format = img->fmt == VPX_IMG_FMT_I42016;
    image->i420 = img->fmt == VPX_IMG_FMT_I420 || img->fmt == VPX_IMG_FMT_I42016;
    /* libvpx reports a single colour-space value, so it fills the primaries slot. The transfer,
       matrix and chroma-position slots stay zero from decode's memset, as does monochrome. */
    image->color[0] = img->cs;
    image->color[3] = img->range;
    return 0;
}

/* 0 with the image, 1 decoder failure, 2 refused frame, 3 no frame. */
static int decode(brimvaler_codec* codec, const uint8_t* packet, size_t size, decoded_image* image) {
    /* Zeroing first means callers can read image fields after any status, and vpx images get zeros
       in the fields they never set. */
    memset(image, 0, sizeof *image);
    const int status = codec->kind == BRIMVALER_CODEC_AV1 ? decode_av1(codec, packet, size, image)
                                                          : decode_vpx(codec, packet, size, image);
    if (status != 0) return status;
    /* The frame must match the context's size exactly and be 4:2:0 with colour: a shown frame at
       another size, a 4:4:4 format or a monochrome AV1 frame all count as refused. */
    if (image->display_width != codec->width || image->display_height != codec->height || !image->i420 ||
        image->monochrome) {
        return 2;
    }
    if (image->bit_depth != 8 && image->bit_depth != 10 && image->bit_depth != 12) return 2;
    return 0;
}

/* The first frame fixes bit_depth even when the context only decodes, and
   brimvaler_codec_color_info relies on that. A later frame at another depth gives 2. The encoder
   opens lazily, on the first frame, because only then is the depth known. */
static int start_encoder(brimvaler_codec* codec, uint32_t bit_depth) {
    if (codec->bit_depth != 0 && codec->bit_depth != bit_depth) return 2;
    codec->bit_depth = bit_depth;
    if (!codec->encode || codec->encoder_open) return 0;
    if (bit_depth != 8 && bit_depth != 10 && bit_depth != 12) return 2;
    /* VP8 encodes 8-bit only, so a high-depth VP8 stream is refused here rather than failing
       inside libvpx. */
    if (codec->kind == BRIMVALER_CODEC_VP8 && bit_depth != 8) return 2;
    const int high = bit_depth != 8;
    if (codec->kind == BRIMVALER_CODEC_AV1) {
        /* The configuration lives in the context, not on the stack, because the library keeps a
           pointer to it. The key-frame code in transcode later edits this same struct and passes
           it to aom_codec_enc_config_set. */
        aom_codec_enc_cfg_t* cfg = &codec->aom_config;
        if (aom_codec_enc_config_default(aom_codec_av1_cx(), cfg, AOM_USAGE_GOOD_QUALITY) != AOM_CODEC_OK)
            return 1;
        cfg->g_threads = 1;
        cfg->g_w = codec->width;
        cfg->g_h = codec->height;
        cfg->g_lag_in_frames = 0;
        cfg->g_pass = AOM_RC_ONE_PASS;
        cfg->g_timebase.num = codec->timebase_num;
        cfg->g_timebase.den = codec->timebase_den;
        /* AV1 12-bit 4:2:0 needs profile 2; 8- and 10-bit 4:2:0 fit profile 0. */
        cfg->g_profile = bit_depth == 12 ? 2 : 0;
        cfg->g_bit_depth = (aom_bit_depth_t)bit_depth;
        cfg->g_input_bit_depth = bit_depth;
        /* Q mode with equal min and max quantisers keeps every frame at the one quantiser from
           quality_index. */
        cfg->rc_end_usage = AOM_Q;
        cfg->rc_min_quantizer = codec->quantizer;
        cfg->rc_max_quantizer = codec->quantizer;
        cfg->kf_mode = AOM_KF_DISABLED;
        /* A distance given before the first frame already sets libaom's first key-frame interval. */
        cfg->kf_max_dist = av1_key_distance(codec->told_key_distance ? codec->key_distance : 0);
        if (aom_codec_enc_init(&codec->aom_encoder, aom_codec_av1_cx(), cfg,
                               high ? AOM_CODEC_USE_HIGHBITDEPTH : 0) != AOM_CODEC_OK) {
            return 1;
        }
        /* Set before the controls, so a control failure still leaves an encoder that
           brimvaler_codec_destroy releases. */
        codec->encoder_open = 1;
        if (aom_codec_control(&codec->aom_encoder, AOME_SET_CQ_LEVEL, (int)codec->quantizer) !=
                AOM_CODEC_OK ||
            aom_codec_control(&codec->aom_encoder, AOME_SET_CPUUSED, AV1_CPU_USED) != AOM_CODEC_OK ||
            aom_codec_control(&codec->aom_encoder, AV1E_SET_TARGET_SEQ_LEVEL_IDX, (int)codec->av1_level) !=
                AOM_CODEC_OK) {
            return 1;
        }
        return 0;
    }
    vpx_codec_iface_t* iface = codec->kind == BRIMVALER_CODEC_VP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
    vpx_codec_enc_cfg_t* cfg = &codec->vpx_config;
    if (vpx_codec_enc_config_default(iface, cfg, 0) != VPX_CODEC_OK) return 1;
    cfg->g_threads = 1;
    cfg->g_w = codec->width;
    cfg->g_h = codec->height;
    cfg->g_lag_in_frames = 0;
    cfg->g_pass = VPX_RC_ONE_PASS;
    cfg->g_timebase.num = codec->timebase_num;
    cfg->g_timebase.den = codec->timebase_den;
    /* For VP9, profile 2 carries 10- and 12-bit 4:2:0. VP8 never gets here with high set. */
    cfg->g_profile = high ? 2 : 0;
    cfg->g_bit_depth = (vpx_bit_depth_t)bit_depth;
    cfg->g_input_bit_depth = bit_depth;
    cfg->rc_end_usage = VPX_Q;
    cfg->rc_min_quantizer = codec->quantizer;
    cfg->rc_max_quantizer = codec->quantizer;
    cfg->kf_mode = VPX_KF_DISABLED;
    if (vpx_codec_enc_init(&codec->vpx_encoder, iface, cfg, high ? VPX_CODEC_USE_HIGHBITDEPTH : 0) !=
        VPX_CODEC_OK) {
        return 1;
    }
    codec->encoder_open = 1;
    if (vpx_codec_control(&codec->vpx_encoder, VP8E_SET_CQ_LEVEL, (int)codec->quantizer) != VPX_CODEC_OK ||
        vpx_codec_control(&codec->vpx_encoder, VP8E_SET_CPUUSED, VPX_CPU_USED) != VPX_CODEC_OK) {
        return 1;
    }
    return 0;
}

/* On the first frame this records the colour fields and, for AV1 encoding, writes them into the
   sequence header once. Every later frame must match all five fields, or it is refused with 2 so
   the output keeps a single colour description. */
static int apply_color(brimvaler_codec* codec, const decoded_image* image) {
    if (codec->frame_count == 0) {
        memcpy(codec->color, image->color, sizeof codec->color);
        if (codec->kind == BRIMVALER_CODEC_AV1 && codec->encode) {
            aom_codec_ctx_t* enc = &codec->aom_encoder;
            if (aom_codec_control(enc, AV1E_SET_COLOR_PRIMARIES, image->color[0]) != AOM_CODEC_OK ||
                aom_codec_control(enc, AV1E_SET_TRANSFER_CHARACTERISTICS, image->color[1]) != AOM_CODEC_OK ||
                aom_codec_control(enc, AV1E_SET_MATRIX_COEFFICIENTS, image->color[2]) != AOM_CODEC_OK ||
                aom_codec_control(enc, AV1E_SET_COLOR_RANGE, image->color[3]) != AOM_CODEC_OK ||
                aom_codec_control(enc, AV1E_SET_CHROMA_SAMPLE_POSITION, image->color[4]) != AOM_CODEC_OK) {
                return 1;
            }
        }
    } else if (memcmp(codec->color, image->color, sizeof codec->color) != 0) {
        return 2;
    }
    /* VP9's colour space and range are applied again before every frame, outside the first-frame
       branch. VP8 gets no colour controls. */
    if (codec->kind == BRIMVALER_CODEC_VP9 && codec->encode) {
        if (vpx_codec_control(&codec->vpx_encoder, VP9E_SET_COLOR_SPACE, image->color[0]) != VPX_CODEC_OK ||
            vpx_codec_control(&codec->vpx_encoder, VP9E_SET_COLOR_RANGE, image->color[3]) != VPX_CODEC_OK) {
            return 1;
        }
    }
    return 0;
}

/* Keeps one frame packet of an encode as a heap copy; a second packet, an empty or oversized one
 * or a failed copy sets *failed. */
static void keep_packet(const void* data, size_t size, int key, uint8_t** out_packet, size_t* out_size,
                        int32_t* out_key, int* failed) {
    /* A second frame packet from one encode counts as failure, which keeps the
       one-output-per-input rule. */
    if (*out_packet || size == 0 || size > BRIMVALER_CODEC_MAX_PACKET) {
        *failed = 1;
        return;
    }
    *out_packet = malloc(size);
    if (!*out_packet) {
        *failed = 1;
        return;
    }
    memcpy(*out_packet, data, size);
    *out_size = size;
    *out_key = key;
}

/* Takes the one frame packet the encode gave: 0 with a heap copy, 1 otherwise. */
static int collect_aom(brimvaler_codec* codec, uint8_t** out_packet, size_t* out_size, int32_t* out_key) {
    aom_codec_iter_t iter = NULL;
    const aom_codec_cx_pkt_t* pkt;
    int failed = 0;
    while ((pkt = aom_codec_get_cx_data(&codec->aom_encoder, &iter)) != NULL) {
        if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
        keep_packet(pkt->data.frame.buf, pkt->data.frame.sz, (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0,
                    out_packet, out_size, out_key, &failed);
    }
    /* Succeeds only when exactly one frame packet arrived and was copied. Other packet kinds are
       skipped. On failure a copy may remain in *out_packet, and the caller frees it. */
    return failed || !*out_packet;
}

static int collect_vpx(brimvaler_codec* codec, uint8_t** out_packet, size_t* out_size, int32_t* out_key) {
    vpx_codec_iter_t iter = NULL;
    const vpx_codec_cx_pkt_t* pkt;
    int failed = 0;
    while ((pkt = vpx_codec_get_cx_data(&codec->vpx_encoder, &iter)) != NULL) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        keep_packet(pkt->data.frame.buf, pkt->data.frame.sz, (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0,
                    out_packet, out_size, out_key, &failed);
    }
    return failed || !*out_packet;
}

int brimvaler_codec_transcode(brimvaler_codec* codec, const uint8_t* packet, size_t size,
                              int32_t force_key_frame, uint8_t** out_packet, size_t* out_size,
                              int32_t* out_key) {
    /* The outputs are cleared only after these checks pass, so a call rejected here leaves them
       untouched. */
    if (!codec || !packet || !out_packet || !out_size || !out_key || size < 1 ||
        size > BRIMVALER_CODEC_MAX_PACKET) {
        return 1;
    }
    *out_packet = NULL;
    *out_size = 0;
    *out_key = 0;
    decoded_image image;
    int status = decode(codec, packet, size, &image);
    /* The decoder showing no frame is reported as unsupported (2), because transcode promises one
       output per packet. */
    if (status == 3) return 2;
    if (status != 0) return status;
    status = start_encoder(codec, image.bit_depth);
    if (status != 0) return status;
    status = apply_color(codec, &image);
    if (status != 0) return status;
    /* pts is the packet's index and counts up even when the context only decodes, so encoder
       timestamps run 0, 1, 2 in step with the input. */
    const uint64_t pts = codec->frame_count++;
    if (!codec->encode) return 0;
    if (codec->kind == BRIMVALER_CODEC_AV1) {
        /* libaom 3.6 looks for the next forced key frame in its queue, finds the forced frame itself
           at distance 0, plans a key-frame group of no frames and codes the frame after it as a second
           key frame. A key frame that libaom's own schedule (kf_max_dist, set at each key frame to the
           distance to the next one) places is not forced and comes once. */
        aom_enc_frame_flags_t flags = 0;
        /* Worked case with a told distance of 48: at pts 0, scheduled_key_frame is 0 from calloc,
           so libaom's own first key frame is used without the force flag, and the key output sets
           the schedule to 48. A forced packet at pts 48 then matches the schedule and is not
           flagged either. */
        if (force_key_frame) {
            /* Untold, no key frame is scheduled after this one: a later one is forced. */
            const unsigned int distance =
                av1_key_distance(codec->told_key_distance ? codec->key_distance : 0);
            /* The configuration is pushed again only when the distance changes, so libaom's
               schedule from this key frame uses the new interval. */
            if (codec->aom_config.kf_max_dist != distance) {
                codec->aom_config.kf_max_dist = distance;
                if (aom_codec_enc_config_set(&codec->aom_encoder, &codec->aom_config) != AOM_CODEC_OK)
                    return 1;
            }
            if (pts != codec->scheduled_key_frame) flags = AOM_EFLAG_FORCE_KF;
        }
        /* A told distance applies to one encoded packet only; later forced frames fall back to no
           scheduled key frame unless told again. */
        codec->told_key_distance = 0;
        if (aom_codec_encode(&codec->aom_encoder, image.aom, (aom_codec_pts_t)pts, 1, flags) != AOM_CODEC_OK)
            return 1;
        status = collect_aom(codec, out_packet, out_size, out_key);
        /* A forced key frame brings the second one right after it. */
        if (status == 0 && *out_key)
            codec->scheduled_key_frame = flags ? pts + 1 : pts + codec->aom_config.kf_max_dist;
    } else {
        /* libvpx honours the force flag without producing a duplicate, so VP8 and VP9 need no
           schedule. */
        const vpx_enc_frame_flags_t flags = force_key_frame ? VPX_EFLAG_FORCE_KF : 0;
        /* VP9's best-quality deadline costs about 2.5 times the good-quality one at cpu-used 0 for
           under half a percent of bytes; VP8 is fast at either. */
        const unsigned long deadline =
            codec->kind == BRIMVALER_CODEC_VP9 ? VPX_DL_GOOD_QUALITY : VPX_DL_BEST_QUALITY;
        if (vpx_codec_encode(&codec->vpx_encoder, image.vpx, (vpx_codec_pts_t)pts, 1, flags, deadline) !=
            VPX_CODEC_OK) {
            return 1;
        }
        status = collect_vpx(codec, out_packet, out_size, out_key);
    }
    /* Any copy kept before the failure is freed, so on error the caller never owns a block. */
    if (status != 0) {
        free(*out_packet);
        *out_packet = NULL;
        *out_size = 0;
        *out_key = 0;
        return 1;
    }
    return 0;
}

int brimvaler_codec_decode_planes(brimvaler_codec* codec, const uint8_t* packet, size_t size,
                                  brimvaler_planes* planes) {
    if (!planes) return 1;
    /* Planes are zeroed before any check, so the caller can read them on every path after the null
       check. */
    memset(planes, 0, sizeof *planes);
    if (!codec || !packet || size < 1 || size > BRIMVALER_CODEC_MAX_PACKET) return 1;
    decoded_image image;
    const int status = decode(codec, packet, size, &image);
    if (status != 0) {
        /* On a refusal the decoded depth is passed back (zero when decoding never reached an
           image), so the caller can tell a high-depth stream from other refusals. */
        if (status == 2) planes->bit_depth = image.bit_depth;
        return status;
    }
    if (image.bit_depth != 8 || image.high_bitdepth_format) {
        planes->bit_depth = image.bit_depth;
        return 2;
    }
    /* Exactly one of aom and vpx is set after a successful decode, which picks the library image
       to read. The pointers go into decoder-owned memory that the next call may reuse. */
    unsigned char* const* data = image.aom ? image.aom->planes : image.vpx->planes;
    const int* strides = image.aom ? image.aom->stride : image.vpx->stride;
    planes->y = data[0];
    planes->u = data[1];
    planes->v = data[2];
    planes->stride_y = strides[0];
    planes->stride_u = strides[1];
    planes->stride_v = strides[2];
    planes->width = image.display_width;
    planes->height = image.display_height;
    planes->bit_depth = image.bit_depth;
    /* Counts the frame so set_av1_prefix refuses afterwards. No colour or depth is recorded, so
       color_info stays unavailable after decode_planes alone. */
    ++codec->frame_count;
    return 0;
}

int brimvaler_codec_color_info(const brimvaler_codec* codec, int32_t info[6]) {
    /* bit_depth is set only by start_encoder, so this gives 1 until a transcode has decoded a
       frame. */
    if (!codec || !info || codec->bit_depth == 0) return 1;
    info[0] = (int32_t)codec->bit_depth;
    memcpy(info + 1, codec->color, sizeof codec->color);
    return 0;
}

/* Only arms the distance: the next transcoded packet uses it and then clears told_key_distance. 0
   is stored as told and means no later scheduled key frame. */
int brimvaler_codec_set_key_frame_distance(brimvaler_codec* codec, uint64_t distance) {
    if (!codec || codec->kind != BRIMVALER_CODEC_AV1 || !codec->encode) return 1;
    codec->key_distance = distance;
    codec->told_key_distance = 1;
    return 0;
}

int brimvaler_codec_av1_config_header(brimvaler_codec* codec, uint8_t header[4]) {
    /* Needs the encoder opened by a transcode, plus at least one frame, so that libaom's global
       headers reflect the configured profile, depth and colour. */
    if (!codec || !header || codec->kind != BRIMVALER_CODEC_AV1 || !codec->encoder_open ||
        codec->frame_count == 0) {
        return 1;
    }
    aom_fixed_buf_t* headers = aom_codec_get_global_headers(&codec->aom_encoder);
    if (!headers) return 1;
    brimvaler_av1_sequence sequence;
    const int found = brimvaler_av1_find_sequence(headers->buf, headers->sz, &sequence);
    /* The headers block and its buffer are released here, before the search result is checked, so
       both are freed on both outcomes. */
    free(headers->buf);
    free(headers);
    if (found != 0) return 1;
    header[0] = 0x81;
    /* Packs profile into the top 3 bits and level into the low 5, as the av1C layout requires. */
    header[1] = (uint8_t)((sequence.profile << 5) | sequence.level);
    /* From bit 7 down: tier, high bitdepth, twelve bit, monochrome, subsampling x, subsampling y,
       then the 2-bit chroma sample position. */
    header[2] = (uint8_t)((sequence.tier << 7) | (sequence.high_bitdepth << 6) | (sequence.twelve_bit << 5) |
                          (sequence.monochrome << 4) | (sequence.subsampling_x << 3) |
                          (sequence.subsampling_y << 2) | sequence.chroma_sample_position);
    /* The last byte is zero: no initial presentation delay is signalled. */
    header[3] = 0x00;
    return 0;
}
