#pragma once

/* What the file manager's menu offers for a selection, told from the items' names alone: the kind
 * of each file by its extension, as the engine judges a file by its name, whether the selection
 * holds anything the engine compresses, the conversion targets, and whether audio can be
 * extracted. Plain C without allocation, so the menu, its actions and the tests share it. */

#include <stdbool.h>
#include <stddef.h>

#include "engine/vocabulary/kinds_by_name.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The conversion targets in menu order; the first four match the first four source kinds. */
typedef enum {
    ExportTargetJpeg,
    ExportTargetPng,
    ExportTargetHeic,
    ExportTargetWebp,
    ExportTargetApng,
    ExportTargetMp4,
    ExportTargetM4a,
    ExportTargetCount,
} ExportTarget;

/* One selected item as the menu sees it. */
typedef struct {
    bool isFile;      /* a local file: its scheme is "file" and it has a path */
    bool isFolder;    /* the file manager says it is a folder */
    const char* name; /* the last component of its path */
} SelectedItem;

/* The engine's entry for a file name, by its extension lower-cased by ASCII rules; none when the
 * engine does not know the extension. */
const KindByName* kindOfName(const char* name);
/* The conversion kind of a file name. */
SourceKind sourceKindOfName(const char* name);

/* Some local file of the selection is a folder (whose files the engine looks through), or a file
 * the engine may compress: every name but one whose extension is of a kind it never compresses. */
bool canCompress(const SelectedItem* items, size_t count);

/* The submenu title of a target, and the export key of its request. */
const char* exportTargetTitle(ExportTarget target);
const char* exportTargetKey(ExportTarget target);
/* The export key of an audio extraction. */
extern const char extractAudioKey[];

/* The targets offered for the selection, in menu order, into targets; returns their number. */
size_t exportTargets(const SelectedItem* items, size_t count, ExportTarget targets[ExportTargetCount]);
bool exportTargetOffered(const SelectedItem* items, size_t count, ExportTarget target);

/* Every item a file, not a folder, of kind mp4Video or videoRemuxable. */
bool canExtractAudio(const SelectedItem* items, size_t count);

#ifdef __cplusplus
}
#endif
