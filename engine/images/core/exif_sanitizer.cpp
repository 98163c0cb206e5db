#include "engine/images/core/exif_sanitizer.h"

#include <algorithm>
#include <cstring>

#include "engine/formats/images/png_error.h"

namespace zorvane {

namespace {

constexpr std::uint8_t exifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::size_t maximumEntries = 512;
constexpr std::uint64_t maximumCount = 0x100000;

constexpr std::array<std::uint16_t, 7> captureIFD0Tags{0x010F, 0x0110, 0x0112, 0x011A,
                                                       0x011B, 0x0128, 0x0132};
constexpr std::array<std::uint16_t, 27> captureExifTags{
    0x829A, 0x829D, 0x8822, 0x8827, 0x9000, 0x9003, 0x9004, 0x9010, 0x9011,
    0x9012, 0x9201, 0x9202, 0x9203, 0x9204, 0x9205, 0x9206, 0x9207, 0x9208,
    0x9209, 0x920A, 0x9290, 0x9291, 0x9292, 0xA001, 0xA402, 0xA403, 0xA405};
constexpr std::uint16_t exifPointerTag = 0x8769;

int typeSize(std::uint64_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

// One directory entry: where its value lies in the block; the bytes are copied only if kept.
struct Field {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint64_t valueOffset;
    std::uint64_t valueLength;
};

class Structure {
public:
    explicit Structure(std::span<const std::uint8_t> tiff) : tiff_(tiff) {
        if (tiff.size() < 8) throw PNGError::malformed();
        if (tiff[0] == 'I' && tiff[1] == 'I') {
            little_ = true;
        } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
            throw PNGError::malformed();
        }
        if (readUnsigned(2, 2) != 42) throw PNGError::malformed();
    }

    std::uint64_t readUnsigned(std::uint64_t offset, int size) const {
        if (offset > tiff_.size() || tiff_.size() - offset < static_cast<std::uint64_t>(size)) {
            throw PNGError::malformed();
        }
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            value = (value << 8) | tiff_[offset + static_cast<std::uint64_t>(little_ ? size - 1 - i : i)];
        }
        return value;
    }

    void encodeUnsigned(std::vector<std::uint8_t>& out, std::uint64_t value, int size) const {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (little_ ? i : size - 1 - i);
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }

    // Every entry of the directory at offset, with its value checked to lie inside the block.
    std::vector<Field> readDirectory(std::uint64_t offset) const {
        const std::uint64_t n = readUnsigned(offset, 2);
        if (n > maximumEntries || offset + 2 + 12 * n + 4 > tiff_.size()) throw PNGError::malformed();
        std::vector<Field> fields;
        fields.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t e = offset + 2 + 12 * i;
            const std::uint64_t type = readUnsigned(e + 2, 2);
            const int size = typeSize(type);
            if (size == 0) throw PNGError::malformed();
            const std::uint64_t count = readUnsigned(e + 4, 4);
            if (count > maximumCount) throw PNGError::malformed();
            const std::uint64_t length = count * static_cast<std::uint64_t>(size);
            const std::uint64_t at = length <= 4 ? e + 8 : readUnsigned(e + 8, 4);
            if (at > tiff_.size() || tiff_.size() - at < length) throw PNGError::malformed();
            fields.push_back({static_cast<std::uint16_t>(readUnsigned(e, 2)),
                              static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(count), at,
                              length});
        }
        return fields;
    }

