#pragma once

// The short technical words about a failure that the failure log line and a failed row's detail
// show: plain text, never translated.

#include <optional>
#include <string>

#include "engine/vocabulary/compression_error.h"

namespace brimvaler {

// The reason text of the cases that carry one (none when it is empty), the detected format of an
// unsupported image, the bytes needed and available, the target and failure of a conversion, the
// expected and found format or pixel size; none for every other case.
std::optional<std::string> technicalDetail(const zorvane::CompressionError& error);

}  // namespace brimvaler
