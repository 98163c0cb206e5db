#pragma once

// Unicode canonical composition (NFC), so that names written with precomposed or decomposed
// characters compare alike.

#include <string>
#include <string_view>

namespace platform::text {

// The NFC form of UTF-8 text. ASCII comes back unchanged without a call into ICU; text ICU cannot
// normalise (invalid UTF-8, over 2 GiB) comes back as it was.
std::string canonicalComposition(std::string_view utf8);

}  // namespace platform::text
