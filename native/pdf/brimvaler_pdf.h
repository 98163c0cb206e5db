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
    uint64_t skipped_too_large;   /* images left as they were because decoding them would pass
                                     max_decoded_bytes: by their size, a read stopped at it, or the
                                     buffers of a multi-scan JPEG */
} brimvaler_pdf_budget;

/* The message of the optimiser's refusal of an encrypted document. */
#define BRIMVALER_PDF_ENCRYPTED_MESSAGE "encrypted PDFs are not rewritten"

/* brimvaler_pdf_optimize_with_budget with a private budget of defaults. */
int brimvaler_pdf_optimize(const char* input_path, const char* output_path, int level, int effort,
                           char* message, size_t message_length);

/* Level 0 only merges duplicates and rewrites; 1 to 3 (light, optimal, hard) also re-encode images.
 * The effort is accepted and changes nothing. 1 when the output was written; 0 with a message, cut
 * to message_length - 1 bytes and zero-terminated (nothing is written to a null or empty buffer). */
int brimvaler_pdf_optimize_with_budget(const char* input_path, const char* output_path, int level, int effort,
                                       brimvaler_pdf_budget* budget, char* message, size_t message_length);

/* What a document may cost before poppler or the optimiser see it. A limit of 0 takes its default. */
typedef struct brimvaler_pdf_limits {
    uint64_t max_stream_bytes;      /* decoded bytes of one content, form, font or other non-image stream;
                                       0: 134,217,728 */
    uint64_t max_document_bytes;    /* the same summed over the document; 0: 536,870,912 */
    uint64_t max_jpeg_buffer_bytes; /* held by libjpeg for one multi-scan JPEG image, 2 x width x height x
                                       components; 0: 536,870,912 */
    uint64_t max_jpeg_scans;        /* scans of one JPEG image; 0: 1,000 */
    uint64_t max_form_draws;        /* form XObjects one page draws; 0: 50,000 */
    uint64_t pages;                 /* out: the document's page count, once it could be read */
    uint64_t page_over_draws;       /* out: the page (from 1) that draws more forms than max_form_draws
                                       or nests them too deeply; 0 when none does */
} brimvaler_pdf_limits;

/* Walks the document's streams and pages without holding any stream whole, and a form drawn many
 * times once: 1 when it is within every limit; 0 with the limit it passes in message; -1 with a
 * message when it cannot be read (a password it needs included). The defaults are written into the
 * caller's record where a limit is 0. A null limits record takes every default. */
int brimvaler_pdf_check_limits(const char* input_path, brimvaler_pdf_limits* limits, char* message,
                               size_t message_length);

#ifdef __cplusplus
}
#endif

#endif
