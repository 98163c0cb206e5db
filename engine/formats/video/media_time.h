#pragma once

// Media time as a rational number of seconds, with the special values a media file's timing can
// take. Equal values are equal across time scales (1/2 s equals 2/4 s).

#include <cstdint>

namespace zorvane {

struct MediaTime {
    enum Flags : std::uint32_t {
        valid = 1u << 0,
        positiveInfinity = 1u << 2,
        negativeInfinity = 1u << 3,
        indefinite = 1u << 4,
        notANumber = 1u << 5,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;  // the default is invalid

    constexpr MediaTime() = default;
    // A numeric time of value / timescale seconds; a time scale below 1 makes it invalid.
    constexpr MediaTime(std::int64_t value, std::int32_t timescale)
        : value(value), timescale(timescale), flags(timescale > 0 ? valid : 0u) {}

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime indefiniteTime() { return special(indefinite); }
    static constexpr MediaTime positiveInfinityTime() { return special(positiveInfinity); }
    static constexpr MediaTime negativeInfinityTime() { return special(negativeInfinity); }
    static constexpr MediaTime notANumberTime() { return special(notANumber); }

    bool isNumeric() const;
    // The time in seconds: ±infinity for the infinities, NaN for every other non-numeric time.
    double seconds() const;

    // Numeric times compare by value; an infinity, an indefinite or an invalid time equals only its
    // own kind; a not-a-number time equals nothing.
    friend bool operator==(const MediaTime& a, const MediaTime& b);

private:
    static constexpr MediaTime special(Flags kind) {
        MediaTime time;
        time.flags = valid | kind;
        return time;
    }
};

}  // namespace zorvane
