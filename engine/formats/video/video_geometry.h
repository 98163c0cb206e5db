#pragma once

// A video track's size in pixels and its display transform, as the media file states them.
// Equality is exact: a NaN component equals nothing.

namespace zorvane {

struct VideoSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// The matrix [a b 0; c d 0; tx ty 1] that maps a stored frame to its displayed orientation.
struct AffineTransform {
    double a = 1;
    double b = 0;
    double c = 0;
    double d = 1;
    double tx = 0;
    double ty = 0;

    static constexpr AffineTransform identity() { return {}; }

    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace zorvane
