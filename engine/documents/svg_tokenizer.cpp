#include "engine/documents/svg_tokenizer.h"

#include <algorithm>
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

char32_t upperASCII(char32_t c) {
    return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

// Whether text begins with the upper-case ASCII prefix, ignoring the case of ASCII letters.
bool beginsWithIgnoringCase(std::u32string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upperASCII(text[i]) != static_cast<char32_t>(prefix[i])) return false;
    }
    return true;
}

bool containsIgnoringCase(std::u32string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (beginsWithIgnoringCase(text.substr(i), needle)) return true;
    }
    return false;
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
        if (token.kind != Token::Case::open || token.tag.name != U"desc" || !token.tag.attributes.empty())
            continue;
        const Token& text = tokens[i + 1];
        const Token& close = tokens[i + 2];
        if (text.kind == Token::Case::text && text.content == U"Created with Sketch." &&
            close.kind == Token::Case::close && close.content == U"desc") {
            token.tag.isSketchSignature = true;
        }
    }
}

}  // namespace

std::string SVGTokenizer::Attribute::raw() const {
    std::string out;
    out.reserve(name.size() + value.size() + 3);
    appendUTF8(out, name);
    out += '=';
    appendUTF8(out, std::u32string_view(&quote, 1));
    appendUTF8(out, value);
    appendUTF8(out, std::u32string_view(&quote, 1));
    return out;
}

bool SVGTokenizer::spells(std::u32string_view scalars, std::string_view ascii) {
    if (scalars.size() != ascii.size()) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (scalars[i] != static_cast<char32_t>(static_cast<unsigned char>(ascii[i]))) return false;
    }
    return true;
}

bool SVGTokenizer::isUnicodeWhiteSpace(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t SVGTokenizer::indexAfter(std::u32string_view marker, std::size_t start,
                                     std::u32string_view text) {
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
    tag.name = text.substr(index + 1, i - index - 1);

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
        while (i < size && !isTagWhiteSpace(text[i]) && text[i] != U'/' && text[i] != U'=' && text[i] != U'>')
            ++i;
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

        tag.attributes.push_back(Attribute{text.substr(nameStart, nameEnd - nameStart),
                                           text.substr(valueStart, i - valueStart), quote});
        ++i;
        if (i >= size) malformed();
    }
}

std::vector<Token> SVGTokenizer::tokenize(std::u32string_view text) {
    std::vector<Token> tokens;
    // Every "<" starts at most one token and ends at most one text token: reserving that bound
    // (untouched capacity costs nothing) saves moving every token as the list grows.
    const auto markers = static_cast<std::size_t>(std::count(text.begin(), text.end(), U'<'));
    tokens.reserve(2 * markers + 1);
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        if (text[index] != U'<') {
            const std::size_t next = text.find(U'<', index);
            const std::size_t end = next == std::u32string_view::npos ? size : next;
            tokens.push_back(Token::text(text.substr(index, end - index)));
            index = end;
            continue;
        }
        if (hasPrefixAt(text, index, U"<!--")) {
            index = indexAfter(U"-->", index + 4, text);
            tokens.push_back(Token::comment());
        } else if (hasPrefixAt(text, index, U"<![CDATA[")) {
            const std::size_t end = indexAfter(U"]]>", index, text);
            tokens.push_back(Token::markup(text.substr(index, end - index)));
            index = end;
        } else if (hasPrefixAt(text, index, U"<?")) {
            const std::size_t end = indexAfter(U"?>", index, text);
            tokens.push_back(Token::markup(text.substr(index, end - index)));
            index = end;
        } else if (hasPrefixAt(text, index, U"<!")) {
            const std::size_t end = declarationEnd(text, index + 2) + 1;
            tokens.push_back(Token::markup(text.substr(index, end - index)));
            index = end;
        } else if (hasPrefixAt(text, index, U"</")) {
            const std::size_t close = text.find(U'>', index + 2);
            if (close == std::u32string_view::npos) malformed();
            const auto name = trimmedOfUnicodeWhiteSpace(text.substr(index + 2, close - index - 2));
            if (name.empty()) malformed();
            tokens.push_back(Token::close(name));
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
            if (token.tag.name == U"i:pgf") refuse();
            continue;
        }
        if (token.kind != Token::Case::markup) continue;
        const std::u32string_view text = token.content;
        if (beginsWithIgnoringCase(text, "<!DOCTYPE") &&
            (text.find(U'[') != std::u32string_view::npos || containsIgnoringCase(text, "<!ENTITY"))) {
            refuse();
        }
        if (beginsWithIgnoringCase(text, "<?XML")) {
            std::string declaration;
            appendUTF8(declaration, text);
            const auto encoding = declaredEncoding(declaration);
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
    return std::string(
        declaration.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace zorvane
