/* Every libjpeg error long-jumps back to the entry point that made the codec object, so nothing
 * here may hold a resource that only a destructor would release: the C frame of each entry point
 * owns the codec objects and buffers and releases them on both roads. */
#include "native/jpeg/brimvaler_jpeg.h"

#include <limits.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mozjpeg/mozjpeg.h>

/* The error manager comes first so that a j_common_ptr's err converts back to it. */
struct brimvaler_jpeg_error {
    struct jpeg_error_mgr manager;
    jmp_buf recovery;
};

static void brimvaler_jpeg_error_exit(j_common_ptr cinfo) {
    struct brimvaler_jpeg_error* error = (struct brimvaler_jpeg_error*)cinfo->err;
    longjmp(error->recovery, 1);
}

static void brimvaler_jpeg_silent_emit(j_common_ptr cinfo, int level) {
    (void)cinfo;
    (void)level;
}

static void brimvaler_jpeg_silent_message(j_common_ptr cinfo) {
    (void)cinfo;
}

/* Level -1 is a warning: libjpeg papered over damaged or missing data. It fails the call at once:
 * a header of a few bytes can claim a picture whose invented rows would take seconds to fill.
 * Trace levels are ignored. */
static void brimvaler_jpeg_fail_on_warning(j_common_ptr cinfo, int level) {
    if (level < 0) brimvaler_jpeg_error_exit(cinfo);
}

static void brimvaler_jpeg_setup_error(struct brimvaler_jpeg_error* error, int fail_on_warning) {
    jpeg_std_error(&error->manager);
    error->manager.error_exit = brimvaler_jpeg_error_exit;
    error->manager.emit_message =
        fail_on_warning ? brimvaler_jpeg_fail_on_warning : brimvaler_jpeg_silent_emit;
    error->manager.output_message = brimvaler_jpeg_silent_message;
}

/* A growing malloc buffer of our own instead of jpeg_mem_dest: the library's memory destination
 * keeps its current buffer where an error path cannot reach it, so a failed call would leak it. */
struct brimvaler_jpeg_destination {
    struct jpeg_destination_mgr manager;
    unsigned char* buffer;
    size_t capacity;
    size_t length;
};

enum { brimvaler_jpeg_first_output = 65536 };

static void brimvaler_jpeg_init_destination(j_compress_ptr cinfo) {
    struct brimvaler_jpeg_destination* destination = (struct brimvaler_jpeg_destination*)cinfo->dest;
    destination->buffer = (unsigned char*)malloc(brimvaler_jpeg_first_output);
    if (destination->buffer == NULL) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    destination->capacity = brimvaler_jpeg_first_output;
    destination->length = 0;
    destination->manager.next_output_byte = destination->buffer;
    destination->manager.free_in_buffer = destination->capacity;
}

static boolean brimvaler_jpeg_empty_destination(j_compress_ptr cinfo) {
    struct brimvaler_jpeg_destination* destination = (struct brimvaler_jpeg_destination*)cinfo->dest;
    size_t used = destination->capacity;
    if (used > SIZE_MAX / 2) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 11);
    unsigned char* grown = (unsigned char*)realloc(destination->buffer, used * 2);
    if (grown == NULL) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 12);
    destination->buffer = grown;
    destination->capacity = used * 2;
    destination->manager.next_output_byte = grown + used;
    destination->manager.free_in_buffer = destination->capacity - used;
    return TRUE;
}

static void brimvaler_jpeg_term_destination(j_compress_ptr cinfo) {
    struct brimvaler_jpeg_destination* destination = (struct brimvaler_jpeg_destination*)cinfo->dest;
    destination->length = destination->capacity - destination->manager.free_in_buffer;
}

static void brimvaler_jpeg_set_destination(j_compress_ptr cinfo,
                                           struct brimvaler_jpeg_destination* destination) {
    memset(destination, 0, sizeof *destination);
    destination->manager.init_destination = brimvaler_jpeg_init_destination;
    destination->manager.empty_output_buffer = brimvaler_jpeg_empty_destination;
    destination->manager.term_destination = brimvaler_jpeg_term_destination;
    cinfo->dest = &destination->manager;
}

