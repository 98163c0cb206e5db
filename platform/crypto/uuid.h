#pragma once

// Random (version 4) UUIDs for names that must not be guessed or collide.

#include <string>

namespace platform::crypto {

// 36 characters, upper-case hexadecimal digits in the 8-4-4-4-12 groups, from the kernel's random
// source. Throws std::system_error when it cannot be read.
std::string newUUIDString();

}  // namespace platform::crypto
