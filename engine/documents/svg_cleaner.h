#pragma once

// Cleaning of SVG documents: comments, white space that means nothing and editor leftovers are
// removed, and every other character is written back as it was.

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/documents/svg_tokenizer.h"

namespace zorvane {

struct SVGCleaner {
    SVGCleaner() = delete;

    // Why a document was not cleaned: bytes that are not a well-formed document, or a construct the
    // cleaner leaves alone (the file is then kept as it is).
    class Failure : public std::exception {
    public:
        enum Value : std::uint8_t { malformed, unsupported };

        Failure(Value v) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override {
            return value == unsupported ? "The SVG uses constructs that cannot be cleaned safely"
                                        : "The SVG is malformed";
        }

        Value value;
    };

    // Elements whose character data keeps its white space.
    static const std::unordered_set<std::string_view> preservingElements;
    // Elements removed with everything inside them.
    static const std::unordered_set<std::string_view> removedElements;
    // Attributes dropped from every written start tag.
    static const std::unordered_set<std::string_view> editorAttributes;
    // Prefixes whose declarations go when nothing in the output uses them, in this order.
    static constexpr std::array<std::string_view, 2> editorNamespacePrefixes{"sodipodi", "sketch"};

    // The cleaned document as UTF-8. Throws Failure: unsupported for bytes that are not UTF-8 and
    // for what the tokenizer's support check refuses, malformed when the text does not split into
    // tokens or its elements do not nest.
    static std::vector<std::uint8_t> clean(std::span<const std::uint8_t> bytes);

    // "<", the name, " " and the raw text of each attribute not in dropped (source order), then
    // "/>" or ">", in UTF-8.
    static std::string openTagText(const std::unordered_set<std::string_view>& dropped,
                                   std::u32string_view name,
                                   const std::vector<SVGTokenizer::Attribute>& attributes, bool selfClosing);
};

}  // namespace zorvane
