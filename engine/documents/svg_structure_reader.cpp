#include "engine/documents/svg_structure_reader.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "engine/documents/svg_cleaner.h"
#include "platform/text/canonical_form.h"

namespace zorvane {
namespace {

using Reader = SVGInspector::StructureReader;

constexpr std::string_view sketchSignature = "Created with Sketch.";

bool isXMLWhiteSpaceOnly(std::string_view text) {
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// The parse's state as expat hands it to every callback.
struct Session {
    XML_Parser parser;
    Reader& reader;
};

void stopIfFailed(const Session& session) {
    if (session.reader.failed) XML_StopParser(session.parser, XML_FALSE);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& session = *static_cast<Session*>(data);
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const XML_Char** a = attributes; a && *a; a += 2) pairs.emplace_back(a[0], a[1]);
    session.reader.startElement(name, pairs);
    stopIfFailed(session);
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
    auto& session = *static_cast<Session*>(data);
    session.reader.endElement(name);
    stopIfFailed(session);
}

void XMLCALL onCharacters(void* data, const XML_Char* s, int length) {
    static_cast<Session*>(data)->reader.characters(std::string_view(s, static_cast<std::size_t>(length)));
}

void XMLCALL onCDATAStart(void* data) {
    static_cast<Session*>(data)->reader.startCDATA();
}

void XMLCALL onCDATAEnd(void* data) {
    auto& session = *static_cast<Session*>(data);
    session.reader.endCDATA();
    stopIfFailed(session);
}

void XMLCALL onProcessingInstruction(void* data, const XML_Char* target, const XML_Char* content) {
    auto& session = *static_cast<Session*>(data);
    session.reader.processingInstruction(target, content ? content : "");
    stopIfFailed(session);
}

void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& session = *static_cast<Session*>(data);
    session.reader.entityDeclaration();
    stopIfFailed(session);
}

// The last part of a qualified name split at ":", empty parts dropped.
std::string_view lastNamePart(std::string_view name) {
    while (!name.empty() && name.back() == ':') name.remove_suffix(1);
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

void Reader::append(std::string event) {
    if (failed) return;
    events.push_back(std::move(event));
    if (events.size() > SVGInspector::maximumEvents) failed = true;
}

void Reader::startElement(std::string_view name,
                          const std::vector<std::pair<std::string_view, std::string_view>>& attributes) {
    flushText();
    if (!root) root = std::string(name);
    bool preserve =
        (!stack_.empty() && stack_.back().preserve) || SVGCleaner::preservingElements.contains(name);
    if (!preserve) {
        for (const auto& [attribute, value] : attributes) {
            if (attribute == "xml:space" && value == "preserve") preserve = true;
        }
    }
    stack_.push_back({std::string(name), preserve});
    if (skipping_) return;
    if (SVGCleaner::removedElements.contains(name)) {
        skipping_ = stack_.size();
        return;
    }

    struct Kept {
        std::string key;  // the name's canonical form
        std::string_view name;
        std::string_view value;
    };
    std::vector<Kept> kept;
    kept.reserve(attributes.size());
    std::size_t length = 5 + name.size();
    for (const auto& [attribute, value] : attributes) {
        if (!keepsAttribute(attribute)) continue;
        kept.push_back({platform::text::canonicalComposition(attribute), attribute, value});
        length += attribute.size() + value.size() + 2;
    }
    // UTF-8 byte order is code-point order; the written name breaks ties between canonical twins.
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });
    std::string event;
    event.reserve(length);
    event.append("open:").append(name);
    for (const auto& attribute : kept) {
        event.append(1, '|').append(attribute.name).append(1, '=').append(attribute.value);
    }
    append(std::move(event));
}

void Reader::endElement(std::string_view name) {
    if (!skipping_ && name == "desc" && text_ == sketchSignature && !events.empty() &&
        events.back() == "open:desc") {
        events.pop_back();
        text_.clear();
        stack_.pop_back();
        return;
    }
    flushText();
    if (!skipping_) append("close:" + std::string(name));
    if (skipping_ && *skipping_ == stack_.size()) skipping_.reset();
    stack_.pop_back();
}

void Reader::characters(std::string_view data) {
    if (cdata_) {
        cdata_->append(data);
    } else {
        text_.append(data);
    }
}

void Reader::startCDATA() {
    flushText();
    cdata_.emplace();
}

void Reader::endCDATA() {
    if (!cdata_) return;
    // Expat hands over valid UTF-8 only, so the block needs no repair.
    if (!skipping_) append("cdata:" + *cdata_);
    cdata_.reset();
}

void Reader::processingInstruction(std::string_view target, std::string_view data) {
    flushText();
    if (skipping_) return;
    std::string event;
    event.reserve(4 + target.size() + data.size());
    event.append("pi:").append(target).append(1, ' ').append(data);
    append(std::move(event));
}

void Reader::entityDeclaration() {
    failed = true;
}

void Reader::flushText() {
    if (!text_.empty() && !skipping_) {
        if ((!stack_.empty() && stack_.back().preserve) || !isXMLWhiteSpaceOnly(text_))
            append("text:" + text_);
    }
    text_.clear();
}

bool Reader::keepsAttribute(std::string_view name) {
    if (SVGCleaner::editorAttributes.contains(name)) return false;
    if (!name.starts_with("xmlns:")) return true;
    const std::string_view prefix = name.substr(6);
    return std::find(SVGCleaner::editorNamespacePrefixes.begin(), SVGCleaner::editorNamespacePrefixes.end(),
                     prefix) == SVGCleaner::editorNamespacePrefixes.end();
}

std::vector<std::string> SVGInspector::readStructure(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) throw Failure::unreadable();
    StructureReader reader;
    Session session{parser.get(), reader};
    XML_SetUserData(parser.get(), &session);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onCharacters);
    XML_SetCdataSectionHandler(parser.get(), onCDATAStart, onCDATAEnd);
    XML_SetProcessingInstructionHandler(parser.get(), onProcessingInstruction);
    XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);

    // Expat takes lengths as int: larger documents go in pieces.
    constexpr std::size_t piece = 1 << 30;
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(piece, bytes.size() - offset);
        const bool last = offset + length == bytes.size();
        const auto status = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes.data() + offset),
                                      static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
        if (status != XML_STATUS_OK || reader.failed) throw Failure::unreadable();
        offset += length;
    } while (offset < bytes.size());

    if (!reader.root || lastNamePart(*reader.root) != "svg") throw Failure::unreadable();
    reader.flushText();
    if (reader.failed) throw Failure::unreadable();
    return std::move(reader.events);
}

}  // namespace zorvane
