#pragma once

// The SVG cleaner's view of a document: a flat list of tokens that can be written back one by one,
// with only start tags split into their parts. No tree is built. Every failure is
// SVGCleaner::Failure: malformed when the text cannot be split, unsupported from checkSupported.
// Tokens refer into the decoded text they were made from (Unicode scalars), which must outlive
// them; nothing is copied.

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
        std::u32string_view name;   // as written, qualified names whole
        std::u32string_view value;  // between the quotes, references not decoded
        char32_t quote = U'"';      // the quote character the source used

        // The attribute as the cleaner writes it back, in UTF-8: name, "=", quote, value, quote.
        // White space the source had around "=" is not part of it.
        std::string raw() const;
        bool operator==(const Attribute&) const = default;
    };

    struct Tag {
        std::u32string_view name;
        std::vector<Attribute> attributes;  // source order, duplicates not detected
        bool selfClosing = false;
        bool isSketchSignature = false;  // set by tokenize's signature pass only
        bool operator==(const Tag&) const = default;
    };

    struct Token {
        enum class Case : std::uint8_t { text, markup, open, close, comment };

        static Token text(std::u32string_view content) { return Token{Case::text, content, {}}; }
        static Token markup(std::u32string_view content) { return Token{Case::markup, content, {}}; }
        static Token open(Tag tag) { return Token{Case::open, {}, std::move(tag)}; }
        static Token close(std::u32string_view name) { return Token{Case::close, name, {}}; }
        static Token comment() { return Token{Case::comment, {}, {}}; }

        Case kind;
        // text: the character data verbatim; markup: its whole source text; close: the name,
        // trimmed of Unicode white space.
        std::u32string_view content;
        Tag tag;  // open only
        bool operator==(const Token&) const = default;
    };

    // The tokens of decoded text; empty text gives none. Throws malformed.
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
    // Whether scalars spell exactly the ASCII text.
    static bool spells(std::u32string_view scalars, std::string_view ascii);
};

}  // namespace zorvane