/* Saves every comment and APPn segment whole: 65,535 covers the largest segment there is. */
static void brimvaler_jpeg_save_all_markers(j_decompress_ptr cinfo) {
    jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
    for (int n = 0; n < 16; ++n) jpeg_save_markers(cinfo, JPEG_APP0 + n, 0xFFFF);
}

/* The library writes its own JFIF (APP0) or Adobe (APP14) marker where the colour space calls for
 * one; copying the source's as well would double it. */
static void brimvaler_jpeg_copy_markers(j_decompress_ptr source, j_compress_ptr target) {
    for (jpeg_saved_marker_ptr marker = source->marker_list; marker != NULL; marker = marker->next) {
        if (marker->marker == JPEG_APP0 && target->write_JFIF_header) continue;
        if (marker->marker == JPEG_APP0 + 14 && target->write_Adobe_marker) continue;
        jpeg_write_marker(target, marker->marker, marker->data, marker->data_length);
    }
}

/* What a call must release. Both codec objects start zeroed, and destroying one that was never
 * created is harmless, so the failure road needs no record of how far the call got. */
struct brimvaler_jpeg_recompression {
    struct jpeg_decompress_struct decoder;
    struct jpeg_compress_struct encoder;
    struct brimvaler_jpeg_error decoder_error;
    struct brimvaler_jpeg_error encoder_error;
    struct brimvaler_jpeg_destination destination;
};

/* Whether every coefficient fits the entropy coder of an 8-bit JPEG: |AC| below 1024, DC from -1024
 * to 1023 (what 8-bit samples give), so that no DC difference exceeds 11 bits. A damaged file can
 * decode to larger ones, and the encoder would fail on them only inside its scan search, whose
 * working buffers an error leaves behind. */
static int brimvaler_jpeg_coefficients_fit(j_decompress_ptr decoder, jvirt_barray_ptr* coefficients) {
    for (int c = 0; c < decoder->num_components; ++c) {
        const jpeg_component_info* component = &decoder->comp_info[c];
        for (JDIMENSION row = 0; row < component->height_in_blocks; ++row) {
            JBLOCKARRAY blocks =
                (*decoder->mem->access_virt_barray)((j_common_ptr)decoder, coefficients[c], row, 1, FALSE);
            for (JDIMENSION column = 0; column < component->width_in_blocks; ++column) {
                const JCOEF* block = blocks[0][column];
                if (block[0] > 1023 || block[0] < -1024) return 0;
                for (int k = 1; k < DCTSIZE2; ++k) {
                    if (block[k] >= 1024 || block[k] <= -1024) return 0;
                }
            }
        }
    }
    return 1;
}

/* Whether the input can hold as many blocks as its header claims. Huffman coding spends at least one
 * bit on each block's DC, so a file holds at most 8 blocks a byte; a header of a few bytes claiming a
 * huge picture would otherwise make the library allocate coefficients for all of it, filling what
 * the data lack with zeros. An arithmetic coder can spend far less on a flat area, so it is given
 * 64 blocks a bit; a picture flatter than that is left as it is. */
static int brimvaler_jpeg_blocks_fit(j_decompress_ptr decoder, size_t input_length) {
    uint64_t blocks = 0;
    for (int c = 0; c < decoder->num_components; ++c) {
        const jpeg_component_info* component = &decoder->comp_info[c];
        blocks += (uint64_t)component->width_in_blocks * component->height_in_blocks;
    }
    const uint64_t per_byte = decoder->arith_code ? 512u : 8u;
    return blocks <= (uint64_t)input_length * per_byte;
}

