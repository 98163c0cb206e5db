/*
 * Decides what the file manager's menu offers for a selection, using only the items' names.
 * kindOfName reduces a name to its last extension, lower-cased, and looks it up in the engine's
 * kindByName table. canCompress, exportTargets and canExtractAudio all build on that lookup. The
 * last two first fold the selection into a bit set of source kinds through kindsOf, and reject the
 * whole selection if any item is a folder, not a local file, or of no known kind.
 */
#include "file-manager-extension/classification.h"

#include <string.h>

const char extractAudioKey[] = "extractAudio";

/* Indexed by ExportTarget, so its rows must stay in the enum's order. */
static const struct {
    const char* title;
    const char* key;
} targetNames[ExportTargetCount] = {
    {"JPEG", "exportJPEG"}, {"PNG", "exportPNG"}, {"HEIC", "exportHEIC"}, {"WebP", "exportWebP"},
    {"APNG", "exportAPNG"}, {"MP4", "exportMP4"}, {"M4A", "exportM4A"},
};

const KindByName* kindOfName(const char* name) {
    if (!name) return NULL;
    const char* dot = strrchr(name, '.');
    /* A leading dot marks a hidden name, not an extension. */
    if (!dot || dot == name || strchr(dot, '/')) return NULL;
    char lowered[8];
    const size_t length = strlen(dot + 1);
    /* Extensions of 1 to 7 characters fit with their terminator. Longer or empty ones are treated
       as unknown rather than truncated. */
    if (length == 0 || length >= sizeof lowered) return NULL;
    /* The `<=` bound also copies the terminating NUL. For "photo.JPG", length is 3 and lowered
       becomes "jpg\0". */
    for (size_t i = 0; i <= length; ++i) {
        const char c = dot[1 + i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    return kindByName(lowered);
}

SourceKind sourceKindOfName(const char* name) {
    const KindByName* kind = kindOfName(name);
    return kind ? kind->source : SourceKindNone;
}

bool canCompress(const SelectedItem* items, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        /* Items that are not local files never count toward compression. */
        if (!items[i].isFile) continue;
        /* A folder makes the answer true whatever else is selected. An empty selection returns
           false. */
        if (items[i].isFolder) return true;
        /* The engine tells a file's kind by its content: a name it does not know, or none at all,
         * may well hold a picture it compresses. */
        const KindByName* kind = kindOfName(items[i].name);
        if (!kind || kind->compressed) return true;
    }
    return false;
}

const char* exportTargetTitle(ExportTarget target) {
    return target >= 0 && target < ExportTargetCount ? targetNames[target].title : NULL;
}

const char* exportTargetKey(ExportTarget target) {
    return target >= 0 && target < ExportTargetCount ? targetNames[target].key : NULL;
}

/* The set of the items' kinds as bits; false when an item is no plain file with a kind. */
static bool kindsOf(const SelectedItem* items, size_t count, unsigned* kinds) {
    *kinds = 0;
    if (count == 0) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!items[i].isFile || items[i].isFolder) return false;
        const SourceKind kind = sourceKindOfName(items[i].name);
        if (kind == SourceKindNone) return false;
        *kinds |= 1u << kind;
    }
    return true;
}

#define KIND(k) (1u << (k))

size_t exportTargets(const SelectedItem* items, size_t count, ExportTarget targets[ExportTargetCount]) {
    unsigned kinds;
    if (!kindsOf(items, count, &kinds)) return 0;
    size_t offered = 0;
    /* If Gif is bit n, KIND(Gif) - 1 sets bits 0 to n-1, so its complement keeps bit n and up.
       Every kind numbered from Gif onward counts as moving. */
    const unsigned moving = ~(KIND(SourceKindGif) - 1u);
    if (kinds & moving) {
        const unsigned remuxable = KIND(SourceKindVideoRemuxable) | KIND(SourceKindVideoToMp4);
        /* Mixing a moving kind with anything outside the matching group below leaves no target at
           all. For example, a.gif with b.png offers nothing. */
        if (kinds == KIND(SourceKindGif)) {
            targets[offered++] = ExportTargetApng;
            targets[offered++] = ExportTargetWebp;
            targets[offered++] = ExportTargetMp4;
        } else if ((kinds & ~remuxable) == 0) {
            targets[offered++] = ExportTargetMp4;
        } else if (kinds == KIND(SourceKindAudioConvertible)) {
            targets[offered++] = ExportTargetM4a;
        }
        return offered;
    }
    /* Still images: every still target but the kinds already there. */
    for (int target = ExportTargetJpeg; target <= ExportTargetWebp; ++target) {
        if (!(kinds & KIND(target))) targets[offered++] = (ExportTarget)target;
    }
    return offered;
}

bool exportTargetOffered(const SelectedItem* items, size_t count, ExportTarget target) {
    /* The array is sized to the enum's count, the most exportTargets can write. It writes at most
       four. */
    ExportTarget targets[ExportTargetCount];
    const size_t offered = exportTargets(items, count, targets);
    for (size_t i = 0; i < offered; ++i) {
        if (targets[i] == target) return true;
    }
    return false;
}

bool canExtractAudio(const SelectedItem* items, size_t count) {
    unsigned kinds;
    if (!kindsOf(items, count, &kinds)) return false;
    /* Every item must be an MP4 video or a remuxable video. One other kind, such as the one webm
       maps to, turns extraction off. */
    return (kinds & ~(KIND(SourceKindMp4Video) | KIND(SourceKindVideoRemuxable))) == 0;
}
