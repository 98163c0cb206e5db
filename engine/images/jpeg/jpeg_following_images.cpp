/*
 * Finds where a JPEG's first image ends by walking its marker segments, reads the MPF index stored
 * in an APP2 segment before the first scan, and checks that only the images it lists (and zero
 * bytes) follow that end. It can also rebuild a file from a re-encoded first image: the stored
 * index is inserted, its offsets are rewritten, and the source's trailing bytes are appended
 * unchanged. walkFirstImage is shared by every entry point, and ByteOrder reads and writes index
 * values in the index's own byte order. attachJPEGFollowingImages takes the JPEGFollowingImages
 * that readJPEGFollowingImages produced from the same source, and jpegFollowingImagesMatch reads
 * both files again to compare them.
 */
#include "engine/images/jpeg/jpeg_following_images.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/images/core/image_io_encoder.h"

namespace zorvane {

namespace {

using ByteVector = std::vector<std::uint8_t>;

// Marker bytes that follow 0xFF in a JPEG: APP0, APP1, APP2, start of scan and end of image.
constexpr std::uint8_t app0Marker = 0xE0;
constexpr std::uint8_t app1Marker = 0xE1;
constexpr std::uint8_t app2Marker = 0xE2;
constexpr std::uint8_t sosMarker = 0xDA;
constexpr std::uint8_t eoiMarker = 0xD9;
// More entries than any camera writes.
constexpr std::size_t maximumMPFEntries = 256;
// Tags looked up among the fields of the index's first directory: the image count and the entry
// list.
constexpr std::uint16_t numberOfImagesTag = 0xB001;
constexpr std::uint16_t entriesTag = 0xB002;
// The size of one MP entry; the code reads an image's size at byte 4 of it and its offset at byte
// 8.
constexpr std::size_t mpfEntryBytes = 16;

using MarkedSegment = JPEGSegment;

// Built by walkFirstImage; a firstScan of 0 means no scan has been seen yet, since bytes 0 and 1
// always hold the start-of-image marker.
struct FirstImageWalk {
    // The segments with a length, in file order, up to the end of the first image.
    std::vector<MarkedSegment> segments;
    // Where the first scan's segment starts, and where the first image ends.
    std::size_t firstScan = 0;
    // One past the end-of-image marker byte.
    std::size_t end = 0;
};

// Marker 0x01 and the restart markers 0xD0 to 0xD7 carry no length, so the walk steps over them
// alone.
bool isStandaloneMarker(std::uint8_t marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// The length test keeps the four-byte comparison inside the segment's payload.
bool isMPF(std::span<const std::uint8_t> bytes, const MarkedSegment& segment) {
    return segment.marker == app2Marker && segment.end - segment.payload >= 4 &&
           std::memcmp(bytes.data() + segment.payload, "MPF\0", 4) == 0;
}

// The first image's segments and end; none when its structure does not read.
std::optional<FirstImageWalk> walkFirstImage(std::span<const std::uint8_t> bytes) {
    // Needs the start-of-image marker and room for one more marker; i then always points at the
    // first 0xFF of the next marker.
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    FirstImageWalk found;
    std::size_t i = 2;
    while (i < size) {
        // Any byte other than 0xFF between segments means the structure does not read.
        if (data[i] != 0xFF) return std::nullopt;
        std::size_t m = i;
        while (m < size && data[m] == 0xFF) ++m;
        // Fill bytes that run to the end of the input without a marker.
        if (m == size) return std::nullopt;
        const std::uint8_t marker = data[m];
        if (marker == eoiMarker) {
            // An end-of-image marker before any scan does not close an image.
            if (found.firstScan == 0) return std::nullopt;
            found.end = m + 1;
            return found;
        }
        if (isStandaloneMarker(marker)) {
            i = m + 1;
            continue;
        }
        if (m + 3 > size) return std::nullopt;
        // The big-endian length counts its own two bytes but not the marker, so a marker at 10
        // with length 16 gives a payload at 13 and an end at 27.
        const std::size_t length = (std::size_t{data[m + 1]} << 8) | data[m + 2];
        // A length under 2 cannot even hold itself.
        if (length < 2 || m + 1 + length > size) return std::nullopt;
        found.segments.push_back({i, marker, m + 3, m + 1 + length});
        i = m + 1 + length;
        if (marker != sosMarker) continue;
        // Only the first scan is recorded; later scans of a progressive image are walked the same
        // way.
        if (found.firstScan == 0) found.firstScan = found.segments.back().start;
        // Entropy-coded data runs to the next marker that is neither a stuffed zero nor a restart.
        while (true) {
            // Entropy-coded data is searched for the next 0xFF.
            const auto* ff = static_cast<const std::uint8_t*>(std::memchr(data + i, 0xFF, size - i));
            if (!ff) return std::nullopt;
            const std::size_t at = static_cast<std::size_t>(ff - data);
            std::size_t next = at + 1;
            while (next < size && data[next] == 0xFF) ++next;
            if (next == size) return std::nullopt;
            // 0xFF00 is a stuffed zero and 0xFFD0 to 0xFFD7 are restarts; both belong to the scan,
            // so the search goes on after them.
            if (data[next] == 0x00 || (data[next] >= 0xD0 && data[next] <= 0xD7)) {
                i = next + 1;
                continue;
            }
            // i goes back to the 0xFF so that the outer loop reads this marker, with its fill
            // bytes, as the next segment.
            i = at;
            break;
        }
    }
    // The input ended before an end-of-image marker.
    return std::nullopt;
}

// Reads and writes values in the index's byte order; for bytes 12 34, a two-byte read gives 0x1234
// big-endian and 0x3412 little-endian.
class ByteOrder {
public:
    explicit ByteOrder(bool little) : little_(little) {}
    // size is 1 to 4; callers keep at + size within bytes.
    std::uint32_t read(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) const {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < size; ++k) {
            const std::uint32_t byte = bytes[at + k];
            value |= little_ ? byte << (8 * k) : byte << (8 * (size - 1 - k));
        }
        return value;
    }
    void write32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) const {
        for (std::size_t k = 0; k < 4; ++k)
            bytes[at + k] = static_cast<std::uint8_t>(value >> (8 * (little_ ? k : 3 - k)));
    }

private:
    bool little_;
};

[[noreturn]] void failWith(ImageIOEncoder::Failure::Value value) {
    throw ImageIOEncoder::Failure(value);
}

}  // namespace

