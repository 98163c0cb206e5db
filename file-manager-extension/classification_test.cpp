// The menu's rules for selections: which conversions and whether audio extraction are offered.

#include "file-manager-extension/classification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A selection written as names; a trailing "/" marks a folder, a leading "!" an item that is not
// a local file.
std::vector<SelectedItem> selection(const std::vector<const char*>& names) {
    std::vector<SelectedItem> items;
    for (const char* name : names) {
        const std::string text = name;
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
    const size_t count = exportTargets(items.data(), items.size(), targets);
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? " " : "") + std::string(exportTargetTitle(targets[i]));
    return text;
}

bool extracts(const std::vector<const char*>& names) {
    const auto items = selection(names);
    return canExtractAudio(items.data(), items.size());
}

struct Case {
    std::vector<const char*> names;
    const char* targets;
    bool extractsAudio;
};

TEST(Classification, TargetsAndAudioExtractionBySelection) {
    const Case cases[] = {
        {{"photos/"}, "", false},
        {{"photos/", "a.jpg"}, "", false},
        {{"a.jpg"}, "PNG HEIC WebP", false},
        {{"a.jpeg", "b.png"}, "HEIC WebP", false},
        {{"photo.JPG"}, "PNG HEIC WebP", false},
        {{"a.jpe", "b.HeIf"}, "PNG WebP", false},
        {{"a.webp"}, "JPEG PNG HEIC", false},
        {{"a.tif"}, "JPEG PNG HEIC WebP", false},
        {{"a.avif"}, "JPEG PNG HEIC WebP", false},
        {{"a.dng", "b.cr2", "c.NEF", "d.psd", "e.jxl"}, "JPEG PNG HEIC WebP", false},
        {{"a.gif"}, "APNG WebP MP4", false},
        {{"a.gif", "b.gif"}, "APNG WebP MP4", false},
        {{"a.gif", "b.png"}, "", false},
        {{"a.mov", "b.m4v", "c.webm", "d.mkv"}, "MP4", false},
        {{"a.webm"}, "MP4", false},
        {{"a.mov"}, "MP4", true},
        {{"a.mov", "b.m4v"}, "MP4", true},
        {{"a.mp4"}, "", true},
        {{"a.mp4", "b.mov"}, "", true},
        {{"a.mp4", "b.webm"}, "", false},
        {{"a.wav", "b.aiff", "c.flac", "d.aif", "e.aifc"}, "M4A", false},
        {{"a.flac", "b.mp4"}, "", false},
        {{"a.wav", "b.mov"}, "", false},
        {{"a.jpg", "notes.txt"}, "", false},
        {{"a.mp4", "README"}, "", false},
        {{"a.png", ".png"}, "", false},
        {{"a.mp4", "!b.mp4"}, "", false},
        {{}, "", false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const char* name : c.names) label += std::string(name) + " ";
        EXPECT_EQ(titles(c.names), c.targets) << label;
        EXPECT_EQ(extracts(c.names), c.extractsAudio) << label;
    }
}

TEST(Classification, KindsFollowTheLowerCasedExtensionOnly) {
    EXPECT_EQ(sourceKindOfName("x.PNG"), SourceKindPng);
    EXPECT_EQ(sourceKindOfName("archive.tar.gz"), SourceKindNone);
    EXPECT_EQ(sourceKindOfName("a.png.mov"), SourceKindVideoRemuxable);
    EXPECT_EQ(sourceKindOfName("png"), SourceKindNone);
    EXPECT_EQ(sourceKindOfName("a."), SourceKindNone);
    EXPECT_EQ(sourceKindOfName("a.jpegxl-long-extension"), SourceKindNone);
    EXPECT_EQ(sourceKindOfName(nullptr), SourceKindNone);
    EXPECT_STREQ(exportTargetKey(ExportTargetWebp), "exportWebP");
    EXPECT_EQ(exportTargetKey(ExportTargetCount), nullptr);
}

}  // namespace
