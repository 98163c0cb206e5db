#pragma once

// The quality a JPEG was saved at, judged from its first quantisation table against libjpeg's
// standard luminance table scaled for each quality number.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zorvane {

using JPEGQuantizationTable = std::array<int, 64>;

// The first table of a DQT segment's payload, entries in stored order; none when it is short.
std::optional<JPEGQuantizationTable> readQuantizationTable(std::span<const std::uint8_t> payload);

// The first table before the first scan, within the first 1 MiB; none without one.
std::optional<JPEGQuantizationTable> firstJPEGQuantizationTable(std::span<const std::uint8_t> bytes);

// The sum of libjpeg's standard luminance table scaled for quality q (1...100), entries clamped to
// 1...255.
int standardJPEGTableSum(int q);

// 1...100: the quality whose standard table's sum is nearest the first table's (the lower on a
// tie); none without a table.
std::optional<int> estimateJPEGQuality(std::span<const std::uint8_t> bytes);

}  // namespace zorvane
