#pragma once

// The marker of a file the engine wrote: the kind of trailer it carries and the level it was made
// at, together with the SHA-256 of the file without the marker. It lives twice with the same text:
// embedded at the file's end in an element the format allows there (a PDF comment line, a WebM Void
// element, a PNG private chunk, a GIF comment extension, an ISO base media free box), and as an
// extended attribute named "user." + the kind's name. Only the embedded copy is verified, so a later
// run recognises the engine's own output as long as no byte outside the trailer changed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/vocabulary/compression_level.h"

namespace zorvane {

struct GenerationMarker {
    struct Kind {
        enum Value : std::uint8_t { office, officeResources, pdf, audio, video, webm, png, heic, gif };
        static constexpr std::array<Value, 9> allCases{
            office, officeResources, pdf, audio, video, webm, png, heic, gif};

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
    // The attribute's name on disk: Linux keeps attributes of ordinary users in the "user."
    // namespace, so that is put in front of the spelled name.
    static std::string diskName(Kind kind);

    Kind kind;
    CompressionLevel level;

    // Replaces any embedded record of this kind by one for the file's current content, flushes the
    // file and sets the attribute (a failure of the attribute is ignored). Only the file's end
    // changes. The Office kinds store nothing. Throws the file's std::system_error, the digest's
    // errors (Cancelled among them), PNGError::malformed for a PNG that does not end with an IEND
    // chunk, GIFError::unsupported for a GIF that does not end with its trailer byte, and the
    // WebMFailure of a damaged WebM record.
    void write(const std::filesystem::path& url) const;

    // The kind and the recorded level when the file carries a record of this kind whose digest
    // matches the file without its trailer; none otherwise. Never throws.
    static std::optional<GenerationMarker> verify(Kind kind, const std::filesystem::path& url) noexcept;

    bool operator==(const GenerationMarker& other) const {
        return kind.value == other.kind.value && level.value == other.level.value;
    }
};

}  // namespace zorvane
