#pragma once

// Shortening user-visible text by whole characters as the user sees them (grapheme clusters), so a
// cut never splits an accented letter, an emoji sequence or a multibyte character.

#include <cstddef>
#include <string_view>

namespace platform::text {

// The longest beginning of utf8 that ends on a grapheme boundary and takes at most maximumBytes;
// the whole text when it fits, empty when not even its first grapheme does. The same as dropping
// trailing graphemes one by one until the rest fits. Bytes that are not valid UTF-8 count as
// characters of their own.
std::string_view dropTrailingGraphemes(std::string_view utf8, std::size_t maximumBytes) noexcept;

}  // namespace platform::text
