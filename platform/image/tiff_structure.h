#pragma once

// Classic TIFF directories read and written entry by entry, values kept exactly as stored (libtiff
// turns rationals into floats and knows nothing of private tags). Internal to the image layer.

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/image_properties.h"

namespace platform::image::detail {

namespace tiffTags {
inline constexpr std::uint16_t compression = 259;
inline constexpr std::uint16_t stripOffsets = 273;
inline constexpr std::uint16_t rowsPerStrip = 278;
inline constexpr std::uint16_t stripByteCounts = 279;
inline constexpr std::uint16_t xResolution = 282;
inline constexpr std::uint16_t yResolution = 283;
inline constexpr std::uint16_t resolutionUnit = 296;
inline constexpr std::uint16_t tileWidth = 322;
inline constexpr std::uint16_t tileLength = 323;
inline constexpr std::uint16_t tileOffsets = 324;
inline constexpr std::uint16_t tileByteCounts = 325;
inline constexpr std::uint16_t exifDirectory = 34665;
inline constexpr std::uint16_t gpsDirectory = 34853;
}  // namespace tiffTags

// What libtiff reads from (a byte source) or writes to (a growing buffer), with the handle's own
// error flag: library messages go nowhere else.
struct TIFFStream {
    std::shared_ptr<const ByteSource> source;
    std::vector<std::uint8_t>* sink = nullptr;
    std::uint64_t position = 0;
    bool failed = false;
};

struct TIFFCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TIFFHandle = std::unique_ptr<TIFF, TIFFCloser>;

// Opens a libtiff handle on the stream ("r" reads the source; "wb" or "wl" write the sink) with
// the stream's error handlers; libtiff may allocate at most maximumAllocation bytes at once.
TIFFHandle openTIFFStream(TIFFStream& stream, const char* mode, std::uint64_t maximumAllocation);

// The bytes of one element of a field type (a rational counts as two 4-byte elements, so this
// is 4 for it and the count doubles); 0 for a type this code does not know.
int tiffElementSize(std::uint16_t type);
// The value bytes of count elements of a type, or none when unknown or over 4 GiB.
std::optional<std::uint64_t> tiffValueLength(std::uint16_t type, std::uint64_t count);

// The entries of the classic TIFF directory at offset, values made big-endian. budget is the
// value bytes still allowed to be read for this file; each read takes from it. None when the
// directory or a value lies outside the data, a type is unknown, or the budget runs out.
std::optional<TIFFDictionary> readTIFFDictionary(const ByteSource& source, bool bigEndian,
                                                 std::uint64_t offset, std::uint64_t& budget);

// The first unsigned integer of a field (BYTE, SHORT, LONG), if it has one.
std::optional<std::uint32_t> tiffFieldUnsigned(const TIFFField& field, std::uint32_t index = 0);

// A TIFF file built in memory: header, directories with their values, and data blocks.
class TIFFWriter {
public:
    explicit TIFFWriter(bool bigEndian);

    std::uint64_t size() const { return bytes_.size(); }
    // Appends bytes at a word boundary; returns their offset.
    std::uint64_t appendData(std::span<const std::uint8_t> data);
    // Appends a directory of the entries (in tag order), their long values after it; returns its
    // offset.
    std::uint64_t appendDirectory(const TIFFDictionary& entries);
    // Points the header, or the directory at directoryOffset, at the next directory.
    void linkFirst(std::uint64_t directoryOffset);
    void link(std::uint64_t directoryOffset, std::uint64_t nextOffset);
    // The file; none when it grew past what 32-bit offsets reach.
    std::optional<std::vector<std::uint8_t>> finish();

    // A field of LONG values in this writer's terms (big-endian elements).
    static TIFFField longs(std::span<const std::uint64_t> values);

private:
    void put(std::uint64_t at, std::uint64_t value, int width);
    void putElements(std::uint64_t at, const TIFFField& field);
    bool bigEndian_;
    bool overflow_ = false;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace platform::image::detail