// Segments are in file order, so removing every one from the first scan onward leaves exactly the
// header segments.
std::optional<std::vector<JPEGSegment>> jpegHeaderSegments(std::span<const std::uint8_t> bytes) {
    auto first = walkFirstImage(bytes);
    if (!first) return std::nullopt;
    std::erase_if(first->segments,
                  [&](const JPEGSegment& segment) { return segment.start >= first->firstScan; });
    return std::move(first->segments);
}

std::optional<JPEGFollowingImages> readJPEGFollowingImages(std::span<const std::uint8_t> bytes) {
    const auto first = walkFirstImage(bytes);
    if (!first) return std::nullopt;
    const MarkedSegment* mpf = nullptr;
    for (const auto& segment : first->segments) {
        if (!isMPF(bytes, segment)) continue;
        // One index, among the segments before the first scan.
        if (mpf || segment.start >= first->firstScan) return std::nullopt;
        mpf = &segment;
    }
    if (!mpf) return std::nullopt;
    JPEGFollowingImages following;
    following.firstImageEnd = first->end;
    // The payload is copied, so the result does not depend on bytes staying alive.
    following.index.assign(bytes.begin() + static_cast<std::ptrdiff_t>(mpf->payload),
                           bytes.begin() + static_cast<std::ptrdiff_t>(mpf->end));

    // The index is a TIFF structure after "MPF\0"; its offsets count from its header.
    const std::span<const std::uint8_t> tiff = std::span(following.index).subspan(4);
    // MP entry offsets count from this file position, the TIFF header just after "MPF\0".
    const std::size_t base = mpf->payload + 4;
    // A TIFF header is the byte-order mark, 42 and a four-byte offset to the first directory.
    if (tiff.size() < 8) return std::nullopt;
    if (std::memcmp(tiff.data(), "II*\0", 4) == 0) {
        following.littleEndian = true;
    } else if (std::memcmp(tiff.data(), "MM\0*", 4) != 0) {
        return std::nullopt;
    }
    const ByteOrder order(following.littleEndian);
    // Directory offsets are relative to the TIFF header.
    const std::size_t directory = order.read(tiff, 4, 4);
    // Leaves room for the directory's two-byte field count.
    if (directory > tiff.size() || tiff.size() - directory < 2) return std::nullopt;
    const std::size_t fields = order.read(tiff, directory, 2);
    // Each field is 12 bytes; dividing the room avoids overflowing fields * 12.
    if ((tiff.size() - directory - 2) / 12 < fields) return std::nullopt;
    std::optional<std::uint32_t> declared;
    std::optional<std::pair<std::size_t, std::size_t>> entries;  // where, how many
    for (std::size_t f = 0; f < fields; ++f) {
        const std::size_t at = directory + 2 + 12 * f;
        // A field holds tag, type, count and value at bytes 0, 2, 4 and 8. Unknown tags are
        // ignored, and a repeated tag overwrites the earlier one.
        const auto tag = order.read(tiff, at, 2), type = order.read(tiff, at + 2, 2);
        const auto count = order.read(tiff, at + 4, 4), value = order.read(tiff, at + 8, 4);
        if (tag == numberOfImagesTag) {
            // TIFF type 4 is LONG; the count must be a single value.
            if (type != 4 || count != 1) return std::nullopt;
            declared = value;
        } else if (tag == entriesTag) {
            // Entries of 16 bytes, stored apart: a single one would not fit the value field either.
            if (type != 7 || count == 0 || count % mpfEntryBytes != 0 ||
                count / mpfEntryBytes > maximumMPFEntries || value > tiff.size() ||
                tiff.size() - value < count) {
                return std::nullopt;
            }
            // Stored as position in the TIFF data and number of entries, for example 48 bytes
            // giving 3.
            entries = std::pair<std::size_t, std::size_t>{value, count / mpfEntryBytes};
        }
    }
    // A declared image count must agree with the entry list.
    if (!entries || (declared && *declared != entries->second)) return std::nullopt;
    // entriesAt counts from the start of the payload, so the 4 bytes of "MPF\0" are added.
    following.entriesAt = 4 + entries->first;
    // The first entry is the first image, at offset 0.
    if (order.read(tiff, entries->first + 8, 4) != 0) return std::nullopt;
    for (std::size_t e = 1; e < entries->second; ++e) {
        const std::size_t at = entries->first + mpfEntryBytes * e;
        const std::size_t size = order.read(tiff, at + 4, 4);
        const std::size_t offset = order.read(tiff, at + 8, 4);
        // size >= 4 keeps the two-byte check below in range; comparing the offset against
        // bytes.size() - base avoids overflow.
        if (size < 4 || offset == 0 || offset > bytes.size() - base) return std::nullopt;
        const std::size_t start = base + offset;
        // A listed image must lie after the first image, fit in the file and open with a
        // start-of-image marker.
        if (start < first->end || size > bytes.size() - start || bytes[start] != 0xFF ||
            bytes[start + 1] != 0xD8)
            return std::nullopt;
        // The entry's position is kept so that attaching rewrites the right entry even if others
        // are skipped.
        following.entryNumbers.push_back(e);
        following.images.push_back({start, size});
    }
    // Nothing but the listed images (and zero padding) after the first.
    std::vector<JPEGFollowingImages::Image> sorted = following.images;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::size_t at = first->end;
    for (const auto& image : sorted) {
        // An image that starts before the previous one ends overlaps it.
        if (image.offset < at) return std::nullopt;
        if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(image.offset),
                        [](std::uint8_t b) { return b != 0; }))
            return std::nullopt;
        // Then at moves past this image.
        at = image.offset + image.size;
    }
    if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                    [](std::uint8_t b) { return b != 0; }))
        return std::nullopt;
    return following;
}

