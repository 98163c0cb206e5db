/* Readers of the few header fields the shim must know before a packet reaches a decoder: the AV1
 * sequence header (maximum frame size, profile, level and colour format), the VP9 uncompressed
 * header's frame size, and whether a packet's own header starts a key frame. */
#include <stdint.h>
#include <string.h>

#include "native/vpx-aom/brimvaler_codec_internal.h"

typedef struct bit_reader {
    const uint8_t* data;
    size_t size;
    size_t position; /* in bits */
    int overrun;
} bit_reader;

static uint32_t read_bits(bit_reader* reader, unsigned count) {
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (reader->position >= reader->size * 8) {
            reader->overrun = 1;
            return 0;
        }
        const uint8_t byte = reader->data[reader->position / 8];
        value = (value << 1) | ((byte >> (7 - reader->position % 8)) & 1u);
        ++reader->position;
    }
    return value;
}

static void skip_uvlc(bit_reader* reader) {
    unsigned leading_zeros = 0;
    while (!reader->overrun && read_bits(reader, 1) == 0) {
        if (++leading_zeros >= 32) {
            reader->overrun = 1;
            return;
        }
    }
    read_bits(reader, leading_zeros);
}

static int read_leb128(const uint8_t* data, size_t size, size_t* offset, uint64_t* value) {
    *value = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (*offset >= size) return 1;
        const uint8_t byte = data[(*offset)++];
        *value |= (uint64_t)(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return 0;
    }
    return 1;
}

static int parse_sequence_header(const uint8_t* payload, size_t size, brimvaler_av1_sequence* out) {
    bit_reader r = {payload, size, 0, 0};
    brimvaler_av1_sequence s;
    memset(&s, 0, sizeof s);
    s.profile = read_bits(&r, 3);
    read_bits(&r, 1); /* still_picture */
    const uint32_t reduced = read_bits(&r, 1);
    s.reduced_still_picture_header = reduced;
    if (reduced) {
        s.level = read_bits(&r, 5);
    } else {
        const uint32_t timing_info = read_bits(&r, 1);
        uint32_t decoder_model_info = 0;
        uint32_t buffer_delay_length = 0;
        if (timing_info) {
            read_bits(&r, 32);
            read_bits(&r, 32);
            if (read_bits(&r, 1)) skip_uvlc(&r);
            decoder_model_info = read_bits(&r, 1);
            if (decoder_model_info) {
                buffer_delay_length = read_bits(&r, 5) + 1;
                read_bits(&r, 32);
                read_bits(&r, 5);
                read_bits(&r, 5);
            }
        }
        const uint32_t initial_display_delay = read_bits(&r, 1);
        const uint32_t operating_points = read_bits(&r, 5) + 1;
        for (uint32_t i = 0; i < operating_points && !r.overrun; ++i) {
            read_bits(&r, 12);
            const uint32_t level = read_bits(&r, 5);
            const uint32_t tier = level > 7 ? read_bits(&r, 1) : 0;
            if (i == 0) {
                s.level = level;
                s.tier = tier;
            }
            if (decoder_model_info && read_bits(&r, 1)) {
                read_bits(&r, buffer_delay_length);
                read_bits(&r, buffer_delay_length);
                read_bits(&r, 1);
            }
            if (initial_display_delay && read_bits(&r, 1)) read_bits(&r, 4);
        }
    }
    const uint32_t width_bits = read_bits(&r, 4) + 1;
    const uint32_t height_bits = read_bits(&r, 4) + 1;
    s.max_width = read_bits(&r, width_bits) + 1;
    s.max_height = read_bits(&r, height_bits) + 1;
    if (!reduced && read_bits(&r, 1)) { /* frame_id_numbers_present_flag */
        read_bits(&r, 4);
        read_bits(&r, 3);
    }
    read_bits(&r, 3); /* 128x128 superblock, filter intra, intra edge filter */
    if (!reduced) {
        read_bits(&r, 4); /* interintra, masked compound, warped motion, dual filter */
        const uint32_t order_hint = read_bits(&r, 1);
        if (order_hint) read_bits(&r, 2);
        uint32_t force_screen_content_tools = 2;
        if (!read_bits(&r, 1)) force_screen_content_tools = read_bits(&r, 1);
        if (force_screen_content_tools > 0 && !read_bits(&r, 1)) read_bits(&r, 1);
        if (order_hint) read_bits(&r, 3);
    }
    read_bits(&r, 3); /* superres, cdef, restoration */
    s.high_bitdepth = read_bits(&r, 1);
    if (s.profile == 2 && s.high_bitdepth) s.twelve_bit = read_bits(&r, 1);
    const uint32_t bit_depth = s.twelve_bit ? 12 : (s.high_bitdepth ? 10 : 8);
    s.monochrome = s.profile == 1 ? 0 : read_bits(&r, 1);
    uint32_t primaries = 2, transfer = 2, matrix = 2;
    if (read_bits(&r, 1)) {
        primaries = read_bits(&r, 8);
        transfer = read_bits(&r, 8);
        matrix = read_bits(&r, 8);
    }
    if (s.monochrome) {
        read_bits(&r, 1);
        s.subsampling_x = s.subsampling_y = 1;
    } else if (primaries == 1 && transfer == 13 && matrix == 0) {
        s.subsampling_x = s.subsampling_y = 0;
    } else {
        read_bits(&r, 1); /* colour range */
        if (s.profile == 0) {
            s.subsampling_x = s.subsampling_y = 1;
        } else if (s.profile == 1) {
            s.subsampling_x = s.subsampling_y = 0;
        } else if (bit_depth == 12) {
            s.subsampling_x = read_bits(&r, 1);
            s.subsampling_y = s.subsampling_x ? read_bits(&r, 1) : 0;
        } else {
            s.subsampling_x = 1;
            s.subsampling_y = 0;
        }
        if (s.subsampling_x && s.subsampling_y) s.chroma_sample_position = read_bits(&r, 2);
    }
    if (r.overrun) return 1;
    *out = s;
    return 0;
}

