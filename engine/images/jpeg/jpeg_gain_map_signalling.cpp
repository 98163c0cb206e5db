// The gain-map signalling of a JPEG's first image. The XMP packet is read with expat, namespaces
// resolved, so that any prefix is understood; the directory's lengths are then written again in the
// packet's own text, where expat says their values stand, or into a small packet of our own.

#include "engine/images/jpeg/jpeg_gain_map_signalling.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/images/core/image_io_encoder.h"

namespace zorvane {

namespace {
// Named apart: the helpers of the folder's other files share a compile with these.
namespace hdr {

using Bytes = std::vector<std::uint8_t>;
using Field = JPEGGainMapSignalling::Field;

// Lengths are given so that the trailing zero byte is part of the view.
constexpr std::string_view xmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view isoURN{"urn:iso:std:iso:ts:21496:-1\0", 28};
constexpr std::string_view gainMapNamespace = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr std::string_view containerNamespace = "http://ns.google.com/photos/1.0/container/";
constexpr std::string_view itemNamespace = "http://ns.google.com/photos/1.0/container/item/";
// Passed to XML_ParserCreateNS, so names arrive as namespace URI, this byte, then local name.
constexpr char namespaceSeparator = '\x01';
constexpr std::uint8_t app0 = 0xE0;
constexpr std::uint8_t app1 = 0xE1;
constexpr std::uint8_t app2 = 0xE2;
// A 16-bit segment length of 65535 less its own two bytes.
constexpr std::size_t maximumSegmentPayload = 65533;
// A length's digits: more than any file has.
constexpr std::size_t maximumLengthDigits = 19;

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool startsWith(std::span<const std::uint8_t> payload, std::string_view prefix) {
    return payload.size() >= prefix.size() && std::memcmp(payload.data(), prefix.data(), prefix.size()) == 0;
}

[[noreturn]] void failWith(ImageIOEncoder::Failure::Value value) {
    throw ImageIOEncoder::Failure(value);
}

// Where a value's text stands in the packet.
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One directory item: its other fields in order, and its length text with where it stands, if it
// has one.
struct ParsedItem {
    std::vector<Field> fields;
    std::optional<std::string> length;
    std::optional<TextSpan> lengthAt;
};

// directory is empty unless a Directory element was seen.
struct ParsedPacket {
    std::vector<Field> gainMap;
    std::optional<std::vector<ParsedItem>> directory;
};

// One to maximumLengthDigits ASCII digits; signs, spaces and empty text are refused.
bool isLength(std::string_view value) {
    return !value.empty() && value.size() <= maximumLengthDigits &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct RawAttribute {
    std::string_view name;
    TextSpan value;
};

// The attributes of a start tag as written, namespace declarations left out: expat reports the
// others in this order. None when the tag does not read so.
std::optional<std::vector<RawAttribute>> rawAttributes(std::string_view text, std::size_t begin,
                                                       std::size_t end) {
    std::vector<RawAttribute> attributes;
    if (begin >= end || end > text.size() || text[begin] != '<') return std::nullopt;
    std::size_t i = begin + 1;
    while (i < end && !isSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
    while (true) {
        while (i < end && isSpace(text[i])) ++i;
        if (i >= end) return std::nullopt;
        if (text[i] == '/' || text[i] == '>') return attributes;
        const std::size_t nameStart = i;
        while (i < end && !isSpace(text[i]) && text[i] != '=') ++i;
        const std::string_view name = text.substr(nameStart, i - nameStart);
        while (i < end && isSpace(text[i])) ++i;
        if (i >= end || text[i] != '=') return std::nullopt;
        ++i;
        while (i < end && isSpace(text[i])) ++i;
        if (i >= end || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
        const std::size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos || close >= end) return std::nullopt;
        // Namespace declarations are skipped, so position k here lines up with attribute k from
        // expat.
        if (name != "xmlns" && !name.starts_with("xmlns:")) attributes.push_back({name, {i + 1, close}});
        i = close + 1;
    }
}

std::string_view localPart(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The gain-map properties and the container directory of a packet.
class PacketParser {
public:
    explicit PacketParser(std::string_view text) : text_(text) {}

    // Parses the whole packet in one call; the handlers below fill packet_ and may stop the parse
    // through fail.
    std::optional<ParsedPacket> parse() {
        // The parser is freed on every return.
        const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(
            XML_ParserCreateNS(nullptr, namespaceSeparator), XML_ParserFree);
        if (!parser) return std::nullopt;
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &PacketParser::startElement, &PacketParser::endElement);
        XML_SetCharacterDataHandler(parser_, &PacketParser::characters);
        // A packet has no document type; one could only declare entities.
        XML_SetStartDoctypeDeclHandler(parser_, &PacketParser::documentType);
        // The limit also keeps the size within the int that XML_Parse takes.
        if (text_.size() > maximumSegmentPayload) return std::nullopt;
        const auto status = XML_Parse(parser_, text_.data(), static_cast<int>(text_.size()), XML_TRUE);
        if (status != XML_STATUS_OK || failed_) return std::nullopt;
        return std::move(packet_);
    }

private:
    // An open element: its namespace and local name, where its content starts, whether it has
    // child elements, and its character data.
    struct Frame {
        std::string uri;
        std::string local;
        std::size_t contentStart = 0;
        bool children = false;
        std::string text;
    };

    // A name without the separator has no namespace.
    static std::pair<std::string_view, std::string_view> split(const XML_Char* name) {
        const std::string_view whole(name);
        const auto at = whole.find(namespaceSeparator);
        if (at == std::string_view::npos) return {{}, whole};
        return {whole.substr(0, at), whole.substr(at + 1)};
    }

    // Stopping without resume makes XML_Parse return an error, so parse gives none.
    void fail() {
        failed_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    // directoryDepth_ is the stack size when the Directory element opened.
    bool inDirectory() const { return directoryDepth_ != noDirectory; }
    bool isItem(const Frame& frame) const {
        return inDirectory() && frame.uri == containerNamespace && frame.local == "Item";
    }

    static void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<PacketParser*>(data)->start(name, attributes);
    }
    static void XMLCALL endElement(void* data, const XML_Char*) { static_cast<PacketParser*>(data)->end(); }
    // Expat may split text across calls, so it is appended to the innermost open element.
    static void XMLCALL characters(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<PacketParser*>(data);
        if (!self->stack_.empty()) self->stack_.back().text.append(text, static_cast<std::size_t>(length));
    }
    static void XMLCALL documentType(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<PacketParser*>(data)->fail();
    }

    void start(const XML_Char* name, const XML_Char** attributes) {
        if (failed_) return;
        // Marks the parent so that a property holding elements is refused at its end.
        if (!stack_.empty()) stack_.back().children = true;
        // The start tag's offset and length in the input; the packet is parsed in a single buffer,
        // so these are offsets into text_.
        const auto index = XML_GetCurrentByteIndex(parser_);
        const auto count = XML_GetCurrentByteCount(parser_);
        if (index < 0 || count < 0) return fail();
        const auto tagStart = static_cast<std::size_t>(index);
        Frame frame;
        const auto [uri, local] = split(name);
        frame.uri = uri;
        frame.local = local;
        frame.contentStart = tagStart + static_cast<std::size_t>(count);
        if (frame.uri == containerNamespace && frame.local == "Directory") {
            // A second Directory is refused.
            if (packet_.directory) return fail();
            packet_.directory.emplace();
            directoryDepth_ = stack_.size();
        }
        // Any container Item element opened while inside the Directory counts as an item.
        const bool item = isItem(frame);
        if (item) packet_.directory->emplace_back();
        std::optional<std::vector<RawAttribute>> raw;
        // Expat gives names and values alternately, ending with a null name.
        for (std::size_t i = 0; attributes[i]; i += 2) {
            const auto [attributeURI, attributeLocal] = split(attributes[i]);
            const std::string value(attributes[i + 1]);
            // Gain-map properties count only outside the directory.
            if (attributeURI == gainMapNamespace && !inDirectory()) {
                packet_.gainMap.emplace_back(attributeLocal, value);
            } else if (item && attributeURI == itemNamespace) {
                auto& entry = packet_.directory->back();
                if (attributeLocal != "Length") {
                    entry.fields.emplace_back(attributeLocal, value);
                    continue;
                }
                // A repeated length or one that is not plain digits fails.
                if (entry.length || !isLength(value)) return fail();
                // The raw attributes are read at most once per tag, and only when a Length
                // attribute needs its position.
                if (!raw && !(raw = rawAttributes(text_, tagStart, frame.contentStart))) return fail();
                const std::size_t k = i / 2;
                // The attribute at k as written must have the same local name, so that the span
                // found is this value's.
                if (k >= raw->size() || localPart((*raw)[k].name) != attributeLocal) return fail();
                entry.length = value;
                // The span lets the length be replaced later without touching the rest of the
                // text.
                entry.lengthAt = (*raw)[k].value;
            }
        }
        stack_.push_back(std::move(frame));
    }

    void end() {
        if (failed_ || stack_.empty()) return;
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        // After the pop, the stack is back to the Directory's depth only when the Directory itself
        // closed.
        if (inDirectory() && stack_.size() == directoryDepth_) directoryDepth_ = noDirectory;
        const bool underItem = !stack_.empty() && isItem(stack_.back());
        // A property written as a child element of an Item.
        if (underItem && frame.uri == itemNamespace) {
            if (frame.children) return fail();
            auto& entry = packet_.directory->back();
            if (frame.local != "Length") {
                entry.fields.emplace_back(frame.local, frame.text);
                return;
            }
            // At an end tag, the current index is where "</" starts, so the content runs from
            // contentStart to here.
            const auto index = XML_GetCurrentByteIndex(parser_);
            // The written text must equal the decoded value, so a length written with entities,
            // comments or CDATA is refused and the later replacement lands on digits.
            if (entry.length || !isLength(frame.text) || index < 0 ||
                static_cast<std::size_t>(index) < frame.contentStart ||
                text_.substr(frame.contentStart, static_cast<std::size_t>(index) - frame.contentStart) !=
                    frame.text) {
                return fail();
            }
            entry.length = frame.text;
            entry.lengthAt = TextSpan{frame.contentStart, static_cast<std::size_t>(index)};
        } else if (frame.uri == gainMapNamespace && !inDirectory()) {
            // A property of more than a value is not one this code can write again.
            if (frame.children) return fail();
            packet_.gainMap.emplace_back(frame.local, frame.text);
        }
    }

    // Sentinel for no open Directory; a stack never reaches this size.
    static constexpr std::size_t noDirectory = static_cast<std::size_t>(-1);
    std::string_view text_;
    XML_Parser parser_ = nullptr;
    std::vector<Frame> stack_;
    ParsedPacket packet_;
    std::size_t directoryDepth_ = noDirectory;
    bool failed_ = false;
};

// The packet without the zero bytes some writers end it with.
std::string_view packetText(std::span<const std::uint8_t> packet) {
    std::string_view text = textOf(packet);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

bool isXMPSegment(std::span<const std::uint8_t> bytes, const JPEGSegment& segment) {
    return segment.marker == app1 &&
           startsWith(bytes.subspan(segment.payload, segment.end - segment.payload), xmpHeader);
}

bool isISOSegment(std::span<const std::uint8_t> bytes, const JPEGSegment& segment) {
    return segment.marker == app2 &&
           startsWith(bytes.subspan(segment.payload, segment.end - segment.payload), isoURN);
}

// Escapes for attribute values; tab, newline and return become character references because XML
// turns literal ones in an attribute into spaces.
std::string escaped(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A packet of only the gain-map properties and the directory, each length the given one or, where
// none is given, the item's own.
std::string signallingPacket(const ParsedPacket& packet,
                             const std::vector<std::optional<std::uint64_t>>& lengths) {
    std::string out =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\"";
    if (!packet.gainMap.empty()) out += " xmlns:hdrgm=\"" + std::string(gainMapNamespace) + "\"";
    if (packet.directory) {
        out += " xmlns:Container=\"" + std::string(containerNamespace) + "\" xmlns:Item=\"" +
               std::string(itemNamespace) + "\"";
    }
    for (const auto& [name, value] : packet.gainMap) out += " hdrgm:" + name + "=\"" + escaped(value) + "\"";
    // Without a directory, the Description closes itself.
    if (!packet.directory) return out + "/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    out += "><Container:Directory><rdf:Seq>";
    for (std::size_t i = 0; i < packet.directory->size(); ++i) {
        const auto& item = (*packet.directory)[i];
        out += "<rdf:li rdf:parseType=\"Resource\"><Container:Item";
        for (const auto& [name, value] : item.fields) out += " Item:" + name + "=\"" + escaped(value) + "\"";
        // Only an item that gave a length gets one.
        if (item.length) {
            // lengths[i] overrides the item's length only when present.
            const bool given = i < lengths.size() && lengths[i];
            out += " Item:Length=\"" + (given ? std::to_string(*lengths[i]) : *item.length) + "\"";
        }
        out += "/></rdf:li>";
    }
    return out +
           "</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// The packet as written, each given length put where the item's own stands.
std::string packetWithLengths(std::string_view text, const ParsedPacket& packet,
                              const std::vector<std::optional<std::uint64_t>>& lengths) {
    std::vector<std::pair<TextSpan, std::string>> changes;
    if (packet.directory) {
        for (std::size_t i = 0; i < packet.directory->size() && i < lengths.size(); ++i) {
            const auto& at = (*packet.directory)[i].lengthAt;
            if (at && lengths[i]) changes.emplace_back(*at, std::to_string(*lengths[i]));
        }
    }
    // Replacing from the last span back leaves earlier offsets valid; with spans at 100 and 300,
    // changing 300 first keeps 100 where it was.
    std::sort(changes.begin(), changes.end(),
              [](const auto& a, const auto& b) { return a.first.begin > b.first.begin; });
    std::string out(text);
    for (const auto& [at, value] : changes) out.replace(at.begin, at.end - at.begin, value);
    return out;
}

void appendSegment(Bytes& out, std::uint8_t marker, std::string_view head,
                   std::span<const std::uint8_t> payload) {
    // The segment length counts its two length bytes, the head and the payload.
    const std::size_t length = head.size() + payload.size() + 2;
    if (length > maximumSegmentPayload + 2) failWith(ImageIOEncoder::Failure::encodeFailed);
    out.insert(out.end(),
               {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

// The first image with the packet in place of its own XMP (or, without one, after its leading
// APP0 and APP1 segments) and the ISO segments after it, unless it has its own.
Bytes withSignalling(std::span<const std::uint8_t> firstImage, const std::optional<std::string>& packet,
                     const std::vector<Bytes>& isoSegments) {
    const auto segments = jpegHeaderSegments(firstImage);
    if (!segments) failWith(ImageIOEncoder::Failure::sourceUnreadable);
    // A first image with ISO segments of its own keeps them, and the given ones are not added.
    const bool ownISO = std::any_of(segments->begin(), segments->end(),
                                    [&](const JPEGSegment& s) { return isISOSegment(firstImage, s); });
    const auto ownXMP = std::find_if(segments->begin(), segments->end(),
                                     [&](const JPEGSegment& s) { return isXMPSegment(firstImage, s); });
    Bytes out{0xFF, 0xD8};
    out.reserve(firstImage.size() + (packet ? packet->size() : 0) + 64 * isoSegments.size() + 64);
    std::size_t copied = 2;
    // Copies from where the last copy stopped up to end.
    const auto copyTo = [&](std::size_t end) {
        out.insert(out.end(), firstImage.begin() + static_cast<std::ptrdiff_t>(copied),
                   firstImage.begin() + static_cast<std::ptrdiff_t>(end));
        copied = end;
    };
    bool placed = false;
    const auto place = [&] {
        if (packet)
            appendSegment(out, app1, xmpHeader,
                          std::span(reinterpret_cast<const std::uint8_t*>(packet->data()), packet->size()));
        if (!ownISO) {
            for (const auto& payload : isoSegments) appendSegment(out, app2, {}, payload);
        }
        placed = true;
    };
    for (auto segment = segments->begin(); segment != segments->end(); ++segment) {
        copyTo(segment->start);
        // The first XMP segment is replaced by the packet; with no packet it is kept and the ISO
        // segments follow it.
        if (!placed && segment == ownXMP) {
            if (!packet) copyTo(segment->end);
            copied = segment->end;
            place();
            continue;
        }
        // Without an XMP segment, the new segments go before the first header segment that is
        // neither APP0 nor APP1.
        if (!placed && ownXMP == segments->end() && segment->marker != app0 && segment->marker != app1)
            place();
        // A second packet would contradict the first.
        if (packet && placed && isXMPSegment(firstImage, *segment)) {
            copied = segment->end;
            continue;
        }
        copyTo(segment->end);
    }
    if (!placed) place();
    // The scans, the end-of-image marker and anything after it are copied unchanged.
    copyTo(firstImage.size());
    return out;
}

// Directory items after the first are paired with the following images in file order, not index
// order.
std::vector<std::size_t> sizesInFileOrder(const JPEGFollowingImages& following) {
    auto images = following.images;
    std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::vector<std::size_t> sizes;
    for (const auto& image : images) sizes.push_back(image.size);
    return sizes;
}

}  // namespace hdr
}  // namespace

std::optional<JPEGGainMapSignalling> readJPEGGainMapSignalling(std::span<const std::uint8_t> bytes) {
    const auto segments = jpegHeaderSegments(bytes);
    if (!segments) return std::nullopt;
    JPEGGainMapSignalling signalling;
    bool sawXMP = false;
    for (const auto& segment : *segments) {
        const auto payload = bytes.subspan(segment.payload, segment.end - segment.payload);
        // Every ISO segment before the first scan is collected, wherever it stands.
        if (hdr::isISOSegment(bytes, segment))
            signalling.isoSegments.emplace_back(payload.begin(), payload.end());
        // Readers take the first packet.
        if (sawXMP || !hdr::isXMPSegment(bytes, segment)) continue;
        sawXMP = true;
        const auto packet = payload.subspan(hdr::xmpHeader.size());
        const std::string_view text = hdr::packetText(packet);
        // A packet that names neither says nothing of a gain map, however it is written.
        if (text.find(hdr::gainMapNamespace) == std::string_view::npos &&
            text.find(hdr::containerNamespace) == std::string_view::npos)
            continue;
        auto parsed = hdr::PacketParser(text).parse();
        // A packet naming these namespaces that does not parse fails the whole read.
        if (!parsed) return std::nullopt;
        if (parsed->gainMap.empty() && !parsed->directory) continue;
        // The packet is kept with any trailing zero bytes, and its fields are used again when
        // attaching.
        signalling.xmp.emplace(packet.begin(), packet.end());
        signalling.gainMap = std::move(parsed->gainMap);
        if (parsed->directory) {
            auto& items = signalling.directory.emplace();
            for (auto& item : *parsed->directory)
                items.push_back({std::move(item.fields), std::move(item.length)});
        }
    }
    return signalling;
}

std::vector<std::uint8_t> attachJPEGGainMap(std::span<const std::uint8_t> firstImage,
                                            std::span<const std::uint8_t> source,
                                            const JPEGFollowingImages& following,
                                            const JPEGGainMapSignalling& signalling, bool keepOtherXMP) {
    if (following.firstImageEnd > source.size()) hdr::failWith(ImageIOEncoder::Failure::sourceUnreadable);
    std::optional<hdr::ParsedPacket> parsed;
    std::string_view text;
    if (signalling.xmp) {
        text = hdr::packetText(*signalling.xmp);
        // The stored packet is parsed again to find where its lengths stand.
        if (!(parsed = hdr::PacketParser(text).parse()))
            hdr::failWith(ImageIOEncoder::Failure::sourceUnreadable);
    }
    // The following images keep their lengths; the first image's depends on the packet that
    // states it, so it is written until it agrees with itself.
    std::vector<std::optional<std::uint64_t>> lengths;
    bool statesFirstLength = false;
    // One slot per directory item; when the items are exactly the images plus one, items after the
    // first take the image sizes, otherwise they keep their own text.
    if (parsed && parsed->directory && !parsed->directory->empty()) {
        const auto sizes = hdr::sizesInFileOrder(following);
        lengths.resize(parsed->directory->size());
        if (lengths.size() == sizes.size() + 1) std::copy(sizes.begin(), sizes.end(), lengths.begin() + 1);
        // The first item's length, if stated, must equal the first image's size in the output.
        statesFirstLength = parsed->directory->front().length.has_value();
    }
    // What follows the first image is appended unchanged, so the output size less this is the new
    // first image's length.
    const std::size_t after = source.size() - following.firstImageEnd;
    std::uint64_t firstLength = firstImage.size();
    // Writing the length can change its number of digits and so the size: writing 9990 may give
    // 10020, writing 10020 then gives 10021, and writing 10021 agrees.
    for (int round = 0; round < 6; ++round) {
        if (statesFirstLength) lengths.front() = firstLength;
        std::optional<std::string> packet;
        if (parsed)
            packet = keepOtherXMP ? hdr::packetWithLengths(text, *parsed, lengths)
                                  : hdr::signallingPacket(*parsed, lengths);
        const hdr::Bytes first = hdr::withSignalling(firstImage, packet, signalling.isoSegments);
        hdr::Bytes whole = attachJPEGFollowingImages(first, source, following);
        const std::uint64_t written = whole.size() - after;
        if (!statesFirstLength || written == firstLength) return whole;
        firstLength = written;
    }
    // The length did not settle within six rounds.
    hdr::failWith(ImageIOEncoder::Failure::encodeFailed);
}

bool jpegGainMapSignallingMatches(std::span<const std::uint8_t> source,
                                  std::span<const std::uint8_t> result) {
    const auto before = readJPEGGainMapSignalling(source);
    const auto after = readJPEGGainMapSignalling(result);
    // ISO segments and gain-map properties must be equal, and the packet and directory must be
    // present on both sides or on neither.
    if (!before || !after || before->isoSegments != after->isoSegments || before->gainMap != after->gainMap ||
        before->xmp.has_value() != after->xmp.has_value() ||
        before->directory.has_value() != after->directory.has_value()) {
        return false;
    }
    if (!before->directory) return true;
    const auto& was = *before->directory;
    const auto& is = *after->directory;
    // Lengths are checked against the images as they lie in the result.
    const auto following = readJPEGFollowingImages(result);
    if (was.size() != is.size() || !following) return false;
    const auto sizes = hdr::sizesInFileOrder(*following);
    for (std::size_t i = 0; i < was.size(); ++i) {
        if (was[i].fields != is[i].fields || was[i].length.has_value() != is[i].length.has_value())
            return false;
        if (!is[i].length) continue;
        if (i == 0) {
            // The first item's length must be where the result's first image ends.
            if (*is[i].length != std::to_string(following->firstImageEnd)) return false;
        } else if (was.size() == sizes.size() + 1) {
            if (*is[i].length != std::to_string(sizes[i - 1])) return false;
        } else if (*is[i].length != *was[i].length) {
            return false;
        }
    }
    return true;
}

}  // namespace zorvane
