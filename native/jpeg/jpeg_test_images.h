/* JPEG files made and read back with libjpeg for the shim's tests. Library errors stay in C. */
#ifndef BRIMVALER_NATIVE_JPEG_TEST_IMAGES_H
#define BRIMVALER_NATIVE_JPEG_TEST_IMAGES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum test_jpeg_model { test_jpeg_grey, test_jpeg_ycbcr, test_jpeg_rgb, test_jpeg_cmyk };

struct test_jpeg_marker {
    int marker;
    const unsigned char* data;
    unsigned int length;
};

struct test_jpeg_settings {
    int width;
    int height;
    enum test_jpeg_model model; /* samples hold 1, 3, 3 or 4 bytes a pixel */
    int progressive;
    int arithmetic;
    int quality;
    const struct test_jpeg_marker* markers;
    int marker_count;
};

/* 1 with a malloc'd file; 0 when libjpeg refused. */
int test_jpeg_encode(const struct test_jpeg_settings* settings, const unsigned char* samples,
                     unsigned char** output, size_t* output_length);

/* Every quantisation table of every component, then every coefficient of every block, flattened into
 * a malloc'd array. 1 on success. */
int test_jpeg_coefficients(const unsigned char* data, size_t length, short** values, size_t* count);

/* A plain decode at scale_num/8 into grey (1) or RGB (3): 1 with malloc'd pixels. */
int test_jpeg_decode(const unsigned char* data, size_t length, int scale_num, int components,
                     unsigned char** pixels, int* width, int* height);

#ifdef __cplusplus
}
#endif

#endif