/* Walks the OBUs; calls back for each sequence header's result. Returns 1 on broken framing. */
static int walk_sequences(const uint8_t* data, size_t size,
                          int (*visit)(int, const brimvaler_av1_sequence*, void*), void* state) {
    size_t offset = 0;
    unsigned count = 0;
    while (offset < size) {
        if (++count > 65536) return 1;
        const uint8_t header = data[offset++];
        if (header & 0x80) return 1;
        const uint8_t type = (header >> 3) & 0x0F;
        if (header & 0x04) {
            if (offset >= size) return 1;
            ++offset;
        }
        uint64_t length = size - offset;
        if (header & 0x02) {
            if (read_leb128(data, size, &offset, &length)) return 1;
            if (length > size - offset) return 1;
        }
        if (type == 1) {
            brimvaler_av1_sequence sequence;
            const int parsed = parse_sequence_header(data + offset, (size_t)length, &sequence);
            const int verdict = visit(parsed, &sequence, state);
            if (verdict >= 0) return verdict;
        }
        offset += (size_t)length;
    }
    return -1;
}

static int keep_first(int parsed, const brimvaler_av1_sequence* sequence, void* state) {
    if (parsed != 0) return 1;
    *(brimvaler_av1_sequence*)state = *sequence;
    return 0;
}

int brimvaler_av1_find_sequence(const uint8_t* data, size_t size, brimvaler_av1_sequence* sequence) {
    if (!data || !sequence) return 1;
    const int verdict = walk_sequences(data, size, keep_first, sequence);
    return verdict < 0 ? 3 : verdict;
}

static int within_limit(int parsed, const brimvaler_av1_sequence* sequence, void* state) {
    (void)state;
    if (parsed != 0) return 1;
    if ((uint64_t)sequence->max_width * sequence->max_height > BRIMVALER_CODEC_MAX_PIXELS) return 2;
    return -1;
}

int brimvaler_av1_check_sequences(const uint8_t* data, size_t size) {
    if (!data) return 1;
    const int verdict = walk_sequences(data, size, within_limit, NULL);
    return verdict < 0 ? 0 : verdict;
}

/* The colour configuration of a VP9 frame header: bit depth, colour space, range and subsampling. */
static void skip_vp9_color_config(bit_reader* r, uint32_t profile) {
    if (profile >= 2) read_bits(r, 1);
    if (read_bits(r, 3) != 7) {
        read_bits(r, 1);
        if (profile == 1 || profile == 3) read_bits(r, 3);
    } else if (profile == 1 || profile == 3) {
        read_bits(r, 1);
    }
}

