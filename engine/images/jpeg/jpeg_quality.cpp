/*
 * Estimates a JPEG's save quality by finding the first quantisation table before the first scan
 * and summing its 64 entries. The estimate is the quality number whose scaled standard luminance
 * table has the nearest sum. Those sums, for qualities 1 to 100, are computed once at compile time
 * with the usual quality scaling, each entry clamped to 1 to 255. The header walk is lenient:
 * stray bytes are skipped, and a short table is passed over for a later one.
 */
#include "engine/images/jpeg/jpeg_quality.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zorvane {

namespace {

// ITU-T T.81 Annex K, Table K.1.
constexpr std::array<int, 64> standardLuminance{
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99,
};

// For example, q = 50 gives a scale of 100 and leaves the table as it is; q = 100 gives a scale of
// 0, so every entry rounds to 0 and is clamped to 1, a sum of 64. Entry 0 is unused.
constexpr std::array<int, 101> tableSums = [] {
    std::array<int, 101> sums{};
    for (int q = 1; q <= 100; ++q) {
        const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
        int sum = 0;
        for (const int entry : standardLuminance) {
            int value = (entry * scale + 50) / 100;
            value = value < 1 ? 1 : value > 255 ? 255 : value;
            sum += value;
        }
        sums[q] = sum;
    }
    return sums;
}();

// Only the first 1 MiB is searched; a segment that runs past it ends the search.
constexpr std::size_t scanLimit = 1'048'576;

}  // namespace

std::optional<JPEGQuantizationTable> readQuantizationTable(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    // The upper nibble of the first byte is the precision: 1 means 16-bit big-endian entries; any
    // other value is read as 8-bit.
    const bool sixteen = (payload[0] >> 4) == 1;
    // The payload needs the leading byte plus all 64 entries, so more than 64 or more than 128
    // bytes.
    if (payload.size() <= (sixteen ? 128u : 64u)) return std::nullopt;
    JPEGQuantizationTable table{};
    for (std::size_t k = 0; k < 64; ++k) {
        table[k] = sixteen ? (payload[1 + 2 * k] << 8) | payload[2 + 2 * k] : payload[1 + k];
    }
    return table;
}

std::optional<JPEGQuantizationTable> firstJPEGQuantizationTable(std::span<const std::uint8_t> bytes) {
    const auto data = bytes.first(std::min(bytes.size(), scanLimit));
    if (data.size() <= 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (i + 3 < data.size()) {
        // Bytes between segments that are not 0xFF are skipped one at a time instead of failing.
        if (data[i] != 0xFF) {
            ++i;
            continue;
        }
        const std::uint8_t marker = data[i + 1];
        // Markers without a length, including start-of-image, end-of-image and a 0xFF fill byte,
        // are passed two bytes at a time.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9) || marker == 0xFF) {
            i += 2;
            continue;
        }
        // Tables after the first scan are not looked at.
        if (marker == 0xDA) return std::nullopt;
        const std::size_t length = (std::size_t{data[i + 2]} << 8) | data[i + 3];
        if (length < 2 || i + 2 + length > data.size()) return std::nullopt;
        if (marker == 0xDB) {
            // A DQT too short for a full table does not stop the search; a later DQT can still be
            // found.
            if (auto table = readQuantizationTable(data.subspan(i + 4, length - 2))) return table;
        }
        i += 2 + length;
    }
    return std::nullopt;
}

int standardJPEGTableSum(int q) {
    // Qualities outside 1 to 100 are clamped first.
    return tableSums[static_cast<std::size_t>(q < 1 ? 1 : q > 100 ? 100 : q)];
}

std::optional<int> estimateJPEGQuality(std::span<const std::uint8_t> bytes) {
    const auto table = firstJPEGQuantizationTable(bytes);
    if (!table) return std::nullopt;
    long sum = 0;
    for (const int entry : *table) sum += entry;
    // An all-zero table matches no quality.
    if (sum <= 0) return std::nullopt;
    int best = 1;
    long bestDistance = std::numeric_limits<long>::max();
    for (int q = 1; q <= 100; ++q) {
        const long distance = std::labs(tableSums[static_cast<std::size_t>(q)] - sum);
        // The strict comparison keeps the lower quality when two sums are equally near.
        if (distance < bestDistance) {
            best = q;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace zorvane
