/*
 * Classifies a MediaTime by its flag bits and time scale, then uses that kind both to convert to
 * seconds and to compare times exactly across different time scales.
 */
#include "engine/formats/video/media_time.h"

#include <limits>

namespace zorvane {
namespace {

__extension__ typedef __int128 Int128;

enum class Kind { invalid, notANumber, indefinite, positiveInfinity, negativeInfinity, numeric };

// Flags are tested in a fixed order, so a time with several special bits takes the first one
// tested. The valid bit must be set, and a numeric time also needs a positive scale.
Kind kindOf(const MediaTime& t) {
    if (!(t.flags & MediaTime::valid)) return Kind::invalid;
    if (t.flags & MediaTime::notANumber) return Kind::notANumber;
    if (t.flags & MediaTime::indefinite) return Kind::indefinite;
    if (t.flags & MediaTime::positiveInfinity) return Kind::positiveInfinity;
    if (t.flags & MediaTime::negativeInfinity) return Kind::negativeInfinity;
    if (t.timescale <= 0) return Kind::invalid;
    return Kind::numeric;
}

}  // namespace

bool MediaTime::isNumeric() const {
    return kindOf(*this) == Kind::numeric;
}

double MediaTime::seconds() const {
    switch (kindOf(*this)) {
        case Kind::numeric:
            return static_cast<double>(value) / static_cast<double>(timescale);
        case Kind::positiveInfinity:
            return std::numeric_limits<double>::infinity();
        case Kind::negativeInfinity:
            return -std::numeric_limits<double>::infinity();
        default:
            return std::numeric_limits<double>::quiet_NaN();
    }
}

// Times of different kinds never compare equal. Comparing 1/2 with 2/4 checks 1 × 4 == 2 × 2.
bool operator==(const MediaTime& a, const MediaTime& b) {
    const Kind kind = kindOf(a);
    if (kind != kindOf(b) || kind == Kind::notANumber) return false;
    if (kind != Kind::numeric) return true;
    // Cross products of a 64-bit value and a 32-bit scale fit in 128 bits.
    return static_cast<Int128>(a.value) * b.timescale == static_cast<Int128>(b.value) * a.timescale;
}

}  // namespace zorvane
