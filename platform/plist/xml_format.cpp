// The XML form: <plist> around one value of <dict> (alternating <key> and value), <array>, <string>,
// <integer>, <real>, <true/>, <false/>, <date> and <data> (base64). Parsed by expat; a document
// type may name an external DTD (it is never read) but may carry no internal subset, so no entity
// can be declared, and a reference to an undeclared one is refused.

#include <expat.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/plist/formats.h"
#include "platform/plist/property_list.h"

namespace platform::plist {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::int64_t parseInteger(std::string_view raw) {
    std::string_view text = trimmed(raw);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size())
        throw PlistError("<integer> \"" + std::string(raw) + "\" is not a number");
    constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX);
    if (error == std::errc::result_out_of_range || magnitude > limit + (negative ? 1 : 0))
        throw PlistError("<integer> " + std::string(raw) + " does not fit in 64 signed bits");
    if (negative) return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

double parseReal(std::string_view raw) {
    std::string_view text = trimmed(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw PlistError("<real> \"" + std::string(raw) + "\" is not a number in range");
    return value;
}

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ", the form every writer of the format uses.
Date parseDate(std::string_view raw) {
    const std::string_view text = trimmed(raw);
    const auto fail = [&] {
        return PlistError("<date> \"" + std::string(raw) + "\" is not YYYY-MM-DDTHH:MM:SSZ");
    };
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) throw fail();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
        if (!ok) throw fail();
    }
    const auto number = [&](std::size_t at, std::size_t width) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + width; ++i)
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        return value;
    };
    const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    static constexpr unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        throw fail();
    const std::int64_t days = daysFromCivil(year, month, day) - daysFromCivil(2001, 1, 1);
    return Date{static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second)};
}

// Base64 with whitespace anywhere and '=' padding only at the very end.
Data parseData(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (!isSpace(c)) digits += c;
    const std::size_t n = digits.size();
    std::size_t padding = 0;
    while (padding < 2 && padding < n && digits[n - 1 - padding] == '=') ++padding;
    if (n % 4 != 0) throw PlistError("<data> base64 is cut short");
    Data out;
    out.reserve(n / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = digits[i];
        std::uint32_t digit;
        if (c >= 'A' && c <= 'Z') {
            digit = static_cast<std::uint32_t>(c - 'A');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<std::uint32_t>(c - 'a' + 26);
        } else if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0' + 52);
        } else if (c == '+') {
            digit = 62;
        } else if (c == '/') {
            digit = 63;
        } else if (c == '=' && i >= n - padding) {
            digit = 0;
        } else {
            throw PlistError("<data> holds a character that is not base64 where it stands");
        }
        group = (group << 6) | digit;
        if (i % 4 == 3) {
            const std::size_t keep = i + 1 == n ? 3 - padding : 3;
            for (std::size_t k = 0; k < keep; ++k)
                out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
            group = 0;
        }
    }
    return out;
}

class XmlReader {
public:
    Value read(std::span<const std::uint8_t> bytes) {
        const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                  &XML_ParserFree);
        if (!parser) throw std::bad_alloc();
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(parser_, &XmlReader::onStart, &XmlReader::onEnd);
        XML_SetCharacterDataHandler(parser_, &XmlReader::onText);
        XML_SetStartDoctypeDeclHandler(parser_, &XmlReader::onDoctype);
        XML_SetEntityDeclHandler(parser_, &XmlReader::onEntityDeclaration);
        XML_SetSkippedEntityHandler(parser_, &XmlReader::onSkippedEntity);

        constexpr std::size_t chunk = std::size_t{1} << 30;
        std::size_t done = 0;
        do {
            const std::size_t length = std::min(chunk, bytes.size() - done);
            const bool last = done + length == bytes.size();
            const auto status = XML_Parse(parser_, reinterpret_cast<const char*>(bytes.data() + done),
                                          static_cast<int>(length), last);
            if (status != XML_STATUS_OK) fail();
            done += length;
        } while (done < bytes.size());
        if (!result_) throw PlistError("XML document holds no <plist>");
        return std::move(*result_);
    }