/* 0 no explicit size, 1 unreadable, 4 size read into width and height. */
static int vp9_frame_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
    bit_reader r = {data, size, 0, 0};
    if (read_bits(&r, 2) != 2) return 1;
    const uint32_t profile_low = read_bits(&r, 1);
    const uint32_t profile = profile_low | (read_bits(&r, 1) << 1);
    if (profile == 3) read_bits(&r, 1);
    if (read_bits(&r, 1)) return r.overrun ? 1 : 0; /* show_existing_frame */
    const uint32_t frame_type = read_bits(&r, 1);
    const uint32_t show_frame = read_bits(&r, 1);
    const uint32_t error_resilient = read_bits(&r, 1);
    int explicit_size = 0;
    if (frame_type == 0) {
        if (read_bits(&r, 24) != 0x498342) return 1;
        skip_vp9_color_config(&r, profile);
        explicit_size = 1;
    } else {
        const uint32_t intra_only = show_frame ? 0 : read_bits(&r, 1);
        if (!error_resilient) read_bits(&r, 2);
        if (intra_only) {
            if (read_bits(&r, 24) != 0x498342) return 1;
            if (profile > 0) skip_vp9_color_config(&r, profile);
            read_bits(&r, 8);
            explicit_size = 1;
        } else {
            read_bits(&r, 8);
            for (int i = 0; i < 3; ++i) read_bits(&r, 4);
            explicit_size = 1;
            for (int i = 0; i < 3; ++i) {
                if (read_bits(&r, 1)) {
                    explicit_size = 0;
                    break;
                }
            }
        }
    }
    if (!explicit_size) return r.overrun ? 1 : 0;
    *width = read_bits(&r, 16) + 1;
    *height = read_bits(&r, 16) + 1;
    return r.overrun ? 1 : 4;
}

static int vp9_check_frame(const uint8_t* data, size_t size, uint32_t width, uint32_t height) {
    uint32_t frame_width = 0, frame_height = 0;
    const int found = vp9_frame_size(data, size, &frame_width, &frame_height);
    if (found == 1) return 1;
    if (found == 4 && (frame_width != width || frame_height != height)) return 2;
    return 0;
}

int brimvaler_vp9_check_frame_sizes(const uint8_t* data, size_t size, uint32_t width, uint32_t height) {
    if (!data || size == 0) return 1;
    const uint8_t marker = data[size - 1];
    if ((marker & 0xE0) == 0xC0) {
        const size_t frames = (size_t)(marker & 0x07) + 1;
        const size_t magnitude = (size_t)((marker >> 3) & 0x03) + 1;
        const size_t index_size = 2 + magnitude * frames;
        if (size >= index_size && data[size - index_size] == marker) {
            const uint8_t* index = data + size - index_size + 1;
            size_t offset = 0;
            for (size_t f = 0; f < frames; ++f) {
                size_t frame_size = 0;
                for (size_t b = 0; b < magnitude; ++b)
                    frame_size |= (size_t)index[f * magnitude + b] << (8 * b);
                if (frame_size == 0 || frame_size > size - index_size - offset) return 1;
                const int verdict = vp9_check_frame(data + offset, frame_size, width, height);
                if (verdict != 0) return verdict;
                offset += frame_size;
            }
            return 0;
        }
    }
    return vp9_check_frame(data, size, width, height);
}

/* VP8's frame tag: bit 0 clear is a key frame, which then carries the start code 9d 01 2a. */
static int vp8_key_frame(const uint8_t* data, size_t size) {
    if (size < 3) return BRIMVALER_FRAME_UNKNOWN;
    const uint32_t tag = data[0] | ((uint32_t)data[1] << 8) | ((uint32_t)data[2] << 16);
    const uint32_t version = (tag >> 1) & 7;
    const uint32_t first_partition = tag >> 5;
    if (version > 3) return BRIMVALER_FRAME_UNKNOWN;
    if (tag & 1) return first_partition <= size - 3 ? BRIMVALER_FRAME_INTER : BRIMVALER_FRAME_UNKNOWN;
    if (size < 10 || data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A || first_partition > size - 10)
        return BRIMVALER_FRAME_UNKNOWN;
    return BRIMVALER_FRAME_KEY;
}

