#include "engine/formats/documents/office_xml.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "engine/common/utf8.h"

namespace zorvane {
namespace {

using Failure = DocumentZIP::Failure;

enum class Encoding { utf8, utf16LittleEndian, utf16BigEndian };

Encoding encodingOf(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 2) {
        const std::uint8_t a = bytes[0];
        const std::uint8_t b = bytes[1];
        if ((a == 0xFF && b == 0xFE) || (a == 0x3C && b == 0x00)) return Encoding::utf16LittleEndian;
        if ((a == 0xFE && b == 0xFF) || (a == 0x00 && b == 0x3C)) return Encoding::utf16BigEndian;
    }
    return Encoding::utf8;
}

// Looks for "<!DOCTYPE" and "<!ENTITY" in any letter case in a stream of code points. Every
// letter of both words is ASCII, so upper-casing the ASCII letters is enough to find them.
class DeclarationScan {
public:
    void feed(char32_t c) {
        const char upper = c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) : '\0';
        found_ = found_ || step(doctype_, kDoctype, upper) || step(entity_, kEntity, upper);
    }
    bool found() const { return found_; }

private:
    static constexpr std::string_view kDoctype = "<!DOCTYPE";
    static constexpr std::string_view kEntity = "<!ENTITY";

    // Neither word repeats its first character, so a mismatch restarts at "<" or at nothing.
    static bool step(std::size_t& matched, std::string_view word, char c) {
        if (c == word[matched]) {
            if (++matched == word.size()) return true;
        } else {
            matched = c == word[0] ? 1 : 0;
        }
        return false;
    }

    std::size_t doctype_ = 0;
    std::size_t entity_ = 0;
    bool found_ = false;
};

bool startsWithIgnoringCase(std::string_view text, std::string_view upperWord) {
    if (text.size() < upperWord.size()) return false;
    for (std::size_t i = 0; i < upperWord.size(); ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upperWord[i]) return false;
    }
    return true;
}

// Decodes the whole text, refusing what does not decode and U+0000, and scans it for the two
// declarations.
void checkText(std::span<const std::uint8_t> bytes) {
    const Encoding encoding = encodingOf(bytes);
    if (encoding == Encoding::utf8) {
        if (!isValidUTF8(bytes)) throw Failure::unsupported();
        // In valid UTF-8 the ASCII bytes are the ASCII characters and no other byte can be part of
        // either word, so the bytes are searched as they are.
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (text.find('\0') != std::string_view::npos) throw Failure::unsupported();
        for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
            const auto rest = text.substr(at + 1);
            if (startsWithIgnoringCase(rest, "!DOCTYPE") || startsWithIgnoringCase(rest, "!ENTITY"))
                throw Failure::unsupported();
        }
        return;
    }
    if (bytes.size() % 2 != 0) throw Failure::unsupported();
    DeclarationScan scan;
    const auto accept = [&](char32_t c) {
        if (c == 0) throw Failure::unsupported();
        scan.feed(c);
    };
    const bool little = encoding == Encoding::utf16LittleEndian;
    const auto unit = [&](std::size_t i) -> char32_t {
        return little ? char32_t(bytes[i] | (bytes[i + 1] << 8)) : char32_t((bytes[i] << 8) | bytes[i + 1]);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF) throw Failure::unsupported();
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 >= bytes.size()) throw Failure::unsupported();
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) throw Failure::unsupported();
            accept(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else {
            accept(u);
        }
    }
    if (scan.found()) throw Failure::unsupported();
}

struct ParserDeleter {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

struct Delegate {
    XML_Parser parser = nullptr;
    bool keep = true;  // false: only counted
    std::vector<OfficeXML::Element> elements;
    std::size_t count = 0;
    bool failed = false;

    void abort() {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

std::string localName(std::string_view name) {
    std::size_t end = name.size();
    while (end > 0) {
        const std::size_t colon = name.rfind(':', end - 1);
        const std::size_t start = colon == std::string_view::npos ? 0 : colon + 1;
        if (start < end) return std::string(name.substr(start, end - start));
        if (colon == std::string_view::npos) break;
        end = colon;
    }
    return std::string(name);
}

void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& delegate = *static_cast<Delegate*>(data);
    if (delegate.failed) return;
    if (delegate.keep && delegate.count >= OfficeXML::maximumElements) {
        delegate.abort();
        return;
    }
    ++delegate.count;
    if (!delegate.keep) return;
    OfficeXML::Element element;
    element.element = localName(name);
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2)
        element.attributes.insert_or_assign(attribute[0], attribute[1]);
    delegate.elements.push_back(std::move(element));
}

// Any entity declaration, internal or external, ends the parse: nothing is ever expanded.
void XMLCALL entityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Delegate*>(data)->abort();
}

}  // namespace

std::vector<OfficeXML::Element> OfficeXML::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maximumBytes) throw Failure::unsupported();
    checkText(bytes);
    return parseMarkup(bytes);
}

void OfficeXML::check(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maximumCheckedBytes) throw Failure::unsupported();
    checkText(bytes);
    run(bytes, false);
}

std::vector<OfficeXML::Element> OfficeXML::parseMarkup(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maximumBytes) throw Failure::unsupported();
    return run(bytes, true);
}

std::vector<OfficeXML::Element> OfficeXML::run(std::span<const std::uint8_t> bytes, bool keep) {
    // No encoding named: expat reads UTF-8, UTF-16, ISO-8859-1 and US-ASCII and, with no
    // unknown-encoding handler, refuses every other. No external-entity handler either, so
    // nothing outside the bytes is read.
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) throw std::bad_alloc();
    Delegate delegate;
    delegate.parser = parser.get();
    delegate.keep = keep;
    if (keep) {
        // Every start tag begins with "<", so their count bounds the list and it is never moved.
        const auto lessThan = std::count(bytes.begin(), bytes.end(), std::uint8_t{'<'});
        delegate.elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(lessThan), maximumElements));
    }
    XML_SetUserData(parser.get(), &delegate);
    XML_SetStartElementHandler(parser.get(), &startElement);
    XML_SetEntityDeclHandler(parser.get(), &entityDeclaration);
    const auto status = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<int>(bytes.size()), XML_TRUE);
    if (status != XML_STATUS_OK || delegate.failed) throw Failure::malformed();
    return std::move(delegate.elements);
}

}  // namespace zorvane