private:
    enum class Kind { plist, array, dict, leaf };

    struct Frame {
        Kind kind;
        std::string name;
        std::string text;
        Array items;
        Dictionary entries;
        std::optional<std::string> key;
        std::optional<Value> value;
    };

    [[noreturn]] void fail() {
        if (exception_) std::rethrow_exception(exception_);
        if (error_) throw PlistError(*error_);
        throw PlistError("XML error at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                         ", column " + std::to_string(XML_GetCurrentColumnNumber(parser_)) + ": " +
                         XML_ErrorString(XML_GetErrorCode(parser_)));
    }

    void stop(std::string message) {
        if (!error_ && !exception_) error_ = std::move(message);
        XML_StopParser(parser_, XML_FALSE);
    }

    bool stopped() const { return error_ || exception_; }

    // Expat is C: nothing may unwind through it, so every handler keeps what it throws for read().
    template <class F>
    static void guarded(void* data, F&& body) {
        auto* self = static_cast<XmlReader*>(data);
        if (self->stopped()) return;
        try {
            body(*self);
        } catch (...) {
            self->exception_ = std::current_exception();
            XML_StopParser(self->parser_, XML_FALSE);
        }
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
        guarded(data, [&](XmlReader& self) { self.start(name); });
    }
    static void XMLCALL onEnd(void* data, const XML_Char*) {
        guarded(data, [&](XmlReader& self) { self.end(); });
    }
    static void XMLCALL onText(void* data, const XML_Char* text, int length) {
        guarded(data, [&](XmlReader& self) {
            self.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }
    static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                  int internalSubset) {
        guarded(data, [&](XmlReader& self) {
            if (internalSubset)
                self.stop("XML document type declarations with an internal subset are refused");
        });
    }
    static void XMLCALL onEntityDeclaration(void* data, const XML_Char* name, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
        guarded(data, [&](XmlReader& self) {
            self.stop(std::string("XML entity declarations are refused (") + name + ")");
        });
    }
    static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int) {
        guarded(data,
                [&](XmlReader& self) { self.stop(std::string("XML entity &") + name + "; is not defined"); });
    }

    void start(std::string_view name) {
        if (stack_.empty()) {
            if (name != "plist")
                throw PlistError("XML top element is <" + std::string(name) + ">, not <plist>");
            stack_.push_back({Kind::plist, std::string(name), {}, {}, {}, {}, {}});
            return;
        }
        Frame& parent = stack_.back();
        if (parent.kind == Kind::leaf)
            throw PlistError("<" + std::string(name) + "> inside <" + parent.name +
                             ">, which holds only text");
        if (parent.kind == Kind::plist && parent.value) throw PlistError("<plist> holds more than one value");
        if (name == "key") {
            if (parent.kind != Kind::dict) throw PlistError("<key> outside a dictionary");
            if (parent.key)
                throw PlistError("dictionary key \"" + *parent.key + "\" is followed by another <key>");
        } else if (parent.kind == Kind::dict && !parent.key) {
            throw PlistError("dictionary member <" + std::string(name) + "> where a <key> belongs");
        }
        if (name == "array" || name == "dict") {
            if (++depth_ > maxDepth)
                throw PlistError("containers nested deeper than " + std::to_string(maxDepth) + " levels");
            stack_.push_back(
                {name == "array" ? Kind::array : Kind::dict, std::string(name), {}, {}, {}, {}, {}});
            return;
        }
        static constexpr std::string_view leaves[] = {"key",  "string", "integer", "real",
                                                      "date", "data",   "true",    "false"};
        for (std::string_view leaf : leaves)
            if (name == leaf) {
                stack_.push_back({Kind::leaf, std::string(name), {}, {}, {}, {}, {}});
                return;
            }
        throw PlistError("unknown XML element <" + std::string(name) + ">");
    }

    void text(std::string_view text) {
        Frame& frame = stack_.back();
        if (frame.kind == Kind::leaf) {
            frame.text += text;
            return;
        }
        for (char c : text)
            if (!isSpace(c)) throw PlistError("text outside a value in <" + frame.name + ">");
    }

    void end() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        switch (frame.kind) {
            case Kind::plist:
                if (!frame.value) throw PlistError("<plist> holds no value");
                result_ = std::move(frame.value);
                return;
            case Kind::array:
                --depth_;
                attach(std::move(frame.items));
                return;
            case Kind::dict:
                --depth_;
                if (frame.key) throw PlistError("dictionary key \"" + *frame.key + "\" has no value");
                attach(std::move(frame.entries));
                return;
            case Kind::leaf:
                break;
        }
        if (frame.name == "key") {
            stack_.back().key = std::move(frame.text);
        } else if (frame.name == "string") {
            attach(std::move(frame.text));
        } else if (frame.name == "integer") {
            attach(parseInteger(frame.text));
        } else if (frame.name == "real") {
            attach(parseReal(frame.text));
        } else if (frame.name == "date") {
            attach(parseDate(frame.text));
        } else if (frame.name == "data") {
            attach(parseData(frame.text));
        } else {
            if (!trimmed(frame.text).empty()) throw PlistError("<" + frame.name + "> holds text");
            attach(frame.name == "true");
        }
    }

    void attach(Value value) {
        Frame& parent = stack_.back();
        if (parent.kind == Kind::plist) {
            parent.value = std::move(value);
        } else if (parent.kind == Kind::array) {
            parent.items.push_back(std::move(value));
        } else {
            parent.entries.insert_or_assign(std::move(*parent.key), std::move(value));
            parent.key.reset();
        }
    }

    XML_Parser parser_ = nullptr;
    std::vector<Frame> stack_;
    std::size_t depth_ = 0;
    std::optional<Value> result_;
    std::optional<std::string> error_;
    std::exception_ptr exception_;
};

}  // namespace

namespace detail {

Value readXml(std::span<const std::uint8_t> bytes) {
    return XmlReader().read(bytes);
}

}  // namespace detail

}  // namespace platform::plist
