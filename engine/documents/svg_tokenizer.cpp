#include "engine/documents/svg_tokenizer.h"

#include <cstdint>

#include "engine/common/utf8.h"
#include "engine/documents/svg_cleaner.h"

namespace zorvane {
namespace {

using Tag = SVGTokenizer::Tag;
using Token = SVGTokenizer::Token;

[[noreturn]] void malformed() {
    throw SVGCleaner::Failure(SVGCleaner::Failure::malformed);
}

bool isTagWhiteSpace(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\r' || c == U' ';
}

std::string utf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    appendUTF8(out, scalars);
    return out;
}

bool hasPrefixAt(std::u32string_view text, std::size_t index, std::u32string_view prefix) {
    return text.size() - index >= prefix.size() && text.substr(index, prefix.size()) == prefix;
}

std::u32string_view trimmedOfUnicodeWhiteSpace(std::u32string_view s) {
    while (!s.empty() && SVGTokenizer::isUnicodeWhiteSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && SVGTokenizer::isUnicodeWhiteSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The index of the first ">" at bracket depth below 1, scanning from start; a "[" opens a level and
// a "]" closes one (the depth may go negative).
std::size_t declarationEnd(std::u32string_view text, std::size_t start) {
    long depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'[') {
            ++depth;
        } else if (c == U']') {
            --depth;
        } else if (c == U'>' && depth < 1) {
            return i;
        }
    }
    malformed();
}

std::string upperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void markSketchSignatures(std::vector<Token>& tokens) {
    for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
        Token& token = tokens[i];
        if (token.kind != Token::Case::open || token.tag.name != "desc" || !token.tag.attributes.empty()) continue;
        const Token& text = tokens[i + 1];
        const Token& close = tokens[i + 2];
        if (text.kind == Token::Case::text && text.content == "Created with Sketch." &&
            close.kind == Token::Case::close && close.content == "desc") {
            token.tag.isSketchSignature = true;
        }
    }
}

}  // namespace

