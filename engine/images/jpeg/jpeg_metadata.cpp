/*
 * Walks a JPEG's segment chain from the start-of-image marker up to the first scan or
 * end-of-image, skipping fill bytes and reading each segment's big-endian length.
 * stripJPEGMetadata copies that chain into a new buffer and decides, segment by segment, whether
 * to keep, rebuild or drop each one. From the first scan onwards it copies the file unchanged.
 * jpegExifIsReadable runs the same walk and only test-runs the Exif sanitiser.
 * jpegCarriesMoreThanFirstImage also follows entropy-coded data through every scan, to find the
 * first end-of-image and look at what follows it.
 */
#include "engine/images/jpeg/jpeg_metadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine/formats/images/png_error.h"
#include "engine/images/core/exif_sanitizer.h"
#include "engine/images/core/image_io_encoder.h"

namespace zorvane {

namespace {

// Marker codes are the byte after 0xFF: the APPn segments, the comment, start-of-scan and
// end-of-image, as in the JPEG standard.
constexpr std::uint8_t app0 = 0xE0;
constexpr std::uint8_t app1 = 0xE1;
constexpr std::uint8_t app2 = 0xE2;
constexpr std::uint8_t app13 = 0xED;
constexpr std::uint8_t comment = 0xFE;
constexpr std::uint8_t startOfScan = 0xDA;
constexpr std::uint8_t endOfImage = 0xD9;

// Thrown for any segment structure the walk cannot follow.
[[noreturn]] void unreadable() {
    throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::sourceUnreadable);
}

// Compares raw bytes, so a prefix holding a NUL still counts in full; a payload shorter than the
// prefix never matches.
bool startsWith(std::span<const std::uint8_t> payload, std::string_view prefix) {
    return payload.size() >= prefix.size() && std::memcmp(payload.data(), prefix.data(), prefix.size()) == 0;
}

// These markers have no length field: the walks step past the marker byte alone.
bool isStandalone(std::uint8_t marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

void appendSegment(std::vector<std::uint8_t>& out, std::uint8_t marker,
                   std::span<const std::uint8_t> payload) {
    // The length field counts its own two bytes: a 14-byte payload is written as FF, marker, 00
    // 10. A payload of 65,534 bytes or more cannot be described, so the rebuild fails.
    const std::size_t length = payload.size() + 2;
    if (length > 0xFFFF) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
    out.insert(out.end(),
               {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

std::vector<std::uint8_t> stripJPEGMetadata(bool keepCaptureInfo, bool keepLocation, bool keepAncillary,
                                            std::span<const std::uint8_t> bytes) {
    // With both kept there is nothing to remove, so the bytes are not checked at all;
    // keepCaptureInfo is then irrelevant.
    if (keepLocation && keepAncillary) return {bytes.begin(), bytes.end()};
    // At least one byte after the start-of-image is needed, or the loop below has nothing to read.
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8) unreadable();
    std::vector<std::uint8_t> out{0xFF, 0xD8};
    out.reserve(bytes.size());
    std::size_t i = 2;
    while (i < bytes.size()) {
        // The walk never enters entropy-coded data because it ends at the first scan, so each
        // position it reaches must begin a marker.
        if (bytes[i] != 0xFF) unreadable();
        std::size_t m = i;
        while (m < bytes.size() && bytes[m] == 0xFF) ++m;
        if (m == bytes.size()) unreadable();
        const std::uint8_t marker = bytes[m];
        if (marker == endOfImage || marker == startOfScan) {
            // The rest of the file is copied as it stands, including any fill bytes before this
            // marker. An end-of-image seen before any scan also ends the copy.
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
            return out;
        }
        if (isStandalone(marker)) {
            // Copied together with its fill bytes, because there is no length to read.
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                       bytes.begin() + static_cast<std::ptrdiff_t>(m + 1));
            i = m + 1;
            continue;
        }
        if (m + 3 > bytes.size()) unreadable();
        const std::size_t length = (std::size_t{bytes[m + 1]} << 8) | bytes[m + 2];
        // A length under 2 cannot cover its own field, and a segment must not run past the buffer.
        if (length < 2 || m + 1 + length > bytes.size()) unreadable();
        const auto payload = bytes.subspan(m + 3, length - 2);
        // The next position is fixed before choosing what to write, so every branch below only
        // decides what to append.
        i = m + 1 + length;
        // The rebuilt Exif block is written under the same marker; the sanitiser's own errors
        // propagate.
        if (marker == app1 && startsWith(payload, "Exif")) {
            appendSegment(out, marker,
                          ExifSanitizer::sanitize(payload, keepCaptureInfo, keepLocation, keepAncillary));
        } else if (marker == app1) {
            // Any other APP1 payload, such as an XMP packet, survives only when ancillary data is
            // kept.
            if (keepAncillary) appendSegment(out, marker, payload);
        } else if (keepAncillary) {
            // With ancillary data kept, every remaining segment is copied as it is.
            appendSegment(out, marker, payload);
        } else if (marker == app0 && startsWith(payload, "JFIF") && payload.size() >= 14) {
            std::array<std::uint8_t, 14> jfif{};
            std::copy_n(payload.begin(), 14, jfif.begin());
            jfif[12] = jfif[13] = 0;
            appendSegment(out, marker, jfif);
        } else if (marker != app13 && marker != comment) {
            appendSegment(out, marker, payload);
        }
    }
    // The file ended before any scan or end-of-image.
    unreadable();
}

bool jpegExifIsReadable(std::span<const std::uint8_t> bytes) {
    // A structure this walk cannot follow counts as readable; only a sanitiser refusal gives
    // false.
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return true;
    std::size_t i = 2;
    while (i < bytes.size()) {
        if (bytes[i] != 0xFF) return true;
        std::size_t m = i;
        while (m < bytes.size() && bytes[m] == 0xFF) ++m;
        if (m == bytes.size()) return true;
        const std::uint8_t marker = bytes[m];
        if (marker == endOfImage || marker == startOfScan) return true;
        if (isStandalone(marker)) {
            i = m + 1;
            continue;
        }
        if (m + 3 > bytes.size()) return true;
        const std::size_t length = (std::size_t{bytes[m + 1]} << 8) | bytes[m + 2];
        if (length < 2 || m + 1 + length > bytes.size()) return true;
        const auto payload = bytes.subspan(m + 3, length - 2);
        // The block is sanitised keeping capture information only, and the rebuilt bytes are
        // thrown away. Only PNGError means refusal; other exceptions leave this function.
        if (marker == app1 && startsWith(payload, "Exif")) {
            try {
                ExifSanitizer::sanitize(payload, true, false, false);
            } catch (const PNGError&) {
                return false;
            }
        }
        i = m + 1 + length;
    }
    return true;
}

// Unlike the other walks, this one continues through every scan, because it is the end-of-image
// after the entropy data that matters.
bool jpegCarriesMoreThanFirstImage(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 2;
    while (i < size) {
        if (data[i] != 0xFF) return false;
        std::size_t m = i;
        while (m < size && data[m] == 0xFF) ++m;
        if (m == size) return false;
        const std::uint8_t marker = data[m];
        if (marker == endOfImage) {
            // Only non-zero bytes after the first end-of-image count. For example, 300 zero bytes
            // give false, while ten zeros followed by a 1 give true.
            return std::any_of(data + m + 1, data + size, [](std::uint8_t b) { return b != 0; });
        }
        if (isStandalone(marker)) {
            i = m + 1;
            continue;
        }
        if (m + 3 > size) return false;
        const std::size_t length = (std::size_t{data[m + 1]} << 8) | data[m + 2];
        if (length < 2 || m + 1 + length > size) return false;
        // An MPF index is enough on its own, even if the file breaks further on.
        if (marker == app2 && startsWith(bytes.subspan(m + 3, length - 2), std::string_view("MPF\0", 4))) {
            return true;
        }
        i = m + 1 + length;
        // For a start-of-scan, i now points just past the scan header, at the entropy-coded data.
        if (marker != startOfScan) continue;
        // Entropy-coded data runs to the next marker that is neither a stuffed zero nor a restart.
        while (true) {
            // No further 0xFF means the data ends inside a scan, without an end-of-image.
            const auto* ff = static_cast<const std::uint8_t*>(std::memchr(data + i, 0xFF, size - i));
            if (!ff) return false;
            std::size_t at = static_cast<std::size_t>(ff - data);
            std::size_t next = at + 1;
            while (next < size && data[next] == 0xFF) ++next;
            if (next == size) return false;
            // FF 00 is a stuffed data byte, and FF D0 to FF D7 are restart markers: both belong to
            // the scan. For example, FF 00 resumes the search one byte after the 00.
            if (data[next] == 0x00 || (data[next] >= 0xD0 && data[next] <= 0xD7)) {
                i = next + 1;
                continue;
            }
            // Going back to the first 0xFF lets the outer loop read this marker with its fill
            // bytes: another scan in a progressive file, a table, or the end-of-image.
            i = at;
            break;
        }
    }
    return false;
}

}  // namespace zorvane
