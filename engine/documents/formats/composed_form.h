#pragma once

// Unicode canonical composition (NFC) of names, so that names which differ only in how their
// accented letters are encoded compare equal.

#include <string>
#include <string_view>

namespace zorvane {

// The NFC form of valid UTF-8 text. Throws std::runtime_error when the normaliser is unavailable.
std::string composedForm(std::string_view utf8);

}  // namespace zorvane
