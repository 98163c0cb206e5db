#include "engine/documents/svg_cleaner.h"

#include <cstddef>
#include <utility>

#include "engine/common/utf8.h"

namespace zorvane {

const std::unordered_set<std::string_view> SVGCleaner::preservingElements{
    "text", "tspan", "textPath", "style", "script", "foreignObject", "title", "desc", "pre"};
const std::unordered_set<std::string_view> SVGCleaner::removedElements{"sodipodi:namedview"};
const std::unordered_set<std::string_view> SVGCleaner::editorAttributes{
    "sodipodi:docname",     "inkscape:version",     "inkscape:export-filename",
    "inkscape:export-xdpi", "inkscape:export-ydpi", "sketch:type"};

namespace {

using Token = SVGTokenizer::Token;

bool isXMLWhiteSpaceOnly(std::u32string_view text) {
    for (const char32_t c : text) {
        if (c != U' ' && c != U'\t' && c != U'\n' && c != U'\r') return false;
    }
    return true;
}

// Whether the UTF-8 form of name is in names; key is scratch space.
bool isIn(const std::unordered_set<std::string_view>& names, std::u32string_view name, std::string& key) {
    key.clear();
    appendUTF8(key, name);
    return names.contains(key);
}

void appendOpenTag(std::string& out, const std::unordered_set<std::string_view>& dropped,
                   std::u32string_view name, const std::vector<SVGTokenizer::Attribute>& attributes,
                   bool selfClosing, std::string& key) {
    out += '<';
    appendUTF8(out, name);
    for (const auto& attribute : attributes) {
        if (isIn(dropped, attribute.name, key)) continue;
        out += ' ';
        appendUTF8(out, attribute.name);
        out += '=';
        out += static_cast<char>(attribute.quote);
        appendUTF8(out, attribute.value);
        out += static_cast<char>(attribute.quote);
    }
    out += selfClosing ? "/>" : ">";
}

// The byte length of the Unicode white-space character that starts at text[i] in valid UTF-8, or 0.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return SVGTokenizer::isUnicodeWhiteSpace(lead) ? 1 : 0;
    if (lead == 0xC2 && i + 1 < text.size()) return byte(i + 1) == 0x85 || byte(i + 1) == 0xA0 ? 2 : 0;
    if ((lead == 0xE1 || lead == 0xE2 || lead == 0xE3) && i + 2 < text.size()) {
        const char32_t scalar = (char32_t(lead & 0x0F) << 12) | (char32_t(byte(i + 1) & 0x3F) << 6) |
                                char32_t(byte(i + 2) & 0x3F);
        return SVGTokenizer::isUnicodeWhiteSpace(scalar) ? 3 : 0;
    }
    return 0;
}

// Where the white-space character that ends just before text[end] begins, or end when there is none
// (every white-space character has one to three bytes, and text is valid UTF-8).
std::size_t whiteSpaceBefore(std::string_view text, std::size_t floor, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && end >= floor + length; ++length) {
        const std::size_t start = end - length;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;  // a continuation byte
        return whiteSpaceAt(text, start) == length ? start : end;
    }
    return end;
}

// Removes every run of one or more white-space characters followed by "xmlns:", prefix, "=" and a
// quoted value without its own quote character, leftmost first and without overlaps: the matches of
// that regular expression, found by a linear scan (a backtracking engine overflows its stack on
// long values).
void removeDeclarations(std::string& text, std::string_view prefix) {
    const std::string needle = "xmlns:" + std::string(prefix) + "=";
    std::string out;
    std::size_t copied = 0;  // text before this is in out, or removed
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(needle, from);
        if (at == std::string::npos) break;
        from = at + 1;
        std::size_t runStart = at;
        for (;;) {
            const std::size_t previous = whiteSpaceBefore(text, copied, runStart);
            if (previous == runStart) break;
            runStart = previous;
        }
        if (runStart == at) continue;
        const std::size_t quoteAt = at + needle.size();
        if (quoteAt >= text.size() || (text[quoteAt] != '"' && text[quoteAt] != '\'')) continue;
        const std::size_t closing = text.find(text[quoteAt], quoteAt + 1);
        if (closing == std::string::npos) continue;
        if (out.empty()) out.reserve(text.size());
        out.append(text, copied, runStart - copied);
        copied = closing + 1;
        from = copied;
    }
    if (copied == 0) return;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

struct OpenElement {
    std::u32string_view name;
    bool preserve;
};

}  // namespace

std::string SVGCleaner::openTagText(const std::unordered_set<std::string_view>& dropped,
                                    std::u32string_view name,
                                    const std::vector<SVGTokenizer::Attribute>& attributes,
                                    bool selfClosing) {
    std::string out;
    std::string key;
    appendOpenTag(out, dropped, name, attributes, selfClosing, key);
    return out;
}

std::vector<std::uint8_t> SVGCleaner::clean(std::span<const std::uint8_t> bytes) {
    const auto text = decodeUTF8Strict(bytes);
    if (!text) throw Failure(Failure::unsupported);
    const std::vector<Token> tokens = SVGTokenizer::tokenize(*text);
    SVGTokenizer::checkSupported(tokens);

    std::string output;
    output.reserve(bytes.size());
    std::string key;
    std::vector<OpenElement> stack;
    bool emitting = true;
    std::size_t skipDepth = 0;

    for (const Token& token : tokens) {
        switch (token.kind) {
            case Token::Case::comment:
                break;
            case Token::Case::text:
                if (!emitting) break;
                if ((!stack.empty() && stack.back().preserve) || !isXMLWhiteSpaceOnly(token.content)) {
                    appendUTF8(output, token.content);
                }
                break;
            case Token::Case::markup:
                if (emitting) appendUTF8(output, token.content);
                break;
            case Token::Case::open: {
                const auto& tag = token.tag;
                bool preserve =
                    (!stack.empty() && stack.back().preserve) || isIn(preservingElements, tag.name, key);
                if (!preserve) {
                    for (const auto& attribute : tag.attributes) {
                        if (attribute.name == U"xml:space" && attribute.value == U"preserve") preserve = true;
                    }
                }
                if (!tag.selfClosing) stack.push_back({tag.name, preserve});
                if (!emitting) break;
                if (isIn(removedElements, tag.name, key) || tag.isSketchSignature) {
                    if (!tag.selfClosing) {
                        emitting = false;
                        skipDepth = stack.size();
                    }
                } else {
                    appendOpenTag(output, editorAttributes, tag.name, tag.attributes, tag.selfClosing, key);
                }
                break;
            }
            case Token::Case::close:
                if (stack.empty() || stack.back().name != token.content) throw Failure(Failure::malformed);
                if (emitting) {
                    output += "</";
                    appendUTF8(output, token.content);
                    output += '>';
                } else if (stack.size() == skipDepth) {
                    emitting = true;
                    skipDepth = 0;
                }
                stack.pop_back();
                break;
        }
    }
    if (!stack.empty()) throw Failure(Failure::malformed);

    for (const std::string_view prefix : editorNamespacePrefixes) {
        if (output.find(std::string(prefix) + ":") != std::string::npos) continue;
        removeDeclarations(output, prefix);
    }
    return std::vector<std::uint8_t>(output.begin(), output.end());
}

}  // namespace zorvane
