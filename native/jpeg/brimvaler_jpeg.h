/* Lossless JPEG re-compression and size-bounded scaled decoding over libjpeg. Every entry point
 * is re-entrant, keeps no state between calls and turns every library error into a 0 result. */
#ifndef BRIMVALER_NATIVE_JPEG_H
#define BRIMVALER_NATIVE_JPEG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds the entropy coding of a JPEG (optimised Huffman tables, progressive scans) without
 * touching a coefficient, carrying every comment and application segment over in order.
 * 1 with *output and *output_length set (release with brimvaler_jpeg_free); 0 with both untouched. */
int brimvaler_jpeg_recompress(const unsigned char* input, size_t input_length, unsigned char** output,
                              size_t* output_length);

/* Decodes a JPEG whose header must say width x height x components (1 grey, 3 RGB) to 8-bit rows at
 * the smallest of 1/8, 2/8, 4/8 and 8/8 that covers the minimum size, within maximum_bytes of output
 * and library memory. Any library warning fails the call. 1 with the three outputs set (release the
 * pixels with brimvaler_jpeg_free); 0 with *pixels null. */
int brimvaler_jpeg_decode_scaled(const unsigned char* data, size_t length, int width, int height,
                                 int components, int minimum_width, int minimum_height, size_t maximum_bytes,
                                 unsigned char** pixels, int* output_width, int* output_height);

/* Releases a buffer returned by either entry point. */
void brimvaler_jpeg_free(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
