#pragma once

// Lines to the system log (syslog), under the product's name. Messages name no user file: the
// system log is readable by more than the user.

#include <string_view>

namespace platform::log {

enum class Level { error, notice };

// One line "category: message" at the level. Never fails.
void write(Level level, std::string_view category, std::string_view message);

}  // namespace platform::log
