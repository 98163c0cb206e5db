#pragma once

// Shared by the pipeline and the per-kind checks of the file replacer; not for other callers.

#include <exception>
#include <stdexcept>
#include <string>

#include "engine/vocabulary/codec.h"

namespace zorvane::detail {

inline constexpr const char* kImageChecksUnavailable = "The image checks are not available yet";
inline constexpr const char* kPDFChecksUnavailable = "The PDF checks are not available yet";
inline constexpr const char* kSVGChecksUnavailable = "The SVG checks are not available yet";
inline constexpr const char* kOfficeChecksUnavailable = "The Office checks are not available yet";
inline constexpr const char* kVideoChecksUnavailable = "The video checks are not available yet";
inline constexpr const char* kAudioChecksUnavailable = "The audio checks are not available yet";
inline constexpr const char* kSourceChangedWhileCompressing =
    "The source changed while it was being compressed";

// A pre-check that finds the original is one its encoder would decline: the pipeline keeps it
// with this reason, as it does for the encoder's own declines.
struct OriginalDeclined {
    CodecDeclineReason reason;
};

// The textual description of the exception being handled.
inline std::string describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "An unknown error occurred";
    }
}

// A check that is not there fails closed.
template <class F>
const F& required(const F& check, const char* unavailable) {
    if (!check) throw std::runtime_error(unavailable);
    return check;
}

}  // namespace zorvane::detail
