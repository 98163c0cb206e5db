/* The PDF optimiser: rewrites a PDF with its images downsampled to their displayed size for a
 * level, re-encoded as JPEG where that is clearly smaller, and identical images merged. A flat C
 * interface over a C++ library; no exception crosses it. Not re-entrant across threads: callers
 * run one call at a time in the whole process. */
#ifndef BRIMVALER_NATIVE_PDF_H
#define BRIMVALER_NATIVE_PDF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory ceilings in, peaks and counts out. A ceiling of 0 takes its default. */
typedef struct brimvaler_pdf_budget {
    uint64_t max_decoded_bytes;   /* one image stream read or scaled decode; 0: 268,435,456 */
    uint64_t dedupe_cache_bytes;  /* the deduplication cache; 0: 33,554,432 */
    uint64_t peak_decoded_bytes;  /* largest held for one image stream or scaled decode */
    uint64_t peak_cache_bytes;    /* largest total of the deduplication cache */
    uint64_t skipped_over_budget; /* stream reads stopped by the per-image ceiling */
    uint64_t cache_resets;        /* times the deduplication cache was emptied to make room */
} brimvaler_pdf_budget;

/* brimvaler_pdf_optimize_with_budget with a private budget of defaults. */
int brimvaler_pdf_optimize(const char* input_path, const char* output_path, int level, int effort,
                           char* message, size_t message_length);

/* Level 0 only merges duplicates and rewrites; 1 to 3 (light, optimal, hard) also re-encode images.
 * The effort is accepted and changes nothing. 1 when the output was written; 0 with a message, cut
 * to message_length - 1 bytes and zero-terminated (nothing is written to a null or empty buffer). */
int brimvaler_pdf_optimize_with_budget(const char* input_path, const char* output_path, int level, int effort,
                                       brimvaler_pdf_budget* budget, char* message, size_t message_length);

#ifdef __cplusplus
}
#endif

#endif
