#pragma once

// A strict walk over the image file directories of a classic TIFF file: how many images it holds,
// which tags each uses, and whether the strip and tile data it points to lie inside the file. It
// reads only the directory entries and the strip and tile tables, never image data.

#include <cstdint>
#include <exception>
#include <set>
#include <span>
#include <vector>

namespace zorvane {

class TIFFDirectory {
public:
    TIFFDirectory() = delete;

    class Failure : public std::exception {
    public:
        // malformed: the bytes break the structure or the limits; unsupported: not classic TIFF.
        enum Value : std::uint8_t { malformed, unsupported };

        Failure(Value v) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override {
            return value == malformed ? "malformed TIFF structure" : "unsupported TIFF variant";
        }

        Value value;
    };

    using TagSet = std::set<std::uint16_t>;

    static constexpr std::size_t maximumDirectories = 4096;
    static constexpr std::uint32_t maximumValuesPerTag = 16'777'216;

    // One tag set per directory, in chain order. Checks for cancellation before each directory.
    // Throws Failure.
    static std::vector<TagSet> read(std::span<const std::uint8_t> bytes);

    // The tags a file may use to be rewritten or converted.
    static const TagSet& acceptedTags();
    // True when every set lies inside acceptedTags (an empty list too).
    static bool usesOnlyAcceptedTags(const std::vector<TagSet>& directories);
};

}  // namespace zorvane
