/*
 * Reads the first IFD of a TIFF-structured Exif block for the orientation and the X and Y
 * resolutions, turning per-centimetre resolutions into dots per inch. TIFFReader takes the byte
 * order from the header and then serves bounds-checked unsigned reads in that order. summarizeExif
 * walks the 12-byte entries with it, and a truncated or malformed entry just leaves its field
 * unset.
 */
#include <cmath>

#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

class TIFFReader {
public:
    explicit TIFFReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool begin() {
        if (bytes_.size() < 8) return false;
        if (bytes_[0] == 'I' && bytes_[1] == 'I') {
            little_ = true;
        } else if (!(bytes_[0] == 'M' && bytes_[1] == 'M')) {
            return false;
        }
        std::uint64_t magic = 0;
        return read(2, 2, magic) && magic == 42;
    }
    // Bytes are assembled most significant first, with the index mirrored for little-endian order,
    // so bytes 2A 00 at offset 2 read as 42. Returns false, with value untouched, when the read
    // would pass the end.
    bool read(std::uint64_t offset, int size, std::uint64_t& value) const {
        if (offset + static_cast<std::uint64_t>(size) > bytes_.size()) return false;
        value = 0;
        for (int i = 0; i < size; ++i) {
            const std::uint64_t byte =
                bytes_[offset + static_cast<std::uint64_t>(little_ ? size - 1 - i : i)];
            value = (value << 8) | byte;
        }
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    bool little_ = false;
};

}  // namespace

ExifSummary summarizeExif(std::span<const std::uint8_t> tiff) {
    ExifSummary summary;
    TIFFReader reader(tiff);
    std::uint64_t ifd = 0, count = 0;
    // An unreadable header, IFD offset or entry count gives an empty summary.
    if (!reader.begin() || !reader.read(4, 4, ifd) || !reader.read(ifd, 2, count)) return summary;
    std::optional<double> x, y;
    // With no unit tag the unit is inches (2); 3 means centimetres, and any other unit gives no
    // resolution.
    std::uint64_t unit = 2;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each entry is 12 bytes after the 2-byte count: tag, type, value count, then a 4-byte
        // field holding a short value directly or the offset of a rational.
        const std::uint64_t entry = ifd + 2 + 12 * i;
        std::uint64_t tag = 0, type = 0, values = 0;
        if (!reader.read(entry, 2, tag) || !reader.read(entry + 2, 2, type) ||
            !reader.read(entry + 4, 4, values)) {
            break;
        }
        if (values == 0) continue;
        if ((tag == 0x0112 || tag == 0x0128) && type == 3) {
            std::uint64_t value = 0;
            if (!reader.read(entry + 8, 2, value)) continue;
            if (tag == 0x0128) {
                unit = value;
            } else {
                // As stored: a value outside 1...8 is the caller's to refuse.
                summary.orientation = static_cast<int>(value);
            }
        } else if ((tag == 0x011A || tag == 0x011B) && type == 5) {
            std::uint64_t at = 0, numerator = 0, denominator = 0;
            // A zero numerator or denominator drops the value instead of giving zero or infinite
            // dots.
            if (!reader.read(entry + 8, 4, at) || !reader.read(at, 4, numerator) ||
                !reader.read(at + 4, 4, denominator) || denominator == 0 || numerator == 0) {
                continue;
            }
            (tag == 0x011A ? x : y) = static_cast<double>(numerator) / static_cast<double>(denominator);
        }
    }
    if (unit == 2 || unit == 3) {
        const double perInch = unit == 2 ? 1.0 : 2.54;
        if (x) summary.dpiWidth = unit == 2 ? *x : dotsPerInch(*x, perInch);
        if (y) summary.dpiHeight = unit == 2 ? *y : dotsPerInch(*y, perInch);
    }
    return summary;
}

// Keeps the rounded value only when it maps back to the same density: 118 per cm gives 299.72,
// which rounds to 300, and 300/2.54 rounds back to 118, so the result is 300. 28.35 per cm gives
// 72.009, which is returned unrounded.
double dotsPerInch(double density, double unitsPerInch) {
    const double dpi = density * unitsPerInch;
    const double whole = std::round(dpi);
    if (whole > 0 && std::round(whole / unitsPerInch) == density) return whole;
    return dpi;
}

}  // namespace platform::image::detail
