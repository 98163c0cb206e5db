/* The system memory layer of our mozjpeg build, in place of the package's malloc-only one. Its large
 * blocks are whole-picture buffers of tens of megabytes (coefficients of every block, twice over in
 * the encoder), each written once from start to end and freed soon after. From malloc they come as
 * fresh mappings faulted in 4 KB at a time, about a quarter of the lossy road's CPU on a 12 MP photo
 * where the kernel gives huge pages only on request; here each is its own mapping, aligned and
 * advised for huge pages. Small blocks stay on malloc. No backing store, as before. */
#define JPEG_INTERNALS
#include "jinclude.h"
#include "jpeglib.h"
#include "jmemsys.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

/* Below this a block stays on malloc, which may reuse freed memory without a fault. */
#define HUGE_PAGE_BYTES ((size_t)2 << 20)
#define MAPPED_BLOCK_MINIMUM (4 * HUGE_PAGE_BYTES)

static size_t whole_pages(size_t size) {
    return (size + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
}

GLOBAL(void*) jpeg_get_small(j_common_ptr cinfo, size_t sizeofobject) {
    (void)cinfo;
    return malloc(sizeofobject);
}

GLOBAL(void) jpeg_free_small(j_common_ptr cinfo, void* object, size_t sizeofobject) {
    (void)cinfo;
    (void)sizeofobject;
    free(object);
}

/* The library frees a large block with the size it asked for, so the mapping needs no header. */
GLOBAL(void*) jpeg_get_large(j_common_ptr cinfo, size_t sizeofobject) {
    (void)cinfo;
    if (sizeofobject < MAPPED_BLOCK_MINIMUM) return malloc(sizeofobject);
    const size_t length = whole_pages(sizeofobject);
    if (length < sizeofobject || length > SIZE_MAX - HUGE_PAGE_BYTES) return NULL;
    /* Mapped one huge page longer, then trimmed to a huge page boundary at both ends. */
    unsigned char* mapping = mmap(NULL, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return NULL;
    const uintptr_t start = ((uintptr_t)mapping + HUGE_PAGE_BYTES - 1) & ~(uintptr_t)(HUGE_PAGE_BYTES - 1);
    unsigned char* block = (unsigned char*)start;
    const size_t head = (size_t)(block - mapping);
    if (head > 0) munmap(mapping, head);
    const size_t tail = HUGE_PAGE_BYTES - head;
    if (tail > 0) munmap(block + length, tail);
    /* Advice only: without it the block still works, page by page. */
    (void)madvise(block, length, MADV_HUGEPAGE);
    return block;
}

GLOBAL(void) jpeg_free_large(j_common_ptr cinfo, void* object, size_t sizeofobject) {
    (void)cinfo;
    if (sizeofobject < MAPPED_BLOCK_MINIMUM) {
        free(object);
        return;
    }
    munmap(object, whole_pages(sizeofobject));
}

GLOBAL(size_t)
jpeg_mem_available(j_common_ptr cinfo, size_t min_bytes_needed, size_t max_bytes_needed,
                   size_t already_allocated) {
    (void)cinfo;
    (void)min_bytes_needed;
    (void)already_allocated;
    return max_bytes_needed;
}

GLOBAL(void)
jpeg_open_backing_store(j_common_ptr cinfo, backing_store_ptr info, long total_bytes_needed) {
    (void)info;
    (void)total_bytes_needed;
    ERREXIT(cinfo, JERR_NO_BACKING_STORE);
}

GLOBAL(long) jpeg_mem_init(j_common_ptr cinfo) {
    (void)cinfo;
    return 0;
}

GLOBAL(void) jpeg_mem_term(j_common_ptr cinfo) {
    (void)cinfo;
}
