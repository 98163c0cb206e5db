#pragma once

// The structure and drawing checks of an SVG document and its cleaned copy. Each file becomes a
// structure log, read by an event XML parser, in which exactly the differences the cleaner may make
// are invisible; when the logs agree, both files are drawn and the drawings must match byte for
// byte.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvane {

class SVGInspector {
public:
    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t { unreadable, changed };

        static Failure unreadable() { return Failure(Case::unreadable); }
        static Failure changed() { return Failure(Case::changed); }

        Case kind() const { return kind_; }
        const char* what() const noexcept override {
            return kind_ == Case::unreadable ? "unreadable" : "changed";
        }
        bool operator==(const Failure& other) const { return kind_ == other.kind_; }

    private:
        explicit Failure(Case kind) : kind_(kind) {}
        Case kind_;
    };

    // A log holds at most this many events.
    static constexpr std::size_t maximumEvents = 2'000'000;
    // The longer side of a drawing, in pixels; no drawing is enlarged more than maximumScale times.
    static constexpr double renderedSide = 1024;
    static constexpr double maximumScale = 4;

    // The event collector of one parse; see svg_structure_reader.h.
    class StructureReader;

    struct Rendering {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgba;  // premultiplied, rows of 4 × width bytes
        bool operator==(const Rendering&) const = default;
    };

    // The structure log of an SVG document: "open:", "close:", "text:", "cdata:" and "pi:" events.
    // Throws Failure unreadable when it does not parse, declares an entity, has more than
    // maximumEvents events, or its root element's last name part is not "svg".
    static std::vector<std::string> readStructure(std::span<const std::uint8_t> bytes);

    // Reads both files and compares their structure logs, then their drawings. Throws Failure
    // changed when they differ; read errors and Failure unreadable pass through; Cancelled when
    // stopped between the two steps.
    static void compare(const std::filesystem::path& original, const std::filesystem::path& candidate);

    // The drawing of a file, its longer side 1024 pixels (at most 4 times its own size), or none
    // when it cannot be loaded or has no positive size.
    static std::optional<Rendering> render(const std::filesystem::path& url);
};

}  // namespace zorvane
