#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace brimvaler {

// What the main window does with files: compress them in place, or convert them to copies.
enum class AppMode : std::uint8_t { compress, convert };

inline constexpr std::array<AppMode, 2> allAppModes{AppMode::compress, AppMode::convert};

// "compress", "convert".
std::string_view rawValue(AppMode mode);
std::optional<AppMode> appModeFromRawValue(std::string_view raw);

// A flag per mode; a missing entry reads as false.
using ModeFlags = std::map<AppMode, bool>;

}  // namespace brimvaler