/* The first frame of a VP9 packet (a superframe's first frame starts it too). Showing an earlier
 * frame again is no key frame. */
static int vp9_key_frame(const uint8_t* data, size_t size) {
    bit_reader r = {data, size, 0, 0};
    if (read_bits(&r, 2) != 2) return BRIMVALER_FRAME_UNKNOWN;
    const uint32_t profile = read_bits(&r, 1) | (read_bits(&r, 1) << 1);
    if (profile == 3 && read_bits(&r, 1) != 0) return BRIMVALER_FRAME_UNKNOWN;
    const uint32_t show_existing_frame = read_bits(&r, 1);
    const uint32_t frame_type = read_bits(&r, 1);
    if (r.overrun) return BRIMVALER_FRAME_UNKNOWN;
    if (show_existing_frame || frame_type != 0) return BRIMVALER_FRAME_INTER;
    read_bits(&r, 2); /* show_frame, error_resilient_mode */
    if (read_bits(&r, 24) != 0x498342 || r.overrun) return BRIMVALER_FRAME_UNKNOWN;
    return BRIMVALER_FRAME_KEY;
}

/* 1 when data's first sequence header makes every frame a key frame, 0 when it does not, -1 when
 * data holds none that can be read. */
static int av1_reduced_still_picture(const uint8_t* data, size_t size) {
    brimvaler_av1_sequence sequence;
    if (!data || size == 0 || brimvaler_av1_find_sequence(data, size, &sequence) != 0) return -1;
    return sequence.reduced_still_picture_header ? 1 : 0;
}

/* The first frame header of a temporal unit: a key frame unless it shows an earlier frame again or
 * its frame_type is another. Reading it needs the sequence header, from the unit or the track. */
static int av1_key_frame(const uint8_t* data, size_t size, const uint8_t* config, size_t config_size) {
    int reduced = av1_reduced_still_picture(config, config_size);
    size_t offset = 0;
    unsigned count = 0;
    while (offset < size) {
        if (++count > 65536) return BRIMVALER_FRAME_UNKNOWN;
        const uint8_t header = data[offset++];
        if (header & 0x80) return BRIMVALER_FRAME_UNKNOWN;
        const uint8_t type = (header >> 3) & 0x0F;
        if (header & 0x04) {
            if (offset >= size) return BRIMVALER_FRAME_UNKNOWN;
            ++offset;
        }
        uint64_t length = size - offset;
        if (header & 0x02) {
            if (read_leb128(data, size, &offset, &length) || length > size - offset)
                return BRIMVALER_FRAME_UNKNOWN;
        }
        if (type == 1) {
            brimvaler_av1_sequence sequence;
            if (parse_sequence_header(data + offset, (size_t)length, &sequence) != 0)
                return BRIMVALER_FRAME_UNKNOWN;
            reduced = sequence.reduced_still_picture_header ? 1 : 0;
        } else if (type == 3 || type == 6) { /* frame header, frame */
            if (reduced < 0 || length == 0) return BRIMVALER_FRAME_UNKNOWN;
            if (reduced) return BRIMVALER_FRAME_KEY;
            const uint8_t first = data[offset];
            if (first & 0x80) return BRIMVALER_FRAME_INTER; /* show_existing_frame */
            return ((first >> 5) & 3) == 0 ? BRIMVALER_FRAME_KEY : BRIMVALER_FRAME_INTER;
        }
        offset += (size_t)length;
    }
    return BRIMVALER_FRAME_UNKNOWN;
}

int brimvaler_packet_key_frame(uint32_t kind, const uint8_t* packet, size_t size, const uint8_t* av1_config,
                               size_t av1_config_size) {
    if (!packet || size == 0) return BRIMVALER_FRAME_UNKNOWN;
    switch (kind) {
        case BRIMVALER_CODEC_VP8:
            return vp8_key_frame(packet, size);
        case BRIMVALER_CODEC_VP9:
            return vp9_key_frame(packet, size);
        case BRIMVALER_CODEC_AV1:
            return av1_key_frame(packet, size, av1_config, av1_config ? av1_config_size : 0);
        default:
            return BRIMVALER_FRAME_UNKNOWN;
    }
}