static void brimvaler_jpeg_end_recompression(struct brimvaler_jpeg_recompression* job) {
    jpeg_destroy_compress(&job->encoder);
    jpeg_destroy_decompress(&job->decoder);
    free(job->destination.buffer);
    job->destination.buffer = NULL;
}

int brimvaler_jpeg_recompress(const unsigned char* input, size_t input_length, unsigned char** output,
                              size_t* output_length) {
    if (input == NULL || input_length == 0 || input_length > ULONG_MAX || output == NULL ||
        output_length == NULL)
        return 0;

    struct brimvaler_jpeg_recompression job;
    memset(&job, 0, sizeof job);
    brimvaler_jpeg_setup_error(&job.decoder_error, 0);
    brimvaler_jpeg_setup_error(&job.encoder_error, 0);
    job.decoder.err = &job.decoder_error.manager;
    job.encoder.err = &job.encoder_error.manager;
    if (setjmp(job.decoder_error.recovery) != 0) {
        brimvaler_jpeg_end_recompression(&job);
        return 0;
    }
    if (setjmp(job.encoder_error.recovery) != 0) {
        brimvaler_jpeg_end_recompression(&job);
        return 0;
    }

    jpeg_create_decompress(&job.decoder);
    jpeg_mem_src(&job.decoder, input, (unsigned long)input_length);
    brimvaler_jpeg_save_all_markers(&job.decoder);
    if (jpeg_read_header(&job.decoder, TRUE) != JPEG_HEADER_OK ||
        !brimvaler_jpeg_blocks_fit(&job.decoder, input_length)) {
        brimvaler_jpeg_end_recompression(&job);
        return 0;
    }
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&job.decoder);
    if (coefficients == NULL || !brimvaler_jpeg_coefficients_fit(&job.decoder, coefficients)) {
        brimvaler_jpeg_end_recompression(&job);
        return 0;
    }

    jpeg_create_compress(&job.encoder);
    jpeg_copy_critical_parameters(&job.decoder, &job.encoder);
    job.encoder.optimize_coding = TRUE;
    jpeg_simple_progression(&job.encoder);
    job.encoder.arith_code = FALSE;
    brimvaler_jpeg_set_destination(&job.encoder, &job.destination);
    jpeg_write_coefficients(&job.encoder, coefficients);
    brimvaler_jpeg_copy_markers(&job.decoder, &job.encoder);
    jpeg_finish_compress(&job.encoder);
    jpeg_finish_decompress(&job.decoder);

    int result = 0;
    if (job.destination.buffer != NULL && job.destination.length > 0) {
        *output = job.destination.buffer;
        *output_length = job.destination.length;
        job.destination.buffer = NULL;
        result = 1;
    }
    brimvaler_jpeg_end_recompression(&job);
    return result;
}

struct brimvaler_jpeg_scaled_decode {
    struct jpeg_decompress_struct decoder;
    struct brimvaler_jpeg_error error;
    unsigned char* volatile pixels;
};

static void brimvaler_jpeg_end_scaled_decode(struct brimvaler_jpeg_scaled_decode* job) {
    jpeg_destroy_decompress(&job->decoder);
    free(job->pixels);
    job->pixels = NULL;
}

/* Picks the smallest of 1/8, 2/8, 4/8 and 8/8 whose output covers the minimum; 0 when none does. */
static int brimvaler_jpeg_choose_scale(j_decompress_ptr decoder, int minimum_width, int minimum_height) {
    for (unsigned int s = 1; s <= 8; s *= 2) {
        decoder->scale_num = s;
        decoder->scale_denom = 8;
        jpeg_calc_output_dimensions(decoder);
        if (decoder->output_width >= (JDIMENSION)minimum_width &&
            decoder->output_height >= (JDIMENSION)minimum_height)
            return 1;
    }
    return 0;
}

