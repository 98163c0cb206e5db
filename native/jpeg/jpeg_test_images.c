#include "native/jpeg/jpeg_test_images.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

struct test_jpeg_error {
    struct jpeg_error_mgr manager;
    jmp_buf recovery;
};

static void test_jpeg_error_exit(j_common_ptr cinfo) {
    longjmp(((struct test_jpeg_error*)cinfo->err)->recovery, 1);
}

static void test_jpeg_silent(j_common_ptr cinfo) {
    (void)cinfo;
}

static void test_jpeg_setup_error(struct test_jpeg_error* error) {
    jpeg_std_error(&error->manager);
    error->manager.error_exit = test_jpeg_error_exit;
    error->manager.output_message = test_jpeg_silent;
}

struct test_jpeg_encoding {
    struct jpeg_compress_struct encoder;
    struct test_jpeg_error error;
    unsigned char* buffer;
    unsigned long length;
};

int test_jpeg_encode(const struct test_jpeg_settings* settings, const unsigned char* samples,
                     unsigned char** output, size_t* output_length) {
    static const J_COLOR_SPACE inputs[] = {JCS_GRAYSCALE, JCS_RGB, JCS_RGB, JCS_CMYK};
    static const J_COLOR_SPACE stored[] = {JCS_GRAYSCALE, JCS_YCbCr, JCS_RGB, JCS_CMYK};
    static const int components[] = {1, 3, 3, 4};
    struct test_jpeg_encoding job;
    memset(&job, 0, sizeof job);
    test_jpeg_setup_error(&job.error);
    job.encoder.err = &job.error.manager;
    /* The library's memory destination may have moved its buffer by then, so a failed encode
     * leaks it rather than freeing a stale pointer; the tests' settings never fail. */
    if (setjmp(job.error.recovery) != 0) {
        jpeg_destroy_compress(&job.encoder);
        return 0;
    }
    jpeg_create_compress(&job.encoder);
    jpeg_mem_dest(&job.encoder, &job.buffer, &job.length);
    job.encoder.image_width = (JDIMENSION)settings->width;
    job.encoder.image_height = (JDIMENSION)settings->height;
    job.encoder.input_components = components[settings->model];
    job.encoder.in_color_space = inputs[settings->model];
    jpeg_set_defaults(&job.encoder);
    jpeg_set_colorspace(&job.encoder, stored[settings->model]);
    jpeg_set_quality(&job.encoder, settings->quality, TRUE);
    if (settings->progressive) jpeg_simple_progression(&job.encoder);
    job.encoder.arith_code = settings->arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&job.encoder, TRUE);
    for (int i = 0; i < settings->marker_count; ++i)
        jpeg_write_marker(&job.encoder, settings->markers[i].marker, settings->markers[i].data,
                          settings->markers[i].length);
    size_t row_bytes = (size_t)settings->width * (size_t)components[settings->model];
    while (job.encoder.next_scanline < job.encoder.image_height) {
        JSAMPROW row = (JSAMPROW)(samples + row_bytes * job.encoder.next_scanline);
        jpeg_write_scanlines(&job.encoder, &row, 1);
    }
    jpeg_finish_compress(&job.encoder);
    jpeg_destroy_compress(&job.encoder);
    *output = job.buffer;
    *output_length = job.length;
    return 1;
}

struct test_jpeg_reading {
    struct jpeg_decompress_struct decoder;
    struct test_jpeg_error error;
    short* volatile values;
    unsigned char* volatile pixels;
};

static void test_jpeg_prepare_reading(struct test_jpeg_reading* job) {
    memset(job, 0, sizeof *job);
    test_jpeg_setup_error(&job->error);
    job->decoder.err = &job->error.manager;
}

/* Runs after the caller set its recovery point: errors from here on land there. */
static void test_jpeg_start_reading(struct test_jpeg_reading* job, const unsigned char* data, size_t length) {
    jpeg_create_decompress(&job->decoder);
    jpeg_mem_src(&job->decoder, data, (unsigned long)length);
    jpeg_read_header(&job->decoder, TRUE);
}

static int test_jpeg_fail_reading(struct test_jpeg_reading* job) {
    jpeg_destroy_decompress(&job->decoder);
    free(job->values);
    free(job->pixels);
    return 0;
}

int test_jpeg_coefficients(const unsigned char* data, size_t length, short** values, size_t* count) {
    struct test_jpeg_reading job;
    test_jpeg_prepare_reading(&job);
    if (setjmp(job.error.recovery) != 0) return test_jpeg_fail_reading(&job);
    test_jpeg_start_reading(&job, data, length);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&job.decoder);
    size_t total = 0;
    for (int c = 0; c < job.decoder.num_components; ++c) {
        jpeg_component_info* component = &job.decoder.comp_info[c];
        total += DCTSIZE2 + (size_t)component->height_in_blocks * component->width_in_blocks * DCTSIZE2;
    }
    job.values = (short*)malloc(total * sizeof(short));
    if (job.values == NULL) return test_jpeg_fail_reading(&job);
    size_t at = 0;
    for (int c = 0; c < job.decoder.num_components; ++c) {
        jpeg_component_info* component = &job.decoder.comp_info[c];
        for (int k = 0; k < DCTSIZE2; ++k) job.values[at++] = (short)component->quant_table->quantval[k];
        for (JDIMENSION row = 0; row < component->height_in_blocks; ++row) {
            JBLOCKARRAY blocks =
                (*job.decoder.mem->access_virt_barray)((j_common_ptr)&job.decoder, arrays[c], row, 1, FALSE);
            for (JDIMENSION column = 0; column < component->width_in_blocks; ++column)
                for (int k = 0; k < DCTSIZE2; ++k) job.values[at++] = blocks[0][column][k];
        }
    }
    jpeg_finish_decompress(&job.decoder);
    jpeg_destroy_decompress(&job.decoder);
    *values = job.values;
    *count = total;
    return 1;
}

int test_jpeg_decode(const unsigned char* data, size_t length, int scale_num, int components,
                     unsigned char** pixels, int* width, int* height) {
    struct test_jpeg_reading job;
    test_jpeg_prepare_reading(&job);
    if (setjmp(job.error.recovery) != 0) return test_jpeg_fail_reading(&job);
    test_jpeg_start_reading(&job, data, length);
    job.decoder.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    job.decoder.scale_num = (unsigned int)scale_num;
    job.decoder.scale_denom = 8;
    jpeg_start_decompress(&job.decoder);
    size_t row_bytes = (size_t)job.decoder.output_width * (size_t)components;
    job.pixels = (unsigned char*)malloc(row_bytes * job.decoder.output_height);
    if (job.pixels == NULL) return test_jpeg_fail_reading(&job);
    while (job.decoder.output_scanline < job.decoder.output_height) {
        JSAMPROW row = job.pixels + row_bytes * job.decoder.output_scanline;
        jpeg_read_scanlines(&job.decoder, &row, 1);
    }
    jpeg_finish_decompress(&job.decoder);
    *width = (int)job.decoder.output_width;
    *height = (int)job.decoder.output_height;
    jpeg_destroy_decompress(&job.decoder);
    *pixels = job.pixels;
    return 1;
}
