#pragma once

// The two forms behind read() and writeBinary(); internal to this library.

#include <cstdint>
#include <span>

#include "platform/plist/value.h"

namespace platform::plist::detail {

Value readBinary(std::span<const std::uint8_t> bytes);
Value readXml(std::span<const std::uint8_t> bytes);

}  // namespace platform::plist::detail