bool SVGTokenizer::isUnicodeWhiteSpace(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t SVGTokenizer::indexAfter(std::u32string_view marker, std::size_t start, std::u32string_view text) {
    if (marker.empty() || text.size() < marker.size()) malformed();
    const std::size_t last = text.size() - marker.size();
    for (std::size_t p = start; p <= last; ++p) {
        if (text[p] == marker[0] && text.substr(p, marker.size()) == marker) return p + marker.size();
    }
    malformed();
}

std::pair<Tag, std::size_t> SVGTokenizer::parseTag(std::u32string_view text, std::size_t index) {
    const std::size_t size = text.size();
    std::size_t i = index + 1;
    while (i < size && !isTagWhiteSpace(text[i]) && text[i] != U'/' && text[i] != U'>') ++i;
    if (i >= size || i == index + 1) malformed();
    Tag tag;
    tag.name = utf8(text.substr(index + 1, i - index - 1));

    for (;;) {
        while (i < size && isTagWhiteSpace(text[i])) ++i;
        if (i >= size) malformed();
        const char32_t c = text[i];
        if (c == U'/') {
            if (i + 1 >= size || text[i + 1] != U'>') malformed();
            tag.selfClosing = true;
            return {std::move(tag), i + 2};
        }
        if (c == U'>') return {std::move(tag), i + 1};

        const std::size_t nameStart = i;
        while (i < size && !isTagWhiteSpace(text[i]) && text[i] != U'/' && text[i] != U'=' && text[i] != U'>') ++i;
        if (i >= size) malformed();
        const std::size_t nameEnd = i;
        while (i < size && isTagWhiteSpace(text[i])) ++i;
        if (i >= size || text[i] != U'=') malformed();
        ++i;
        while (i < size && isTagWhiteSpace(text[i])) ++i;
        if (i >= size) malformed();
        const char32_t quote = text[i];
        if (quote != U'"' && quote != U'\'') malformed();
        const std::size_t valueStart = ++i;
        while (i < size && text[i] != quote) ++i;
        if (i >= size) malformed();

        Attribute attribute;
        attribute.name = utf8(text.substr(nameStart, nameEnd - nameStart));
        attribute.value = utf8(text.substr(valueStart, i - valueStart));
        attribute.raw.reserve(attribute.name.size() + attribute.value.size() + 3);
        attribute.raw.append(attribute.name).append(1, '=').append(1, static_cast<char>(quote));
        attribute.raw.append(attribute.value).append(1, static_cast<char>(quote));
        tag.attributes.push_back(std::move(attribute));
        ++i;
        if (i >= size) malformed();
    }
}

std::vector<Token> SVGTokenizer::tokenize(std::u32string_view text) {
    std::vector<Token> tokens;
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        if (text[index] != U'<') {
            const std::size_t next = text.find(U'<', index);
            const std::size_t end = next == std::u32string_view::npos ? size : next;
            tokens.push_back(Token::text(utf8(text.substr(index, end - index))));
            index = end;
            continue;
        }
        if (hasPrefixAt(text, index, U"<!--")) {
            index = indexAfter(U"-->", index + 4, text);
            tokens.push_back(Token::comment());
        } else if (hasPrefixAt(text, index, U"<![CDATA[")) {
            const std::size_t end = indexAfter(U"]]>", index, text);
            tokens.push_back(Token::markup(utf8(text.substr(index, end - index))));
            index = end;
        } else if (hasPrefixAt(text, index, U"<?")) {
            const std::size_t end = indexAfter(U"?>", index, text);
            tokens.push_back(Token::markup(utf8(text.substr(index, end - index))));
            index = end;
        } else if (hasPrefixAt(text, index, U"<!")) {
            const std::size_t end = declarationEnd(text, index + 2) + 1;
            tokens.push_back(Token::markup(utf8(text.substr(index, end - index))));
            index = end;
        } else if (hasPrefixAt(text, index, U"</")) {
            const std::size_t close = text.find(U'>', index + 2);
            if (close == std::u32string_view::npos) malformed();
            const auto name = trimmedOfUnicodeWhiteSpace(text.substr(index + 2, close - index - 2));
            if (name.empty()) malformed();
            tokens.push_back(Token::close(utf8(name)));
            index = close + 1;
        } else {
            auto [tag, end] = parseTag(text, index);
            tokens.push_back(Token::open(std::move(tag)));
            index = end;
        }
    }
    markSketchSignatures(tokens);
    return tokens;
}

void SVGTokenizer::checkSupported(const std::vector<Token>& tokens) {
    const auto refuse = [] { throw SVGCleaner::Failure(SVGCleaner::Failure::unsupported); };
    for (const Token& token : tokens) {
        if (token.kind == Token::Case::open) {
            if (token.tag.name == "i:pgf") refuse();
            continue;
        }
        if (token.kind != Token::Case::markup) continue;
        // Only the beginning decides which rule applies; a long CDATA section is not copied.
        const std::string head = upperASCII(std::string_view(token.content).substr(0, 9));
        if (head.starts_with("<!DOCTYPE")) {
            const std::string upper = upperASCII(token.content);
            if (upper.find('[') != std::string::npos || upper.find("<!ENTITY") != std::string::npos) refuse();
        }
        if (head.starts_with("<?XML")) {
            const auto encoding = declaredEncoding(token.content);
            if (encoding) {
                const std::string lower = lowerASCII(*encoding);
                if (lower != "utf-8" && lower != "utf8") refuse();
            }
        }
    }
}

std::optional<std::string> SVGTokenizer::declaredEncoding(std::string_view declaration) {
    const std::size_t found = declaration.find("encoding");
    if (found == std::string_view::npos) return std::nullopt;
    std::size_t i = found + 8;
    while (i < declaration.size() && (declaration[i] == ' ' || declaration[i] == '=')) ++i;
    if (i >= declaration.size()) return std::nullopt;
    const char quote = declaration[i];
    if (quote != '"' && quote != '\'') return std::nullopt;
    const std::size_t start = i + 1;
    const std::size_t end = declaration.find(quote, start);
    return std::string(declaration.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace zorvane