std::vector<std::uint8_t> attachJPEGFollowingImages(std::span<const std::uint8_t> firstImage,
                                                    std::span<const std::uint8_t> source,
                                                    const JPEGFollowingImages& following) {
    const auto first = walkFirstImage(firstImage);
    // The index plus two length bytes must fit the 16-bit segment length.
    if (!first || following.firstImageEnd > source.size() || following.index.size() + 2 > 0xFFFF)
        failWith(ImageIOEncoder::Failure::sourceUnreadable);
    ByteVector out{0xFF, 0xD8};
    out.reserve(firstImage.size() + following.index.size() + 4 + (source.size() - following.firstImageEnd));
    std::size_t indexAt = 0;
    // Records where the new APP2 segment starts; indexAt stays 0 until then, since out already
    // holds the two marker bytes.
    const auto insertIndex = [&] {
        indexAt = out.size();
        const std::size_t length = following.index.size() + 2;
        out.insert(out.end(), {0xFF, app2Marker, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length)});
        out.insert(out.end(), following.index.begin(), following.index.end());
    };
    // The index goes after the leading APP0 and APP1 segments (JFIF, Exif), as cameras put it.
    std::size_t copied = 2;
    for (const auto& segment : first->segments) {
        if (segment.start >= first->firstScan) break;
        // The index goes just before the first header segment that is neither APP0 nor APP1.
        if (indexAt == 0 && segment.marker != app0Marker && segment.marker != app1Marker) insertIndex();
        // Copies from the previous segment's end through this one, which takes along any
        // standalone markers between; an MPF segment is dropped whole.
        if (!isMPF(firstImage, segment)) {
            out.insert(out.end(), firstImage.begin() + static_cast<std::ptrdiff_t>(copied),
                       firstImage.begin() + static_cast<std::ptrdiff_t>(segment.end));
        }
        copied = segment.end;
    }
    // Without such a segment, the index ends the header.
    if (indexAt == 0) insertIndex();
    // The scans and the end-of-image marker follow unchanged.
    out.insert(out.end(), firstImage.begin() + static_cast<std::ptrdiff_t>(copied),
               firstImage.begin() + static_cast<std::ptrdiff_t>(first->end));

    // The new first image's size, including the inserted index.
    const std::size_t firstSize = out.size();
    // The TIFF header in out: the segment's marker and length (4 bytes), then "MPF\0" (4 bytes).
    const std::size_t base = indexAt + 4 + 4;
    const ByteOrder order(following.littleEndian);
    const std::span<std::uint8_t> entries(out.data() + indexAt + 4 + following.entriesAt,
                                          out.size() - indexAt - 4 - following.entriesAt);
    const auto fits = [](std::size_t value) { return value <= std::numeric_limits<std::uint32_t>::max(); };
    // The first entry must exist and the first image's size must fit 32 bits.
    if (!fits(firstSize) || entries.size() < mpfEntryBytes) failWith(ImageIOEncoder::Failure::encodeFailed);
    // The first entry's size field gets the new first image size.
    order.write32(entries, 4, static_cast<std::uint32_t>(firstSize));
    for (std::size_t k = 0; k < following.images.size(); ++k) {
        const std::size_t e = following.entryNumbers[k];
        // Position past the source's first image, shifted to the new one and made relative to
        // base; firstImageEnd 5000, an image at 5200, firstSize 4000 and base 30 give 4170.
        const std::size_t offset = firstSize + (following.images[k].offset - following.firstImageEnd) - base;
        if (!fits(offset) || entries.size() < mpfEntryBytes * (e + 1))
            failWith(ImageIOEncoder::Failure::encodeFailed);
        order.write32(entries, mpfEntryBytes * e + 8, static_cast<std::uint32_t>(offset));
    }
    // Everything after the source's first image is appended, so each image lies where its
    // rewritten offset points.
    out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(following.firstImageEnd),
               source.end());
    return out;
}

bool jpegFollowingImagesMatch(std::span<const std::uint8_t> source, std::span<const std::uint8_t> result) {
    const auto before = readJPEGFollowingImages(source);
    const auto after = readJPEGFollowingImages(result);
    // Equal entry numbers also mean the same number of images on both sides.
    if (!before || !after || before->entryNumbers != after->entryNumbers) return false;
    const ByteOrder order(after->littleEndian);
    // The first entry's size must equal where the result's first image ends.
    if (order.read(after->index, after->entriesAt + 4, 4) != after->firstImageEnd) return false;
    for (std::size_t k = 0; k < before->images.size(); ++k) {
        const auto& a = before->images[k];
        const auto& b = after->images[k];
        // Index order pairs each image of the source with its counterpart in the result.
        if (a.size != b.size || !std::equal(source.begin() + static_cast<std::ptrdiff_t>(a.offset),
                                            source.begin() + static_cast<std::ptrdiff_t>(a.offset + a.size),
                                            result.begin() + static_cast<std::ptrdiff_t>(b.offset)))
            return false;
    }
    return true;
}

}  // namespace zorvane
