#pragma once

// The SVG cleaner's view of a document: a flat list of tokens that can be written back one by one,
// with only start tags split into their parts. No tree is built. Every failure is
// SVGCleaner::Failure: malformed when the text cannot be split, unsupported from checkSupported.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane {

struct SVGTokenizer {
    SVGTokenizer() = delete;

    struct Attribute {
        std::string name;   // as written, qualified names whole
        std::string value;  // between the quotes, references not decoded
        std::string raw;    // name, "=", the source's quote, value, the same quote
        bool operator==(const Attribute&) const = default;
    };

    struct Tag {
        std::string name;
        std::vector<Attribute> attributes;  // source order
        bool selfClosing = false;
        bool isSketchSignature = false;  // set by tokenize's signature pass only
        bool operator==(const Tag&) const = default;
    };

    struct Token {
        enum class Case : std::uint8_t { text, markup, open, close, comment };

        static Token text(std::string content) { return Token{Case::text, std::move(content), {}}; }
        static Token markup(std::string content) { return Token{Case::markup, std::move(content), {}}; }
        static Token open(Tag tag) { return Token{Case::open, {}, std::move(tag)}; }
        static Token close(std::string name) { return Token{Case::close, std::move(name), {}}; }
        static Token comment() { return Token{Case::comment, {}, {}}; }

        Case kind;
        // text: the character data verbatim; markup: its whole source text; close: the trimmed name.
        std::string content;
        Tag tag;  // open only
        bool operator==(const Token&) const = default;
    };

    // The tokens of decoded text (Unicode scalars); empty text gives none. Throws malformed.
    static std::vector<Token> tokenize(std::u32string_view text);
    // The start tag whose "<" is at index, and the index just after its ">". Throws malformed.
    static std::pair<Tag, std::size_t> parseTag(std::u32string_view text, std::size_t index);
    // The index just past the first occurrence of marker at or after start. Throws malformed when
    // there is none.
    static std::size_t indexAfter(std::u32string_view marker, std::size_t start, std::u32string_view text);
    // Throws unsupported at the first construct the cleaner must not rewrite: an "i:pgf" element, a
    // DOCTYPE with an internal subset or entity declarations, a declared encoding other than UTF-8.
    static void checkSupported(const std::vector<Token>& tokens);
    // The encoding an XML declaration names, or none.
    static std::optional<std::string> declaredEncoding(std::string_view declaration);

    // Unicode white space (the White_Space property).
    static bool isUnicodeWhiteSpace(char32_t c);
};

}  // namespace zorvane