/* The colour model the caller described: grey for one component, RGB or YCbCr (as RGB) for three. */
static int brimvaler_jpeg_choose_colour(j_decompress_ptr decoder, int components) {
    if (components == 1) return decoder->jpeg_color_space == JCS_GRAYSCALE;
    if (decoder->jpeg_color_space != JCS_RGB && decoder->jpeg_color_space != JCS_YCbCr) return 0;
    decoder->out_color_space = JCS_RGB;
    return 1;
}

/* Output within the cap; a multi-scan image also holds its whole coefficient buffer at full size. */
static int brimvaler_jpeg_fits(j_decompress_ptr decoder, int components, size_t maximum_bytes) {
    if (decoder->output_components != components) return 0;
    uint64_t row_bytes = (uint64_t)decoder->output_width * (uint64_t)components;
    if (row_bytes == 0 || maximum_bytes / row_bytes < decoder->output_height) return 0;
    if (jpeg_has_multiple_scans(decoder)) {
        uint64_t coefficients =
            (uint64_t)decoder->image_width * 2u * decoder->image_height * (uint64_t)components;
        if (coefficients > maximum_bytes) return 0;
    }
    return 1;
}

int brimvaler_jpeg_decode_scaled(const unsigned char* data, size_t length, int width, int height,
                                 int components, int minimum_width, int minimum_height, size_t maximum_bytes,
                                 unsigned char** pixels, int* output_width, int* output_height) {
    if (pixels != NULL) *pixels = NULL;
    if ((components != 1 && components != 3) || maximum_bytes == 0 || minimum_width <= 0 ||
        minimum_height <= 0 || width <= 0 || height <= 0 || data == NULL || length == 0 ||
        length > ULONG_MAX || pixels == NULL || output_width == NULL || output_height == NULL)
        return 0;

    struct brimvaler_jpeg_scaled_decode job;
    memset(&job, 0, sizeof job);
    brimvaler_jpeg_setup_error(&job.error, 1);
    job.decoder.err = &job.error.manager;
    if (setjmp(job.error.recovery) != 0) {
        brimvaler_jpeg_end_scaled_decode(&job);
        return 0;
    }
    jpeg_create_decompress(&job.decoder);
    /* The library itself refuses to hold more than the caller's cap. */
    job.decoder.mem->max_memory_to_use = maximum_bytes > (size_t)LONG_MAX ? LONG_MAX : (long)maximum_bytes;
    jpeg_mem_src(&job.decoder, data, (unsigned long)length);

    if (jpeg_read_header(&job.decoder, TRUE) != JPEG_HEADER_OK ||
        job.decoder.image_width != (JDIMENSION)width || job.decoder.image_height != (JDIMENSION)height ||
        job.decoder.num_components != components || !brimvaler_jpeg_choose_colour(&job.decoder, components) ||
        !brimvaler_jpeg_choose_scale(&job.decoder, minimum_width, minimum_height) ||
        !brimvaler_jpeg_fits(&job.decoder, components, maximum_bytes)) {
        brimvaler_jpeg_end_scaled_decode(&job);
        return 0;
    }

    size_t row_bytes = (size_t)job.decoder.output_width * (size_t)components;
    job.pixels = (unsigned char*)malloc(row_bytes * job.decoder.output_height);
    if (job.pixels == NULL) {
        brimvaler_jpeg_end_scaled_decode(&job);
        return 0;
    }
    jpeg_start_decompress(&job.decoder);
    while (job.decoder.output_scanline < job.decoder.output_height) {
        JSAMPROW row = job.pixels + row_bytes * job.decoder.output_scanline;
        if (jpeg_read_scanlines(&job.decoder, &row, 1) != 1) {
            brimvaler_jpeg_end_scaled_decode(&job);
            return 0;
        }
    }
    jpeg_finish_decompress(&job.decoder);

    *pixels = job.pixels;
    *output_width = (int)job.decoder.output_width;
    *output_height = (int)job.decoder.output_height;
    job.pixels = NULL;
    brimvaler_jpeg_end_scaled_decode(&job);
    return 1;
}

void brimvaler_jpeg_free(void* buffer) {
    free(buffer);
}
