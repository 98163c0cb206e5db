#pragma once

// The order in which the file manager lists paths: case-insensitive, with runs of digits compared
// by numeric value ("img2" before "img10").

#include <string_view>

namespace platform::text {

// Negative when a sorts before b, zero when they are the same bytes, positive otherwise. The order
// is the same in every process, whatever the user's locale settings: one collator for a fixed
// locale, built once and shared by every thread. Bytes that are not valid UTF-8 compare as
// replacement characters; names that collate equal fall back to their bytes, so the order is total.
int comparePathsForDisplay(std::string_view a, std::string_view b) noexcept;

}  // namespace platform::text
