// The menu's rules for selections: which conversions and whether audio extraction are offered.

#include "file-manager-extension/classification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/vocabulary/export_format.h"
#include "engine/vocabulary/media_format.h"

namespace {

// A selection written as names; a trailing "/" marks a folder, a leading "!" an item that is not
// a local file.
std::vector<SelectedItem> selection(const std::vector<const char*>& names) {
    // Each item's name points into the caller's strings, so those strings must outlive the items.
    // The "!" and "/" markers stay in the name.
    std::vector<SelectedItem> items;
    for (const char* name : names) {
        const std::string text = name;
        // Items start as plain local files; the markers below clear isFile or set isFolder.
        SelectedItem item{true, false, name};
        if (text.starts_with("!")) item.isFile = false;
        if (text.ends_with("/")) item.isFolder = true;
        items.push_back(item);
    }
    return items;
}

std::string titles(const std::vector<const char*>& names) {
    const auto items = selection(names);
    ExportTarget targets[ExportTargetCount];
    // exportTargets writes into a buffer sized to the most targets there can be, and returns how
    // many it wrote.
    const size_t count = exportTargets(items.data(), items.size(), targets);
    std::string text;
    // Titles are joined with single spaces, so an empty selection of targets compares equal to "".
    for (size_t i = 0; i < count; ++i) text += (i ? " " : "") + std::string(exportTargetTitle(targets[i]));
    return text;
}

bool extracts(const std::vector<const char*>& names) {
    const auto items = selection(names);
    return canExtractAudio(items.data(), items.size());
}

bool compresses(const std::vector<const char*>& names) {
    const auto items = selection(names);
    return canCompress(items.data(), items.size());
}

// One row of the table: the names, whether compression is offered, the expected titles in menu
// order, and whether audio extraction is offered.
struct Case {
    std::vector<const char*> names;
    bool compressesAny;
    const char* targets;
    bool extractsAudio;
};

TEST(Classification, CompressionTargetsAndAudioExtractionBySelection) {
    // An example row: {"a.gif", "b.png"} gives a moving kind mixed with a still one, so no target
    // is offered. The png still makes compression true.
    const Case cases[] = {
        {{"photos/"}, true, "", false},
        {{"photos/", "a.jpg"}, true, "", false},
        {{"a.jpg"}, true, "PNG HEIC WebP", false},
        {{"a.jpeg", "b.png"}, true, "HEIC WebP", false},
        {{"photo.JPG"}, true, "PNG HEIC WebP", false},
        {{"a.jpe", "b.HeIf"}, true, "PNG WebP", false},
        {{"a.webp"}, true, "JPEG PNG HEIC", false},
        {{"a.tif"}, true, "JPEG PNG HEIC WebP", false},
        {{"a.avif"}, false, "JPEG PNG HEIC WebP", false},
        {{"a.dng", "b.cr2", "c.NEF", "d.psd", "e.jxl"}, false, "JPEG PNG HEIC WebP", false},
        {{"a.gif"}, true, "APNG WebP MP4", false},
        {{"a.gif", "b.gif"}, true, "APNG WebP MP4", false},
        {{"a.gif", "b.png"}, true, "", false},
        {{"a.mov", "b.m4v", "c.webm", "d.mkv"}, true, "MP4", false},
        {{"a.webm"}, true, "MP4", false},
        {{"a.mkv"}, false, "MP4", false},
        {{"a.mov"}, true, "MP4", true},
        {{"a.mov", "b.m4v"}, true, "MP4", true},
        {{"a.mp4"}, true, "", true},
        {{"a.mp4", "b.mov"}, true, "", true},
        {{"a.mp4", "b.webm"}, true, "", false},
        {{"a.wav", "b.aiff", "c.flac", "d.aif", "e.aifc"}, false, "M4A", false},
        {{"a.FLAC"}, false, "M4A", false},
        {{"a.flac", "b.mp4"}, true, "", false},
        {{"a.wav", "b.mov"}, true, "", false},
        {{"a.pdf", "b.svg", "c.docx", "d.Pages", "e.key", "f.numbers", "g.m4a", "h.apng"}, true, "", false},
        {{"a.jpg", "notes.txt"}, true, "", false},
        // The engine reads what a file holds: a name of no known kind, or without an extension,
        // may hold a picture it compresses. Only known kinds it never compresses go without.
        {{"photo"}, true, "", false},
        {{"photo.jfif"}, true, "", false},
        {{"scan.dat"}, true, "", false},
        {{"song.flac"}, false, "M4A", false},
        {{"song.flac", "photo"}, true, "", false},
        {{"song.flac", "film.mkv", "raw.NEF"}, false, "", false},
        {{"song.flac", "scan.dat"}, true, "", false},
        {{"notes.txt", "README", ".png"}, true, "", false},
        {{"a.mp4", "README"}, true, "", false},
        {{"a.png", ".png"}, true, "", false},
        {{"a.mp4", "!b.mp4"}, true, "", false},
        {{"!b.mp4"}, false, "", false},
        {{"song.flac", "!photo"}, false, "", false},
        {{}, false, "", false},
    };
    for (const Case& c : cases) {
        std::string label;
        // The names are joined into a label so that a failing expectation shows which row broke.
        for (const char* name : c.names) label += std::string(name) + " ";
        EXPECT_EQ(compresses(c.names), c.compressesAny) << label;
        EXPECT_EQ(titles(c.names), c.targets) << label;
        EXPECT_EQ(extracts(c.names), c.extractsAudio) << label;
    }
}

// One file of each kind the engine knows by name gets from the menu what the engine does with a
// file it judges by its name: compression exactly for the kinds it compresses, and its targets.
TEST(Classification, OneFileOfEachKindIsOfferedWhatTheEngineDoesWithIt) {
    size_t count = 0;
    // kindsByName hands back the engine's whole table and its length; every extension in it is
    // checked.
    const KindByName* kinds = kindsByName(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        const std::string extension = kinds[i].extension;
        const std::string name = "file." + extension;
        // Compression must match exactly the engine's set of compressible extensions.
        EXPECT_EQ(compresses({name.c_str()}),
                  zorvane::MediaFormat::compressibleExtensions().count(extension) == 1)
            << name;
        std::string engineTargets;
        bool engineExtracts = false;
        // The engine's choices must come in the same order as the menu's targets, with label()
        // equal to each title. Its extractAudio choice is checked through extracts instead.
        for (const zorvane::ExportFormat format : zorvane::ExportFormat::choicesByExtension(extension)) {
            if (format == zorvane::ExportFormat::extractAudio) {
                engineExtracts = true;
                continue;
            }
            engineTargets += (engineTargets.empty() ? "" : " ") + std::string(format.label());
        }
        EXPECT_EQ(titles({name.c_str()}), engineTargets) << name;
        EXPECT_EQ(extracts({name.c_str()}), engineExtracts) << name;
    }
}

TEST(Classification, KindsFollowTheLowerCasedExtensionOnly) {
    EXPECT_EQ(sourceKindOfName("x.PNG"), SourceKindPng);
    // Only the last extension counts: "gz" is the part looked up, and it has no kind.
    EXPECT_EQ(sourceKindOfName("archive.tar.gz"), SourceKindNone);
    // "mov" decides the kind here, not the earlier "png".
    EXPECT_EQ(sourceKindOfName("a.png.mov"), SourceKindVideoRemuxable);
    EXPECT_EQ(sourceKindOfName("png"), SourceKindNone);
    EXPECT_EQ(sourceKindOfName("a."), SourceKindNone);
    // The extension is longer than seven characters, so it is rejected before any lookup.
    EXPECT_EQ(sourceKindOfName("a.jpegxl-long-extension"), SourceKindNone);
    EXPECT_EQ(sourceKindOfName(nullptr), SourceKindNone);
    EXPECT_STREQ(exportTargetKey(ExportTargetWebp), "exportWebP");
    // The count itself is out of range, so the key lookup yields a null pointer.
    EXPECT_EQ(exportTargetKey(ExportTargetCount), nullptr);
}

}  // namespace
