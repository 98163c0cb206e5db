#pragma once

// Turns what a user dropped or opened (files, folders, packages) into the flat list of files a
// batch works on, and counts the cloud placeholders among them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvane {

// What a collection found.
struct DropContents {
    std::vector<std::filesystem::path> files;       // without duplicates, in drop order
    int expandedFolders = 0;                        // dropped plain folders that were walked
    std::vector<std::filesystem::path> cloudFiles;  // the placeholders among files, in their order
    std::int64_t cloudBytes = 0;                    // the sum of their sizes

    bool operator==(const DropContents&) const = default;
};

struct FileCollector {
    enum class Mode : std::uint8_t { compress, convert };

    // Blocking; meant for a background task. Stops early with what it has gathered when the
    // calling task is cancelled. Never fails: an item that cannot be judged is left out, a
    // dropped item that is no folder is kept as it is.
    static DropContents collect(const std::vector<std::filesystem::path>& urls, Mode mode);

    // The files of one dropped folder that the mode can use, sorted with sortByPath. Hidden items
    // and package contents are never visited, links are never followed.
    static std::vector<std::filesystem::path> enumerateFolder(const std::filesystem::path& folder, Mode mode);

    // Stable, in the file manager's order of whole paths.
    static void sortByPath(std::vector<std::filesystem::path>& urls);

    // The path with its symbolic links resolved, normalised: equal keys name the same file.
    static std::string collectionKey(const std::filesystem::path& url);
    // The keys of many files, in order, each as collectionKey gives it; the folders they share are
    // resolved once.
    static std::vector<std::string> collectionKeys(const std::vector<std::filesystem::path>& urls);
};

}  // namespace zorvane
