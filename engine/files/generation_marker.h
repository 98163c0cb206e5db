#pragma once

// The marker of a file the engine wrote: the kind of trailer it carries and the level it was made at.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/service/compression_level.h"

namespace zorvane {

struct GenerationMarker {
    struct Kind {
        enum Value : std::uint8_t { office, officeResources, pdf, audio, video, webm, png, heic, gif };
        static constexpr std::array<Value, 9> allCases{office, officeResources, pdf, audio, video,
                                                       webm,   png,             heic, gif};

        constexpr Kind(Value v = office) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }

        // The attribute name, also part of the embedded record: "com.brimvaler.pngOptimization" …
        std::string_view rawValue() const;
        static std::optional<Kind> fromRawValue(std::string_view raw);

        Value value;
    };

    // The nine attribute names, as the code spells them (without the namespace Linux puts in
    // front of them on disk).
    static const std::set<std::string, std::less<>>& attributeNames();

    Kind kind;
    CompressionLevel level;
};

}  // namespace zorvane