    // The entries, then 4 zero bytes; long values go to the value area at the cursor.
    void writeDirectory(const std::vector<Field>& fields, std::vector<std::uint8_t>& out,
                        std::vector<std::uint8_t>& values, std::uint64_t& cursor,
                        const std::vector<std::uint8_t>& pointerValue) const {
        encodeUnsigned(out, fields.size(), 2);
        for (const Field& field : fields) {
            encodeUnsigned(out, field.tag, 2);
            encodeUnsigned(out, field.type, 2);
            encodeUnsigned(out, field.count, 4);
            const std::uint8_t* value = field.tag == exifPointerTag && field.valueLength == 0
                                            ? pointerValue.data()
                                            : tiff_.data() + field.valueOffset;
            const std::uint64_t length =
                field.tag == exifPointerTag && field.valueLength == 0 ? 4 : field.valueLength;
            if (length > 4) {
                encodeUnsigned(out, cursor, 4);
                values.insert(values.end(), value, value + length);
                cursor += length;
                if (cursor % 2 == 1) {
                    values.push_back(0);
                    ++cursor;
                }
            } else {
                out.insert(out.end(), value, value + length);
                out.insert(out.end(), 4 - length, 0);
            }
        }
        out.insert(out.end(), 4, 0);
    }

    std::span<const std::uint8_t> bytes() const { return tiff_; }

private:
    std::span<const std::uint8_t> tiff_;
    bool little_ = false;
};

template <std::size_t N>
bool listed(const std::array<std::uint16_t, N>& tags, std::uint16_t tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace

std::vector<std::uint8_t> ExifSanitizer::sanitize(std::span<const std::uint8_t> block, bool keepCaptureInfo,
                                                  bool keepLocation, bool keepAncillary) {
    if (keepLocation && keepAncillary) return {block.begin(), block.end()};
    const bool prefixed = block.size() >= 6 && std::equal(exifHeader, exifHeader + 6, block.begin());
    const Structure tiff(prefixed ? block.subspan(6) : block);

    const std::vector<Field> ifd0 = tiff.readDirectory(tiff.readUnsigned(4, 4));
    std::vector<Field> kept;
    for (const Field& field : ifd0) {
        const bool keep = keepCaptureInfo ? listed(captureIFD0Tags, field.tag) : field.tag == 0x0112;
        if (keep) kept.push_back(field);
    }
    std::vector<Field> exif;
    if (keepCaptureInfo) {
        const auto pointer =
            std::find_if(ifd0.begin(), ifd0.end(), [](const Field& f) { return f.tag == exifPointerTag; });
        if (pointer != ifd0.end() && pointer->type == 4 && pointer->count == 1) {
            for (const Field& field : tiff.readDirectory(tiff.readUnsigned(pointer->valueOffset, 4))) {
                if (listed(captureExifTags, field.tag)) exif.push_back(field);
            }
        }
    }
    // Entries may share one value; copied once per entry, kept values could multiply the block.
    std::uint64_t keptBytes = 0;
    for (const auto* list : {&kept, &exif}) {
        for (const Field& field : *list) keptBytes += field.valueLength;
    }
    if (keptBytes > tiff.bytes().size()) throw PNGError::malformed();

    if (!exif.empty()) kept.push_back({exifPointerTag, 4, 1, 0, 0});
    std::stable_sort(kept.begin(), kept.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    const std::uint64_t n = kept.size();
    const std::uint64_t m = exif.size();
    std::uint64_t cursor = 14 + 12 * n + (m > 0 ? 6 + 12 * m : 0);

    std::vector<std::uint8_t> out;
    if (prefixed) out.insert(out.end(), exifHeader, exifHeader + 6);
    out.insert(out.end(), tiff.bytes().begin(), tiff.bytes().begin() + 4);
    tiff.encodeUnsigned(out, 8, 4);
    std::vector<std::uint8_t> pointerValue;
    tiff.encodeUnsigned(pointerValue, 14 + 12 * n, 4);
    std::vector<std::uint8_t> values;
    tiff.writeDirectory(kept, out, values, cursor, pointerValue);
    if (m > 0) tiff.writeDirectory(exif, out, values, cursor, pointerValue);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

std::array<std::uint8_t, 26> orientationExifBlock(int orientation) {
    return {0x49,
            0x49,
            0x2A,
            0x00,
            0x08,
            0x00,
            0x00,
            0x00,
            0x01,
            0x00,
            0x12,
            0x01,
            0x03,
            0x00,
            0x01,
            0x00,
            0x00,
            0x00,
            static_cast<std::uint8_t>(orientation),
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00};
}

}  // namespace zorvane
