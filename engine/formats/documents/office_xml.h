#pragma once

// One XML part of an Office Open XML document (the content-type table, a relationship part, any
// ".xml" or ".rels" member) as the flat list of its start tags with their attributes. The parts
// come from files a user dropped, so the size, the encoding, document-type and entity
// declarations and the number of elements are bounded before or during parsing, and nothing
// outside the bytes is ever fetched. Errors are DocumentZIP::Failure: unsupported for input
// refused before parsing, malformed for a parse that failed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/formats/documents/document_zip.h"

namespace zorvane {

class OfficeXML {
public:
    struct Element {
        // The local name: the text after the last ":" of the qualified name (the whole name when
        // nothing but colons remains).
        std::string element;
        // Attribute names as written, prefix included.
        std::map<std::string, std::string> attributes;
        bool operator==(const Element&) const = default;
    };

    static constexpr std::size_t maximumBytes = 8'388'608;
    static constexpr std::size_t maximumElements = 100'000;
    // A part that only has to be well-formed keeps nothing, so only its bytes bound the work: far
    // more than the longest real document part.
    static constexpr std::size_t maximumCheckedBytes = 268'435'456;

    // The start tags in document order. Refuses (unsupported) more than maximumBytes, text that
    // does not decode in the encoding its first two bytes show (UTF-16 either way, else UTF-8),
    // U+0000, and "<!DOCTYPE" or "<!ENTITY" in any letter case anywhere; then parses the bytes as
    // they are and refuses (malformed) what is not well-formed, more than maximumElements start
    // tags, and any entity declaration.
    static std::vector<Element> parse(std::span<const std::uint8_t> bytes);

    // The checks of parse, keeping nothing, for parts that only have to be well-formed: any number
    // of elements, and up to maximumCheckedBytes (unsupported beyond).
    static void check(std::span<const std::uint8_t> bytes);

    // The parser stage of parse on its own, without the size and text checks: only for bytes
    // that passed them, and for tests of the parser's own refusals.
    static std::vector<Element> parseMarkup(std::span<const std::uint8_t> bytes);

private:
    static std::vector<Element> run(std::span<const std::uint8_t> bytes, bool keep);
};

}  // namespace zorvane
