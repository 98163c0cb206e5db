#pragma once

/* What the engine makes of a file judged by its name alone, as it judges a file it must not read (a
 * cloud placeholder) and as the file manager's menu, which reads no file, judges every file: whether
 * it compresses the kind in place, and what kind of conversion source it is. Plain C, shared by the
 * engine and the file manager's extension, so that the menu never offers what the engine does not
 * do. */

#include <stdbool.h>
#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A file's kind as a conversion source. In order: the first seven are still images, the first four
 * in the formats of the first four still targets; from SourceKindGif on, moving pictures and sound. */
typedef enum {
    SourceKindNone = -1, /* converted to nothing */
    SourceKindJpeg,
    SourceKindPng,
    SourceKindHeic,
    SourceKindWebp,
    SourceKindTiff,
    SourceKindAvif,
    SourceKindOtherStaticImage,
    SourceKindGif,
    SourceKindMp4Video,
    SourceKindVideoRemuxable,
    SourceKindVideoToMp4,
    SourceKindAudioConvertible,
} SourceKind;

typedef struct {
    const char* extension; /* lower-case, without its dot */
    SourceKind source;
    bool compressed;
} KindByName;

/* Every extension the engine knows by name, and their number. */
static inline const KindByName* kindsByName(size_t* count) {
    static const KindByName table[] = {
        {"jpg", SourceKindJpeg, true},
        {"jpeg", SourceKindJpeg, true},
        {"jpe", SourceKindJpeg, true},
        {"png", SourceKindPng, true},
        {"apng", SourceKindNone, true},
        {"heic", SourceKindHeic, true},
        {"heif", SourceKindHeic, true},
        {"webp", SourceKindWebp, true},
        {"tif", SourceKindTiff, true},
        {"tiff", SourceKindTiff, true},
        {"avif", SourceKindAvif, false},
        {"bmp", SourceKindOtherStaticImage, false},
        {"ico", SourceKindOtherStaticImage, false},
        {"psd", SourceKindOtherStaticImage, false},
        {"jxl", SourceKindOtherStaticImage, false},
        {"dng", SourceKindOtherStaticImage, false},
        {"cr2", SourceKindOtherStaticImage, false},
        {"cr3", SourceKindOtherStaticImage, false},
        {"nef", SourceKindOtherStaticImage, false},
        {"arw", SourceKindOtherStaticImage, false},
        {"raf", SourceKindOtherStaticImage, false},
        {"orf", SourceKindOtherStaticImage, false},
        {"rw2", SourceKindOtherStaticImage, false},
        {"gif", SourceKindGif, true},
        {"svg", SourceKindNone, true},
        {"pdf", SourceKindNone, true},
        {"mp4", SourceKindMp4Video, true},
        {"mov", SourceKindVideoRemuxable, true},
        {"m4v", SourceKindVideoRemuxable, true},
        {"webm", SourceKindVideoToMp4, true},
        {"mkv", SourceKindVideoToMp4, false},
        {"m4a", SourceKindNone, true},
        {"wav", SourceKindAudioConvertible, false},
        {"aif", SourceKindAudioConvertible, false},
        {"aiff", SourceKindAudioConvertible, false},
        {"aifc", SourceKindAudioConvertible, false},
        {"flac", SourceKindAudioConvertible, false},
        {"docx", SourceKindNone, true},
        {"pptx", SourceKindNone, true},
        {"xlsx", SourceKindNone, true},
        {"pages", SourceKindNone, true},
        {"key", SourceKindNone, true},
        {"numbers", SourceKindNone, true},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

/* The entry of a lower-case extension (without its dot); none for one the engine does not know. */
static inline const KindByName* kindByName(const char* extension) {
    size_t count = 0;
    const KindByName* table = kindsByName(&count);
    for (size_t i = 0; extension && i < count; ++i) {
        if (strcmp(extension, table[i].extension) == 0) return &table[i];
    }
    return NULL;
}

#ifdef __cplusplus
}
#endif
