#pragma once

// Cleaning of SVG documents: editor leftovers, comments and redundant markup removed without
// changing the drawing.

#include <cstdint>
#include <exception>

namespace zorvane {

struct SVGCleaner {
    SVGCleaner() = delete;

    // Why a document was not cleaned: a construct the cleaner leaves alone (the file is then kept
    // as it is), or bytes that are not a well-formed SVG document.
    class Failure : public std::exception {
    public:
        enum Value : std::uint8_t { unsupported, malformed };

        Failure(Value v) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override {
            return value == unsupported ? "The SVG uses constructs that cannot be cleaned safely"
                                        : "The SVG is malformed";
        }

        Value value;
    };
};

}  // namespace zorvane
