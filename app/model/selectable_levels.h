#pragma once

#include <array>

#include "engine/vocabulary/compression_level.h"

namespace brimvaler {

// The levels the window offers for picking, in menu order. Light is never offered, though a row
// may still have been requested at it.
inline constexpr std::array<zorvane::CompressionLevel, 2> selectableLevels{zorvane::CompressionLevel::optimal,
                                                                           zorvane::CompressionLevel::hard};

}  // namespace brimvaler
