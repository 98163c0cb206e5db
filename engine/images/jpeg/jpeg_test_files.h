#pragma once

// JPEG files for the codec's tests: a smooth photo-like picture through cjpeg, and segments
// spliced into a file by hand.

#include <filesystem>
#include <string>

#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane::jpeg_testing {

using testing_support::Bytes;

// A 320 × 240 plasma picture saved by cjpeg at quality q (extra: more cjpeg options).
inline Bytes photoJPEG(const std::filesystem::path& folder, int quality, const std::string& extra = "") {
    const auto ppm = folder / "photo.ppm";
    const auto jpeg = folder / ("photo-" + std::to_string(quality) + ".jpg");
    if (!std::filesystem::exists(ppm) &&
        !testing_support::runCommand("convert -seed 7 -size 320x240 plasma:fractal " +
                                     testing_support::shellQuoted(ppm))) {
        return {};
    }
    if (!testing_support::runCommand("cjpeg " + extra + " -quality " + std::to_string(quality) + " " +
                                     "-outfile " + testing_support::shellQuoted(jpeg) + " " +
                                     testing_support::shellQuoted(ppm))) {
        return {};
    }
    return testing_support::readFile(jpeg);
}

// FF, the marker, the length and the payload.
inline Bytes segment(std::uint8_t marker, const Bytes& payload) {
    const std::size_t length = payload.size() + 2;
    Bytes out{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes withPrefix(const std::string& prefix, const Bytes& rest) {
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// An APP1 segment holding an XMP packet.
inline Bytes xmpSegment(const std::string& packet) {
    return segment(0xE1, withPrefix(std::string("http://ns.adobe.com/xap/1.0/\0", 29),
                                    testing_support::bytesOf(packet)));
}

// The URN that begins the APP2 segments of ISO 21496-1 gain-map metadata.
inline const std::string isoGainMapURN("urn:iso:std:iso:ts:21496:-1\0", 28);

// The file with its leading JFIF segment (if any) replaced by the given segments.
inline Bytes replacingHeader(const Bytes& jpeg, const std::vector<Bytes>& segments) {
    std::size_t rest = 2;
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) rest = 4 + ((jpeg[4] << 8) | jpeg[5]);
    Bytes out{0xFF, 0xD8};
    for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(rest), jpeg.end());
    return out;
}

// A little-endian Exif block: IFD0 with Make "Maker" and a pointer to a GPS IFD holding
// GPSVersionID 2.2.0.0.
inline Bytes exifWithGPS() {
    Bytes tiff{'I', 'I', 42, 0, 8, 0, 0, 0,
               // IFD0 at 8: two entries
               2, 0,
               // Make, ASCII, 6, at 38
               0x0F, 0x01, 2, 0, 6, 0, 0, 0, 38, 0, 0, 0,
               // GPS IFD pointer, LONG, 1, 44
               0x25, 0x88, 4, 0, 1, 0, 0, 0, 44, 0, 0, 0,
               // next IFD
               0, 0, 0, 0,
               // 38: "Maker"
               'M', 'a', 'k', 'e', 'r', 0,
               // 44: GPS IFD: GPSVersionID, BYTE, 4, inline
               1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0};
    return withPrefix(std::string("Exif\0\0", 6), tiff);
}

// The tags of IFD0 of an Exif APP1 payload (little-endian only).
inline std::vector<int> ifd0Tags(const Bytes& payload) {
    std::vector<int> tags;
    const std::size_t base = 6;
    if (payload.size() < base + 8 || payload[base] != 'I') return tags;
    const std::size_t at = base + (payload[base + 4] | (payload[base + 5] << 8));
    const int count = payload[at] | (payload[at + 1] << 8);
    for (int i = 0; i < count; ++i) {
        const std::size_t e = at + 2 + 12 * static_cast<std::size_t>(i);
        tags.push_back(payload[e] | (payload[e + 1] << 8));
    }
    return tags;
}

// The segments before the first scan: marker and payload.
inline std::vector<std::pair<int, Bytes>> headerSegments(const Bytes& jpeg) {
    std::vector<std::pair<int, Bytes>> out;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        const std::size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
        out.emplace_back(jpeg[i + 1], Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                            jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length)));
        i += 2 + length;
    }
    return out;
}

// The picture as djpeg decodes it (a PPM or PGM).
inline Bytes djpegPixels(const std::filesystem::path& jpeg) {
    const auto out = jpeg.string() + ".pnm";
    if (!testing_support::runCommand("djpeg -pnm -outfile " + testing_support::shellQuoted(out) + " " +
                                     testing_support::shellQuoted(jpeg))) {
        return {};
    }
    return testing_support::readFile(out);
}

// A camera's MPF file: `first` (a JPEG) with an MPF index right after its start-of-image marker
// listing it and each of `following`, which come after it, each after `gap` zero bytes.
inline Bytes mpfFile(const Bytes& first, const std::vector<Bytes>& following, bool littleEndian = false,
                     std::size_t gap = 0) {
    const auto put = [&](Bytes& out, std::uint32_t value, int size) {
        for (int k = 0; k < size; ++k) {
            const int shift = 8 * (littleEndian ? k : size - 1 - k);
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    const auto count = static_cast<std::uint32_t>(following.size() + 1);
    Bytes index =
        withPrefix(std::string("MPF\0", 4), littleEndian ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42});
    put(index, 8, 4);
    put(index, 3, 2);  // MPFVersion, NumberOfImages, MPEntry
    put(index, 0xB000, 2), put(index, 7, 2), put(index, 4, 4),
        index.insert(index.end(), {'0', '1', '0', '0'});
    put(index, 0xB001, 2), put(index, 4, 2), put(index, 1, 4), put(index, count, 4);
    put(index, 0xB002, 2), put(index, 7, 2), put(index, 16 * count, 4), put(index, 50, 4);
    put(index, 0, 4);
    // The entries, once their offsets are known: the index sits at 2, its header at 10.
    const std::size_t firstSize = first.size() + 4 + index.size() + 16 * count;
    std::size_t at = firstSize;
    put(index, 0x030000, 4), put(index, static_cast<std::uint32_t>(firstSize), 4), put(index, 0, 4),
        put(index, 0, 4);
    for (const auto& image : following) {
        at += gap;
        put(index, 0, 4), put(index, static_cast<std::uint32_t>(image.size()), 4);
        put(index, static_cast<std::uint32_t>(at - 10), 4), put(index, 0, 4);
        at += image.size();
    }
    Bytes out{0xFF, 0xD8};
    const Bytes mpf = segment(0xE2, index);
    out.insert(out.end(), mpf.begin(), mpf.end());
    out.insert(out.end(), first.begin() + 2, first.end());
    for (const auto& image : following) {
        out.insert(out.end(), gap, 0);
        out.insert(out.end(), image.begin(), image.end());
    }
    return out;
}

}  // namespace zorvane::jpeg_testing
